#include "quorvel/config/config.h"

#include <cerrno>
#include <cmath>
#include <cstddef>
#include <cstdlib>
#include <limits>
#include <set>
#include <stdexcept>

#include "quorvel/common/errors.h"
#include "quorvel/common/log.h"
#include "quorvel/config/feature_lists.h"
#include "quorvel/config/parameter_table.h"

namespace quorvel {

namespace {

// Validate's rules in the order they are checked: the first failure is the
// message a user sees. A row with a rule that is not listed is checked after
// these, in table order.
const char* const kRuleOrder[] = {
    "objective", "num_iterations", "learning_rate", "tier", "num_tokens", "num_heads", "d_attn",
    "token_num_leaves", "gate_num_leaves", "max_bin", "max_depth", "lambda_l1",
    "min_sum_hessian_in_leaf", "huber_alpha", "quantile_alpha", "attn_step_clip", "beta_uniform_mix",
    "inner_refit_steps", "num_class", "bagging_fraction", "feature_fraction", "eta_attn", "lambda_v",
    "lambda_q", "lambda_k", "lambda_z", "lambda_ent", "lambda_div", "attention_mode", "attn_mask",
    "token_plan", "token_feature_fraction", "max_cat_to_onehot", "min_data_per_group", "cat_smooth",
    "max_cat_threshold", "num_threads",
};

// The keys a dataset reads (binning and token planning), in the same order.
const char* const kDatasetRules[] = {
    "tier", "num_tokens", "max_bin", "attn_mask", "token_plan", "token_feature_fraction",
};

const Parameter& Row(const char* name) { return *FindParameter(name); }

std::string BadValue(const std::string& key, const std::string& value, const char* expected) {
  return "Invalid value for parameter " + key + ": '" + value + "' (expected " + expected + ")";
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
  char* end = nullptr;
  errno = 0;
  const long long parsed = std::strtoll(text.c_str(), &end, 10);
  if (text.empty() || *end != '\0') throw InvalidParameterValue(BadValue(key, value, expected));
  if (errno == ERANGE || parsed < std::numeric_limits<int32_t>::min() ||
      parsed > std::numeric_limits<int32_t>::max()) {
    throw ParameterOutOfRange(BadValue(key, value, expected));
  }
  return static_cast<int32_t>(parsed);
}

uint64_t ParseUInt64(const std::string& key, const std::string& value) {
  const std::string text = Trimmed(value);
  const char* expected = "a whole number in [0, 2^64)";
  // strtoull would wrap a negative number around: read the digits after the
  // sign, then refuse a negative number as out of range.
  const bool negative = !text.empty() && text[0] == '-';
  const std::string digits = text.substr(!text.empty() && (negative || text[0] == '+') ? 1 : 0);
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos) {
    throw InvalidParameterValue(BadValue(key, value, expected));
  }
  errno = 0;
  const unsigned long long parsed = std::strtoull(digits.c_str(), nullptr, 10);
  if (negative || errno == ERANGE) throw ParameterOutOfRange(BadValue(key, value, expected));
  return static_cast<uint64_t>(parsed);
}

double ParseDouble(const std::string& key, const std::string& value) {
  const std::string text = Trimmed(value);
  const char* expected = "a real number";
  if (text.empty()) throw InvalidParameterValue(BadValue(key, value, expected));
  char* end = nullptr;
  errno = 0;
  const double parsed = std::strtod(text.c_str(), &end);
  if (end == text.c_str() || *end != '\0') throw InvalidParameterValue(BadValue(key, value, expected));
  // Only overflow is unrepresentable: an underflow (1e-320) is a denormal or
  // zero, a number the rules can judge.
  if (errno == ERANGE && std::isinf(parsed)) throw ParameterOutOfRange(BadValue(key, value, expected));
  return parsed;
}

bool ParseBool(const std::string& key, const std::string& value) {
  const std::string text = Trimmed(value);
  if (text == "1" || text == "true") return true;
  if (text == "0" || text == "false") return false;
  throw InvalidParameterValue(BadValue(key, value, "1, 0, true or false"));
}

}  // namespace

Config::Config() {
  size_t count = 0;
  const Parameter* table = ParameterTable(&count);
  for (size_t i = 0; i < count; ++i) {
    if (table[i].alias_of == nullptr) SetDefault(table[i], *this);
  }
}

Config Config::FromMap(const std::map<std::string, std::string>& params) {
  Config config;
  size_t count = 0;
  const Parameter* table = ParameterTable(&count);
  for (size_t i = 0; i < count; ++i) {
    const auto it = params.find(table[i].name);
    if (it == params.end()) continue;
    const std::string& key = it->first;
    const std::string& value = it->second;
    const FieldRef& field = KeyOf(table[i]).field;
    switch (field.type) {
      case ParamType::kInt32: config.*field.i32 = ParseInt32(key, value); break;
      case ParamType::kDouble: config.*field.f64 = ParseDouble(key, value); break;
      case ParamType::kUInt64: config.*field.u64 = ParseUInt64(key, value); break;
      case ParamType::kBool: config.*field.flag = ParseBool(key, value); break;
      case ParamType::kString: config.*field.str = value; break;
    }
  }
  // Unknown keys stay harmless, but a misspelt key should not go unnoticed.
  for (const auto& [key, value] : params) {
    if (FindParameter(key) == nullptr) Log(LogLevel::Warn, "Unknown parameter ignored: %s", key.c_str());
  }
  return config;
}

void Config::ValidateForDataset() const {
  for (const char* name : kDatasetRules) CheckRule(Row(name), *this);
  ParseFeatureGroups(token_plan);
  for (const char* name : kDatasetRules) CheckFinite(Row(name), *this);
}

void Config::CheckFeatureLists() const {
  ParseFeatureGroups(token_plan);
  if (!AnyMonotone(ParseMonotoneConstraints(monotone_constraints))) return;
  // Above tier 0 the attention weights follow every feature of the gate
  // tree and the token leaves, so no bound on leaf values keeps a
  // prediction monotone.
  if (tier != 0) throw ConfigError("monotone_constraints need tier=0, got tier=" + std::to_string(tier));
  if (num_class > 1) {
    throw ConfigError("monotone_constraints need one output per row (not multiclass), got num_class=" +
                      std::to_string(num_class));
  }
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
  CheckValueRules();
  // After every rule, so a config any rule refuses keeps that rule's message.
  size_t count = 0;
  const Parameter* table = ParameterTable(&count);
  for (size_t i = 0; i < count; ++i) {
    if (table[i].alias_of == nullptr) CheckFinite(table[i], *this);
  }
}

void Config::CheckValueRules() const {
  std::set<std::string> checked;
  for (const char* name : kRuleOrder) {
    CheckRule(Row(name), *this);
    checked.insert(name);
  }
  size_t count = 0;
  const Parameter* table = ParameterTable(&count);
  for (size_t i = 0; i < count; ++i) {
    if (table[i].alias_of == nullptr && checked.count(table[i].name) == 0) CheckRule(table[i], *this);
  }
  CheckFeatureLists();
}

AttentionMode Config::Mode() const {
  CheckRule(Row("attention_mode"), *this);
  AttentionMode mode{};
  Parse(attention_mode, &mode);
  return mode;
}

AttnMask Config::Mask() const {
  CheckRule(Row("attn_mask"), *this);
  AttnMask mask{};
  Parse(attn_mask, &mask);
  return mask;
}

}  // namespace quorvel
