#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "quorvel/config/attention_modes.h"

namespace quorvel {

// Every tunable of the library, one field per parameter key. Each key's
// default, aliases, allowed values and description are its row in
// parameter_table.cc, which the constructor, parsing and validation read.
// Parsing fills the record without range checks; Validate() runs when a
// booster is constructed.
struct Config {
  // Every field at its table default.
  Config();

  std::string objective;
  int32_t num_class;
  int32_t num_iterations;
  double learning_rate;
  int32_t tier;
  int32_t num_tokens;
  int32_t num_heads;
  std::string attention_mode;
  int32_t d_attn;
  double eta_attn;
  std::string attn_mask;
  int32_t token_num_leaves;
  int32_t gate_num_leaves;
  double token_feature_fraction;
  std::string token_plan;
  std::string missing_token;
  bool prev_score_token;
  int32_t inner_refit_steps;
  int32_t min_data_in_leaf;
  int32_t max_depth;
  double min_sum_hessian_in_leaf;
  double huber_alpha;
  double quantile_alpha;
  double lambda_l1;
  double lambda_v;
  double lambda_q;
  double lambda_k;
  double lambda_z;
  double lambda_ent;
  double lambda_div;
  double min_gain_to_split;
  double h_min;
  double eps_damping;
  int32_t max_bin;
  double bagging_fraction;
  int32_t bagging_freq;
  double feature_fraction;
  // Trees grown from integer gradients with stochastic rounding; leaf values
  // and refits still read the exact ones.
  bool quantized_gradients;
  int32_t quantized_levels;  // integer steps between 0 and the largest |gradient|
  int32_t early_stopping_rounds;
  bool train_metric;
  double sigma_rank;
  int32_t ndcg_truncation;
  int32_t max_pairs_per_group;
  int32_t num_threads;
  uint64_t seed;
  bool force_deterministic;
  int32_t attn_warmup;
  double beta_ls;
  int32_t max_backtrack;
  double attn_step_clip;
  double beta_uniform_mix;
  int32_t attn_cache_mb;
  // Category-set splits of categorical features.
  int32_t max_cat_to_onehot;
  int32_t min_data_per_group;
  double cat_smooth;
  int32_t max_cat_threshold;
  double tweedie_variance_power;
  // Per feature -1, 0 or 1 as text (feature_lists.h); "" for none.
  std::string monotone_constraints;

  // Unknown keys are ignored with one warning each; an alias is processed
  // after its key and wins. A value must parse whole (surrounding blanks
  // allowed). One that is no number of its type (or no flag) throws
  // InvalidParameterValue, one that does not fit its type
  // ParameterOutOfRange, both naming the key and the value.
  static Config FromMap(const std::map<std::string, std::string>& params);

  // Throws ConfigError with the first failing rule; may log the tier-0 line
  // and the lookup-table memory advice.
  void Validate() const;

  // attention_mode and attn_mask as enums, for the code that reads them once
  // per fit. Throw the ConfigError of Validate for any other text.
  AttentionMode Mode() const;
  AttnMask Mask() const;

  // The rules of Validate alone: no log line. Each key's value rule, then
  // that every real is finite.
  void CheckRules() const;

  // The value rules of CheckRules without the finiteness of reals.
  void CheckValueRules() const;

  // The rules of the two list-valued keys that need no data: their syntax,
  // and that monotone constraints come with tier 0 and one output.
  void CheckFeatureLists() const;

  // The rules of the keys a dataset reads (binning and token planning),
  // with Validate's messages.
  void ValidateForDataset() const;
};

}  // namespace quorvel
