#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "quorvel/config/attention_modes.h"

namespace quorvel {

// Every tunable of the library, one field per parameter key. Parsing fills it
// without range checks; Validate() runs when a booster is constructed.
struct Config {
  std::string objective;
  int32_t num_class = 1;
  int32_t num_iterations = 1000;
  double learning_rate = 0.05;
  int32_t tier = 2;  // 0 plain trees, 1 readout attention, 2 plus self-attention
  int32_t num_tokens = 8;
  int32_t num_heads = 2;
  std::string attention_mode = "qk_leaf";
  int32_t d_attn = 4;
  double eta_attn = 0.5;
  std::string attn_mask = "full";
  int32_t token_num_leaves = 31;
  int32_t gate_num_leaves = 31;
  double token_feature_fraction = 0.7;
  std::string token_plan = "auto";
  std::string missing_token = "auto";
  bool prev_score_token = false;  // stored and saved only
  int32_t inner_refit_steps = 2;
  int32_t min_data_in_leaf = 20;
  int32_t max_depth = -1;  // -1 = unlimited
  double min_sum_hessian_in_leaf = 0.001;
  double huber_alpha = 0.9;
  double quantile_alpha = 0.5;
  double lambda_l1 = 0.0;
  double lambda_v = 1.0;
  double lambda_q = 0.1;
  double lambda_k = 0.1;
  double lambda_z = 0.1;
  double lambda_ent = 0.001;
  double lambda_div = 0.001;
  double min_gain_to_split = 0.0;
  double h_min = 1e-6;
  double eps_damping = 1e-6;
  int32_t max_bin = 255;
  double bagging_fraction = 1.0;
  int32_t bagging_freq = 0;
  double feature_fraction = 1.0;
  int32_t early_stopping_rounds = 0;  // 0 = no early stopping
  double sigma_rank = 1.0;
  int32_t ndcg_truncation = 10;
  int32_t max_pairs_per_group = 0;  // 0 = all pairs
  int32_t num_threads = 0;          // 0 = the cores this process may use, N = N threads
  uint64_t seed = 0;
  bool force_deterministic = true;  // stored and saved only
  int32_t attn_warmup = 10;
  double beta_ls = 0.5;
  int32_t max_backtrack = 5;
  double attn_step_clip = 1.0;  // 0 = no bound
  double beta_uniform_mix = 0.1;
  // Category-set splits of categorical features.
  int32_t max_cat_to_onehot = 4;    // at most this many categories: one category vs the rest
  int32_t min_data_per_group = 10;  // rows a category needs to join a left set in the sorted scan
  double cat_smooth = 10.0;         // added to a category's Hessian sum when ordering categories
  int32_t max_cat_threshold = 32;   // most categories in a left set (bins 1..63 only)
  double tweedie_variance_power = 1.5;  // variance = mean^p of the "tweedie" objective, p in (1, 2)

  // Unknown keys are ignored with one warning each; an alias is processed
  // after its key and wins. A value must parse whole (surrounding blanks
  // allowed), else ConfigError naming the key and the value.
  static Config FromMap(const std::map<std::string, std::string>& params);

  // Throws ConfigError with the first failing rule; may log the tier-0 line
  // and the lookup-table memory advice.
  void Validate() const;

  // attention_mode and attn_mask as enums, for the code that reads them once
  // per fit. Throw the ConfigError of Validate for any other text.
  AttentionMode Mode() const;
  AttnMask Mask() const;

  // The rules of Validate alone: no log line.
  void CheckRules() const;

  // The rules of the keys a dataset reads (binning and token planning),
  // with Validate's messages.
  void ValidateForDataset() const;
};

}  // namespace quorvel
