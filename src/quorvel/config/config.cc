#include "quorvel/config/config.h"

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <limits>
#include <set>
#include <stdexcept>

#include "quorvel/common/errors.h"
#include "quorvel/common/limits.h"
#include "quorvel/common/log.h"

namespace quorvel {

namespace {

enum class Kind { Int32, Double, UInt64, Bool, String };

struct KeyRule {
  const char* key;
  Kind kind;
  int32_t Config::*i32;
  double Config::*f64;
  uint64_t Config::*u64;
  bool Config::*flag;
  std::string Config::*str;
};

constexpr KeyRule I(const char* k, int32_t Config::*f) { return {k, Kind::Int32, f, nullptr, nullptr, nullptr, nullptr}; }
constexpr KeyRule D(const char* k, double Config::*f) { return {k, Kind::Double, nullptr, f, nullptr, nullptr, nullptr}; }
constexpr KeyRule U(const char* k, uint64_t Config::*f) { return {k, Kind::UInt64, nullptr, nullptr, f, nullptr, nullptr}; }
constexpr KeyRule B(const char* k, bool Config::*f) { return {k, Kind::Bool, nullptr, nullptr, nullptr, f, nullptr}; }
constexpr KeyRule S(const char* k, std::string Config::*f) { return {k, Kind::String, nullptr, nullptr, nullptr, nullptr, f}; }

// Processing order matters: aliases follow the key they stand for, so they win.
const KeyRule kKeys[] = {
    S("objective", &Config::objective),
    I("num_class", &Config::num_class),
    I("num_iterations", &Config::num_iterations),
    D("learning_rate", &Config::learning_rate),
    I("tier", &Config::tier),
    I("num_tokens", &Config::num_tokens),
    I("num_heads", &Config::num_heads),
    S("attention_mode", &Config::attention_mode),
    I("d_attn", &Config::d_attn),
    D("eta_attn", &Config::eta_attn),
    S("attn_mask", &Config::attn_mask),
    I("token_num_leaves", &Config::token_num_leaves),
    I("gate_num_leaves", &Config::gate_num_leaves),
    D("token_feature_fraction", &Config::token_feature_fraction),
    S("token_plan", &Config::token_plan),
    S("missing_token", &Config::missing_token),
    B("prev_score_token", &Config::prev_score_token),
    I("inner_refit_steps", &Config::inner_refit_steps),
    I("min_data_in_leaf", &Config::min_data_in_leaf),
    I("max_depth", &Config::max_depth),
    D("min_sum_hessian_in_leaf", &Config::min_sum_hessian_in_leaf),
    D("huber_alpha", &Config::huber_alpha),
    D("quantile_alpha", &Config::quantile_alpha),
    D("lambda_l1", &Config::lambda_l1),
    D("lambda_v", &Config::lambda_v),
    D("lambda_q", &Config::lambda_q),
    D("lambda_k", &Config::lambda_k),
    D("lambda_z", &Config::lambda_z),
    D("lambda_ent", &Config::lambda_ent),
    D("lambda_div", &Config::lambda_div),
    D("min_gain_to_split", &Config::min_gain_to_split),
    D("h_min", &Config::h_min),
    D("eps_damping", &Config::eps_damping),
    I("max_bin", &Config::max_bin),
    D("bagging_fraction", &Config::bagging_fraction),
    I("bagging_freq", &Config::bagging_freq),
    D("feature_fraction", &Config::feature_fraction),
    D("subsample", &Config::bagging_fraction),
    D("colsample_bytree", &Config::feature_fraction),
    D("reg_alpha", &Config::lambda_l1),
    D("reg_lambda", &Config::lambda_v),
    D("min_child_weight", &Config::min_sum_hessian_in_leaf),
    I("min_child_samples", &Config::min_data_in_leaf),
    D("alpha", &Config::quantile_alpha),
    I("early_stopping_rounds", &Config::early_stopping_rounds),
    D("sigma_rank", &Config::sigma_rank),
    I("ndcg_truncation", &Config::ndcg_truncation),
    I("max_pairs_per_group", &Config::max_pairs_per_group),
    I("num_threads", &Config::num_threads),
    U("seed", &Config::seed),
    B("force_deterministic", &Config::force_deterministic),
    I("attn_warmup", &Config::attn_warmup),
    D("beta_ls", &Config::beta_ls),
    I("max_backtrack", &Config::max_backtrack),
    D("attn_step_clip", &Config::attn_step_clip),
    D("beta_uniform_mix", &Config::beta_uniform_mix),
    I("max_cat_to_onehot", &Config::max_cat_to_onehot),
    I("min_data_per_group", &Config::min_data_per_group),
    D("cat_smooth", &Config::cat_smooth),
    I("max_cat_threshold", &Config::max_cat_threshold),
    D("tweedie_variance_power", &Config::tweedie_variance_power),
    I("n_estimators", &Config::num_iterations),
    D("lr", &Config::learning_rate),
};

void Check(bool ok, const std::string& message) {
  if (!ok) throw ConfigError(message);
}

[[noreturn]] void BadValue(const std::string& key, const std::string& value, const char* expected) {
  throw ConfigError("Invalid value for parameter " + key + ": '" + value + "' (expected " + expected + ")");
}

// The value without surrounding blanks; the conversions below must consume
// all of it, so "3abc", "2.9" or "1e1" never quietly become a number.
std::string Trimmed(const std::string& value) {
  const char* blanks = " \t\n\r\f\v";
  const size_t first = value.find_first_not_of(blanks);
  if (first == std::string::npos) return "";
  return value.substr(first, value.find_last_not_of(blanks) - first + 1);
}

int32_t ParseInt32(const std::string& key, const std::string& value) {
  const std::string text = Trimmed(value);
  const char* expected = "a whole number in the 32-bit range";
  if (text.empty()) BadValue(key, value, expected);
  char* end = nullptr;
  errno = 0;
  const long long parsed = std::strtoll(text.c_str(), &end, 10);
  if (*end != '\0' || errno == ERANGE || parsed < std::numeric_limits<int32_t>::min() ||
      parsed > std::numeric_limits<int32_t>::max()) {
    BadValue(key, value, expected);
  }
  return static_cast<int32_t>(parsed);
}

uint64_t ParseUInt64(const std::string& key, const std::string& value) {
  const std::string text = Trimmed(value);
  const char* expected = "a whole number in [0, 2^64)";
  // strtoull would wrap a negative number around.
  if (text.empty() || text[0] == '-') BadValue(key, value, expected);
  char* end = nullptr;
  errno = 0;
  const unsigned long long parsed = std::strtoull(text.c_str(), &end, 10);
  if (*end != '\0' || errno == ERANGE) BadValue(key, value, expected);
  return static_cast<uint64_t>(parsed);
}

double ParseDouble(const std::string& key, const std::string& value) {
  const std::string text = Trimmed(value);
  const char* expected = "a real number";
  if (text.empty()) BadValue(key, value, expected);
  size_t used = 0;
  double parsed = 0.0;
  try {
    parsed = std::stod(text, &used);
  } catch (const std::logic_error&) {
    BadValue(key, value, expected);
  }
  if (used != text.size()) BadValue(key, value, expected);
  return parsed;
}

bool ParseBool(const std::string& key, const std::string& value) {
  const std::string text = Trimmed(value);
  if (text == "1" || text == "true") return true;
  if (text == "0" || text == "false") return false;
  BadValue(key, value, "1, 0, true or false");
}

// One rule each, shared by the full validation and the dataset's subset.
void CheckTier(const Config& c) { Check(c.tier == 0 || c.tier == 1 || c.tier == 2, "tier must be 0, 1, or 2"); }

void CheckNumTokens(const Config& c) {
  Check(c.num_tokens >= 1 && c.num_tokens <= kMaxTokens,
        "num_tokens must be in [1, " + std::to_string(kMaxTokens) + "]");
}

void CheckMaxBin(const Config& c) { Check(c.max_bin >= 2 && c.max_bin <= 256, "max_bin must be in [2, 256]"); }

void CheckAttnMask(const Config& c) { c.Mask(); }

void CheckTokenPlan(const Config& c) {
  Check(c.token_plan == "auto", "token_plan='" + c.token_plan + "' is not supported (only 'auto' is implemented)");
}

void CheckTokenFeatureFraction(const Config& c) {
  Check(!(c.token_feature_fraction <= 0.0 || c.token_feature_fraction > 1.0),
        "token_feature_fraction must be in (0, 1]");
}

}  // namespace

Config Config::FromMap(const std::map<std::string, std::string>& params) {
  Config config;
  std::set<std::string> known;
  for (const KeyRule& rule : kKeys) {
    known.insert(rule.key);
    const auto it = params.find(rule.key);
    if (it == params.end()) continue;
    const std::string& key = it->first;
    const std::string& value = it->second;
    switch (rule.kind) {
      case Kind::Int32: config.*rule.i32 = ParseInt32(key, value); break;
      case Kind::Double: config.*rule.f64 = ParseDouble(key, value); break;
      case Kind::UInt64: config.*rule.u64 = ParseUInt64(key, value); break;
      case Kind::Bool: config.*rule.flag = ParseBool(key, value); break;
      case Kind::String: config.*rule.str = value; break;
    }
  }
  // Unknown keys stay harmless, but a misspelt key should not go unnoticed.
  for (const auto& [key, value] : params) {
    if (known.count(key) == 0) Log(LogLevel::Warn, "Unknown parameter ignored: %s", key.c_str());
  }
  return config;
}

void Config::ValidateForDataset() const {
  CheckTier(*this);
  CheckNumTokens(*this);
  CheckMaxBin(*this);
  CheckAttnMask(*this);
  CheckTokenPlan(*this);
  CheckTokenFeatureFraction(*this);
}

void Config::Validate() const {
  CheckRules();
  if (tier == 0) Log(LogLevel::Info, "tier=0: Fernleaf-compatible degenerate mode");

  // Prediction builds one score table per block; estimate from the configured
  // sizes even at tier 0, in 64-bit arithmetic so large settings cannot wrap.
  const int64_t t = num_iterations, l = token_num_leaves, g = gate_num_leaves;
  const int64_t p = num_tokens, h = num_heads;
  const int64_t self_attn = tier >= 2 ? p * p * h * l : 0;
  const int64_t entries = t * l * (p * h * g + self_attn);
  const std::size_t megabytes = static_cast<std::size_t>(4 * entries / (int64_t{1} << 20));
  if (megabytes > 512) {
    Log(LogLevel::Warn, "Estimated LUT memory ~%zu MB > 512 MB. Consider feature_local mask or smaller L, P.",
        megabytes);
  }
}

void Config::CheckRules() const {
  // Range tests are written as "fails when a bound comparison is true", so a
  // NaN passes them, as documented.
  Check(!objective.empty(), "objective must be set");
  Check(num_iterations >= 1, "num_iterations must be >= 1");
  Check(!(learning_rate <= 0.0 || learning_rate > 1.0), "learning_rate must be in (0, 1]");
  CheckTier(*this);
  CheckNumTokens(*this);
  Check(num_heads >= 1 && num_heads <= kMaxHeads,
        "num_heads must be in [1, " + std::to_string(kMaxHeads) + "]");
  Check(d_attn >= 1 && d_attn <= kMaxDAttn, "d_attn must be in [1, " + std::to_string(kMaxDAttn) + "]");
  Check(token_num_leaves >= 2 && token_num_leaves <= kMaxTreeLeaves,
        "token_num_leaves must be in [2, " + std::to_string(kMaxTreeLeaves) + "]");
  Check(gate_num_leaves >= 2 && gate_num_leaves <= kMaxTreeLeaves,
        "gate_num_leaves must be in [2, " + std::to_string(kMaxTreeLeaves) + "]");
  CheckMaxBin(*this);
  Check(max_depth == -1 || max_depth >= 1, "max_depth must be -1 (unlimited) or >= 1");
  Check(!(lambda_l1 < 0.0), "lambda_l1/reg_alpha must be >= 0");
  Check(!(min_sum_hessian_in_leaf < 0.0), "min_sum_hessian_in_leaf/min_child_weight must be >= 0");
  Check(!(huber_alpha <= 0.0 || huber_alpha > 1.0), "huber_alpha must be in (0, 1]");
  Check(!(quantile_alpha <= 0.0 || quantile_alpha >= 1.0), "quantile_alpha/alpha must be in (0, 1)");
  Check(!(attn_step_clip < 0.0), "attn_step_clip must be >= 0 (0 = off)");
  Check(!(beta_uniform_mix < 0.0 || beta_uniform_mix > 1.0), "beta_uniform_mix must be in [0, 1]");
  Check(inner_refit_steps >= 1 && inner_refit_steps <= 3, "inner_refit_steps must be in [1, 3]");
  Check(num_class >= 1, "num_class must be >= 1");
  Check(!(bagging_fraction <= 0.0 || bagging_fraction > 1.0), "bagging_fraction/subsample must be in (0, 1]");
  Check(!(feature_fraction <= 0.0 || feature_fraction > 1.0),
        "feature_fraction/colsample_bytree must be in (0, 1]");
  Check(!(eta_attn < 0.0 || eta_attn > 1.0), "eta_attn must be in [0, 1]");
  Check(!(lambda_v < 0.0 || lambda_q < 0.0 || lambda_k < 0.0 || lambda_z < 0.0 || lambda_ent < 0.0 ||
          lambda_div < 0.0),
        "lambda_v/q/k/z/ent/div must be >= 0");
  Mode();
  CheckAttnMask(*this);
  CheckTokenPlan(*this);
  CheckTokenFeatureFraction(*this);
  Check(max_cat_to_onehot >= 1, "max_cat_to_onehot must be >= 1");
  Check(min_data_per_group >= 1, "min_data_per_group must be >= 1");
  Check(!(cat_smooth < 0.0), "cat_smooth must be >= 0");
  Check(max_cat_threshold >= 1 && max_cat_threshold <= 63, "max_cat_threshold must be in [1, 63]");
  Check(num_threads >= 0, "num_threads must be >= 0 (0 = all cores)");
  Check(!(tweedie_variance_power <= 1.0 || tweedie_variance_power >= 2.0),
        "tweedie_variance_power must be in (1, 2)");
}

AttentionMode Config::Mode() const {
  AttentionMode mode{};
  Check(Parse(attention_mode, &mode), "attention_mode must be 'qk_leaf' or 'score_tree'");
  return mode;
}

AttnMask Config::Mask() const {
  AttnMask mask{};
  Check(Parse(attn_mask, &mask), "attn_mask must be 'full' or 'feature_local'");
  return mask;
}

}  // namespace quorvel
