/*
 * Holds one compile-time row per parameter key or alias: a member pointer into Config, a numeric
 * or text default, a value rule and a doc string. Small constexpr builders compose each row's
 * ValueRule, so a row states its range, allowed set, sentinel, note and message label inline.
 * Lookups scan the table linearly, and an alias row points to its key by name. SetDefault writes a
 * row's default through the member pointer. CheckRule and CheckFinite read a field back, as a
 * double via NumberOf or as text via TextOf, so one rule type serves every field type; a failure
 * throws ConfigError with a message built from the same rule text the docs show.
 */
#include "quorvel/config/parameter_table.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>

#include "quorvel/common/errors.h"
#include "quorvel/common/limits.h"
#include "quorvel/config/config.h"

namespace quorvel {
namespace {

// A kSet rule passes only non-empty text; objective defaults to "", so a user must give it.
constexpr ValueRule Set() {
  ValueRule r{};
  r.kind = ValueRule::Kind::kSet;
  return r;
}

// lo_open / hi_open: the bound itself is refused, "(" or ")".
constexpr ValueRule In(double lo, double hi, bool lo_open = false, bool hi_open = false) {
  ValueRule r{};
  r.kind = ValueRule::Kind::kRange;
  r.has_lo = r.has_hi = true;
  r.lo = lo;
  r.hi = hi;
  r.lo_open = lo_open;
  r.hi_open = hi_open;
  return r;
}

// No upper bound. The note is shown in parentheses after the bound, e.g. ">= 0 (0 = off)".
constexpr ValueRule AtLeast(double lo, const char* note = nullptr) {
  ValueRule r{};
  r.kind = ValueRule::Kind::kRange;
  r.has_lo = true;
  r.lo = lo;
  r.note = note;
  return r;
}

// InRange accepts the sentinel before it checks any bound, so max_depth -1 passes although
// AtLeast(1) alone would refuse it.
constexpr ValueRule OrSentinel(ValueRule r, double sentinel, const char* meaning) {
  r.has_sentinel = true;
  r.sentinel = sentinel;
  r.sentinel_meaning = meaning;
  return r;
}

// '|' separates the values, and they are compared as text. An int field such as tier is printed
// with "%g" first, so 2 matches "2" in "0|1|2".
constexpr ValueRule OneOf(const char* values) {
  ValueRule r{};
  r.kind = ValueRule::Kind::kOneOf;
  r.values = values;
  return r;
}

// The field's text must equal the single value; anything else gets the "not supported" message in
// CheckRule.
constexpr ValueRule Only(const char* value) {
  ValueRule r{};
  r.kind = ValueRule::Kind::kOnly;
  r.values = value;
  return r;
}

// The message names `label` instead of the key, e.g. "lambda_l1/reg_alpha".
constexpr ValueRule Named(ValueRule r, const char* label) {
  r.label = label;
  return r;
}

constexpr ValueRule kAny{};

// For int32, double, uint64 and bool fields: the default travels as a double and SetDefault
// converts it to the field's type. The text default is null.
constexpr Parameter Key(const char* name, FieldRef field, double number, ValueRule rule, const char* doc) {
  return {name, nullptr, field, number, nullptr, rule, doc};
}

// For string fields: the default is the text, and the number slot stays 0.
constexpr Parameter Key(const char* name, std::string Config::*field, const char* text, ValueRule rule,
                        const char* doc) {
  return {name, nullptr, FieldRef(field), 0.0, text, rule, doc};
}

// Only alias_of matters: the row has no default, rule or doc, and its member pointer is null.
// Anything reading a field must go through KeyOf first.
constexpr Parameter Alias(const char* name, const char* key) {
  return {name, key, FieldRef(static_cast<int32_t Config::*>(nullptr)), 0.0, nullptr, kAny, nullptr};
}

// One row per key, in Config's field order; an alias row follows the key it
// stands for, so it is parsed later and wins. Docs say what a key does and
// when to change it; they feed the module's Config.parameters() and
// docs/parameters.md.
constexpr Parameter kTable[] = {
    Key("objective", &Config::objective, "", Set(),
        "Loss to minimise, required: regression (squared error), mae, huber, quantile, binary, multiclass, "
        "lambdarank, or poisson, tweedie or gamma (log link: counts and positive targets)."),
    Key("num_class", &Config::num_class, 1, AtLeast(1),
        "Number of classes for multiclass (outputs per row); leave at 1 for every other objective."),
    Key("num_iterations", &Config::num_iterations, 1000, AtLeast(1),
        "Boosting iterations (blocks); raise with a lower learning_rate, or cap with early_stopping_rounds."),
    Key("learning_rate", &Config::learning_rate, 0.05, In(0, 1, true, false),
        "Shrinkage of each block's output; lower generalises better but needs more iterations."),
    Key("tier", &Config::tier, 2, OneOf("0|1|2"),
        "0 plain boosted trees, 1 adds an attention readout over the token trees, 2 adds self-attention "
        "between tokens; lower tiers train and predict faster."),
    Key("num_tokens", &Config::num_tokens, 8, In(1, kMaxTokens),
        "Tokens (token trees) per block, each grown on a group of features; more tokens fit more feature "
        "groups at more cost."),
    Key("num_heads", &Config::num_heads, 2, In(1, kMaxHeads),
        "Attention heads; add heads when different rows should weigh tokens differently."),
    Key("attention_mode", &Config::attention_mode, "qk_leaf", OneOf("qk_leaf|score_tree"),
        "How readout scores are formed: qk_leaf takes query.key products of leaf vectors, score_tree one "
        "direct score per gate leaf, head and token."),
    Key("d_attn", &Config::d_attn, 4, In(1, kMaxDAttn),
        "Width of the query and key vectors (qk_leaf); wider vectors tell more leaves apart at more cost."),
    Key("eta_attn", &Config::eta_attn, 0.5, In(0, 1),
        "Strength of self-attention mixing between tokens (tier 2); 0 turns the mixing off."),
    Key("attn_mask", &Config::attn_mask, "full", OneOf("full|feature_local"),
        "Which tokens a token may attend to: full (all) or feature_local (tokens sharing features); "
        "feature_local shrinks the prediction tables."),
    Key("token_num_leaves", &Config::token_num_leaves, 31, In(2, kMaxTreeLeaves),
        "Leaves of each token tree; raise for more complex interactions, lower against overfitting."),
    Key("gate_num_leaves", &Config::gate_num_leaves, 31, In(2, kMaxTreeLeaves),
        "Leaves of each block's gate tree, which picks the attention pattern of a row."),
    Key("token_feature_fraction", &Config::token_feature_fraction, 0.7, In(0, 1, true, false),
        "Share of the features in each random filler token; lower makes filler tokens more diverse."),
    Key("token_plan", &Config::token_plan, "auto", kAny,
        "auto lets the planner group features into tokens; feature groups as [[0, 1], [2, 3]] (each "
        "feature in at most one) make the tokens instead, the features in no group one more token, and "
        "at tier 0 keep each tree's splits within one group."),
    Alias("interaction_constraints", "token_plan"),
    Key("missing_token", &Config::missing_token, "auto", kAny,
        "off drops the token that groups features with more than 5% missing values; any other value keeps it."),
    Key("prev_score_token", &Config::prev_score_token, 0, kAny,
        "Stored and saved with the model; no other effect."),
    Key("inner_refit_steps", &Config::inner_refit_steps, 2, In(1, 3),
        "Refit passes over leaf values and attention per block; more passes fit each block tighter and "
        "train slower."),
    Key("min_data_in_leaf", &Config::min_data_in_leaf, 20, AtLeast(0),
        "Minimum rows per leaf; raise against overfitting on small or noisy data."),
    Key("max_depth", &Config::max_depth, -1, OrSentinel(AtLeast(1), -1, "unlimited"),
        "Depth limit of the trees, -1 for none; leaves are grown best-first up to the leaf count either way."),
    Key("min_sum_hessian_in_leaf", &Config::min_sum_hessian_in_leaf, 0.001,
        Named(AtLeast(0), "min_sum_hessian_in_leaf/min_child_weight"),
        "Minimum Hessian sum per leaf; raise against leaves on very few confident rows."),
    Key("huber_alpha", &Config::huber_alpha, 0.9, In(0, 1, true, false),
        "Quantile of the absolute residuals where the huber loss turns from squared to linear."),
    Key("quantile_alpha", &Config::quantile_alpha, 0.5, Named(In(0, 1, true, true), "quantile_alpha/alpha"),
        "Quantile the quantile objective predicts (0.5 is the median)."),
    Key("lambda_l1", &Config::lambda_l1, 0.0, Named(AtLeast(0), "lambda_l1/reg_alpha"),
        "L1 penalty on leaf values in split gains; raise to prune weak splits."),
    Key("lambda_v", &Config::lambda_v, 1.0, Named(AtLeast(0), "lambda_v/q/k/z/ent/div"),
        "L2 penalty on leaf values; raise to shrink leaf values against overfitting."),
    Key("lambda_q", &Config::lambda_q, 0.1, Named(AtLeast(0), "lambda_v/q/k/z/ent/div"),
        "L2 penalty on the query vectors (qk_leaf); raise when attention overfits, lower to let it sharpen."),
    Key("lambda_k", &Config::lambda_k, 0.1, Named(AtLeast(0), "lambda_v/q/k/z/ent/div"),
        "L2 penalty on the key vectors (qk_leaf); raise when attention overfits, lower to let it sharpen."),
    Key("lambda_z", &Config::lambda_z, 0.1, Named(AtLeast(0), "lambda_v/q/k/z/ent/div"),
        "L2 penalty on the direct scores of score_tree mode; raise when attention overfits."),
    Key("lambda_ent", &Config::lambda_ent, 0.001, Named(AtLeast(0), "lambda_v/q/k/z/ent/div"),
        "Entropy penalty on the readout weights; raise to spread attention over more tokens, 0 turns it off."),
    Key("lambda_div", &Config::lambda_div, 0.001, Named(AtLeast(0), "lambda_v/q/k/z/ent/div"),
        "Penalty on heads attending alike (tier 2); raise when the near-identical heads warning appears."),
    Key("min_gain_to_split", &Config::min_gain_to_split, 0.0, kAny,
        "Subtracted from every split gain; raise to skip splits that gain little."),
    Key("h_min", &Config::h_min, 1e-6, kAny,
        "Floor of the classification and ranking Hessians; raise if leaf values blow up on rows the model "
        "already predicts with certainty."),
    Key("eps_damping", &Config::eps_damping, 1e-6, kAny,
        "Damping added to the curvature in the attention refits; raise if attention steps are erratic."),
    Key("max_bin", &Config::max_bin, 255, In(2, 256),
        "Bins per feature; fewer bins train faster and smooth noisy features, more resolve fine thresholds."),
    Key("bagging_fraction", &Config::bagging_fraction, 1.0,
        Named(In(0, 1, true, false), "bagging_fraction/subsample"),
        "Share of rows sampled for each block's trees, 1 for all; lower trains faster and adds randomness."),
    Key("bagging_freq", &Config::bagging_freq, 0, AtLeast(0),
        "Iterations a row sample is kept before it is redrawn; 0 or 1 redraws it every iteration."),
    Key("feature_fraction", &Config::feature_fraction, 1.0,
        Named(In(0, 1, true, false), "feature_fraction/colsample_bytree"),
        "Share of a tree's candidate features sampled; lower against overfitting on many features."),
    Key("quantized_gradients", &Config::quantized_gradients, 0, kAny,
        "Grow trees from gradients rounded to a few integer levels (stochastic, unbiased); faster histograms "
        "on large data, leaf values still exact. Changes the model slightly."),
    Key("quantized_levels", &Config::quantized_levels, 8, In(1, 127),
        "Integer steps between 0 and the largest gradient when quantized_gradients is on; more follow the "
        "exact trees closer, fewer need narrower sums."),
    Alias("subsample", "bagging_fraction"),
    Alias("colsample_bytree", "feature_fraction"),
    Alias("reg_alpha", "lambda_l1"),
    Alias("reg_lambda", "lambda_v"),
    Alias("min_child_weight", "min_sum_hessian_in_leaf"),
    Alias("min_child_samples", "min_data_in_leaf"),
    Alias("alpha", "quantile_alpha"),
    Key("early_stopping_rounds", &Config::early_stopping_rounds, 0, AtLeast(0, "0 = off"),
        "Stop when the validation metric has not improved for this many iterations and keep the best ones; "
        "0 turns it off."),
    Key("train_metric", &Config::train_metric, 1, kAny,
        "Evaluate the training rows every iteration (their record, the callback's value, the best "
        "iteration without a validation set); false evaluates them only for a written progress line, "
        "which saves time with a costly metric."),
    Key("sigma_rank", &Config::sigma_rank, 1.0, kAny,
        "Sigmoid scale of the lambdarank pair loss; higher weighs misordered pairs more sharply."),
    Key("ndcg_truncation", &Config::ndcg_truncation, 10, kAny,
        "Cut-off k of the NDCG that lambdarank optimises and reports; set it to the ranks you evaluate."),
    Key("max_pairs_per_group", &Config::max_pairs_per_group, 0, AtLeast(0, "0 = all"),
        "Pairs sampled per query in lambdarank, 0 for all; set it to bound the time of large queries."),
    Key("num_threads", &Config::num_threads, 0, AtLeast(0, "0 = all cores"),
        "Threads for building, training and prediction, 0 for every core the process may use; results are "
        "the same for every count."),
    Key("seed", &Config::seed, 0, kAny,
        "Seed of every random choice (filler tokens, sampling, initialisation); change it to vary a model."),
    Key("force_deterministic", &Config::force_deterministic, 1, kAny,
        "Stored and saved with the model; no other effect."),
    Key("attn_warmup", &Config::attn_warmup, 10, AtLeast(0),
        "At most this many first iterations keep attention frozen (fewer when num_iterations is small); "
        "raise if attention locks in early."),
    Key("beta_ls", &Config::beta_ls, 0.5, kAny,
        "Factor the refit step shrinks by on each backtrack of the line search."),
    Key("max_backtrack", &Config::max_backtrack, 5, AtLeast(0),
        "Backtracking steps of the line search before a refit step is given up."),
    Key("attn_step_clip", &Config::attn_step_clip, 1.0, AtLeast(0, "0 = off"),
        "Bound on each step of the attention biases and head logits; lower if attention oscillates."),
    Key("beta_uniform_mix", &Config::beta_uniform_mix, 0.1, In(0, 1),
        "Share of a uniform weight mixed into the attention weights of the token gradients; raise so "
        "tokens with little attention still learn."),
    Key("attn_cache_mb", &Config::attn_cache_mb, 256, AtLeast(0),
        "MiB of tier-2 self-attention weights and gradients kept between the passes of a block instead of "
        "recomputed; more is faster on large data, less bounds memory; results are the same for every size."),
    Key("max_cat_to_onehot", &Config::max_cat_to_onehot, 4, AtLeast(1),
        "A categorical feature with at most this many categories splits one category against the rest."),
    Key("min_data_per_group", &Config::min_data_per_group, 10, AtLeast(1),
        "Rows a category needs to join a category-set split; raise against splits on rare categories."),
    Key("cat_smooth", &Config::cat_smooth, 10.0, AtLeast(0),
        "Added to each category's Hessian sum when ordering categories; raise to damp rare categories."),
    Key("max_cat_threshold", &Config::max_cat_threshold, 32, In(1, 63),
        "Most categories on the left side of a category-set split."),
    Key("tweedie_variance_power", &Config::tweedie_variance_power, 1.5, In(1, 2, true, true),
        "Variance power p of the tweedie objective (variance = mean^p); near 1 for counts with many "
        "zeros, near 2 for skewed positive amounts."),
    Key("monotone_constraints", &Config::monotone_constraints, "", kAny,
        "Per feature 1 (predictions never fall as it rises), -1 (never rise) or 0 (free), as "
        "1,-1,0; numerical features, tier 0 and one output only."),
    Alias("n_estimators", "num_iterations"),
    Alias("lr", "learning_rate"),
};

// The row count, aliases included, that ParameterTable reports.
constexpr std::size_t kCount = sizeof(kTable) / sizeof(kTable[0]);

// Bounds and defaults are whole numbers or short decimals: "%g" prints them
// as written ("16", "0.05", "1e-06").
std::string Number(double value) {
  // 32 bytes hold any "%g" output, which uses at most six significant digits plus exponent and
  // sign.
  char buffer[32];
  std::snprintf(buffer, sizeof(buffer), "%g", value);
  return buffer;
}

// Two values give "a or b"; three or more give "a, b, or c". String fields get each value quoted,
// e.g. "'full' or 'feature_local'".
std::string Joined(const std::vector<std::string>& values, bool quoted) {
  std::string text;
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i > 0) text += values.size() > 2 ? (i + 1 == values.size() ? ", or " : ", ") : " or ";
    text += quoted ? "'" + values[i] + "'" : values[i];
  }
  return text;
}

// Any field read as a double for range checks. Strings give 0, and a uint64 above 2^53 loses
// precision, which only matters for seed, a field no rule checks.
double NumberOf(const Parameter& key, const Config& config) {
  const FieldRef& f = key.field;
  switch (f.type) {
    case ParamType::kInt32: return config.*f.i32;
    case ParamType::kDouble: return config.*f.f64;
    case ParamType::kUInt64: return static_cast<double>(config.*f.u64);
    case ParamType::kBool: return config.*f.flag ? 1.0 : 0.0;
    case ParamType::kString: break;
  }
  return 0.0;
}

// A uint64 is printed with to_string so every digit of a seed survives. Other numbers pass through
// "%g", so a message may show a double rounded to six digits, and a bool prints as "1" or "0".
std::string TextOf(const Parameter& key, const Config& config) {
  if (key.field.type == ParamType::kString) return config.*key.field.str;
  if (key.field.type == ParamType::kUInt64) return std::to_string(config.*key.field.u64);
  return Number(NumberOf(key, config));
}

// Fails only when a bound comparison is true, so NaN passes here;
// CheckFinite refuses it.
bool InRange(const ValueRule& r, double v) {
  if (r.has_sentinel && v == r.sentinel) return true;
  if (r.has_lo && (r.lo_open ? v <= r.lo : v < r.lo)) return false;
  if (r.has_hi && (r.hi_open ? v >= r.hi : v > r.hi)) return false;
  return true;
}

}  // namespace

const char* Name(ParamType type) {
  switch (type) {
    case ParamType::kInt32: return "int32";
    case ParamType::kDouble: return "double";
    case ParamType::kUInt64: return "uint64";
    case ParamType::kBool: return "bool";
    case ParamType::kString: return "string";
  }
  return "";
}

// Equal only when the type and all five member pointers match.
bool FieldRef::operator==(const FieldRef& other) const {
  return type == other.type && i32 == other.i32 && f64 == other.f64 && u64 == other.u64 &&
         flag == other.flag && str == other.str;
}

// The table has static storage, so the pointer stays valid for the whole program; count receives
// kCount.
const Parameter* ParameterTable(std::size_t* count) {
  *count = kCount;
  return kTable;
}

// An exact, case-sensitive scan that matches aliases as well as keys; nullptr for any other name.
const Parameter* FindParameter(const std::string& name) {
  for (const Parameter& p : kTable) {
    if (name == p.name) return &p;
  }
  return nullptr;
}

// Dereferences the lookup, so each alias row must name a key that exists in the table.
const Parameter& KeyOf(const Parameter& p) {
  if (p.alias_of == nullptr) return p;
  return *FindParameter(p.alias_of);
}

// In table order: learning_rate gives {"lr"}, a key with no alias gives an empty list.
std::vector<std::string> AliasesOf(const Parameter& key) {
  std::vector<std::string> aliases;
  for (const Parameter& p : kTable) {
    if (p.alias_of != nullptr && std::strcmp(p.alias_of, key.name) == 0) aliases.push_back(p.name);
  }
  return aliases;
}

// "full|feature_local" gives {"full", "feature_local"}. A rule with no values gives an empty list;
// for kSet or kRange rules that makes every value fail a kOneOf-style search.
std::vector<std::string> AllowedValues(const Parameter& key) {
  std::vector<std::string> values;
  if (key.rule.values == nullptr) return values;
  std::string rest = key.rule.values;
  for (std::size_t bar = rest.find('|'); bar != std::string::npos; bar = rest.find('|')) {
    values.push_back(rest.substr(0, bar));
    rest.erase(0, bar + 1);
  }
  values.push_back(rest);
  return values;
}

// Examples: learning_rate "(0, 1]", max_depth "-1 (unlimited) or >= 1", tier "0, 1, or 2"
// unquoted, attention_mode "'qk_leaf' or 'score_tree'".
std::string AllowedText(const Parameter& key) {
  const ValueRule& r = key.rule;
  switch (r.kind) {
    case ValueRule::Kind::kAny: return "";
    case ValueRule::Kind::kSet: return "not empty";
    case ValueRule::Kind::kOneOf:
    case ValueRule::Kind::kOnly: return Joined(AllowedValues(key), key.field.type == ParamType::kString);
    case ValueRule::Kind::kRange: break;
  }
  std::string text;
  if (r.has_lo && r.has_hi) {
    text = (r.lo_open ? "(" : "[") + Number(r.lo) + ", " + Number(r.hi) + (r.hi_open ? ")" : "]");
  } else if (r.has_lo) {
    text = (r.lo_open ? "> " : ">= ") + Number(r.lo);
  } else {
    text = (r.hi_open ? "< " : "<= ") + Number(r.hi);
  }
  if (r.has_sentinel) text = Number(r.sentinel) + " (" + r.sentinel_meaning + ") or " + text;
  if (r.note != nullptr) text += std::string(" (") + r.note + ")";
  return text;
}

// Reads the field from a freshly constructed Config, so it shows what the constructor sets, not
// the row's number or text directly.
std::string DefaultText(const Parameter& key) {
  Config config;
  return TextOf(key, config);
}

// Call it only for key rows, since alias rows carry a null member pointer. Int32 and uint64
// defaults are truncated from the double, and any non-zero number sets a bool.
void SetDefault(const Parameter& key, Config& config) {
  const FieldRef& f = key.field;
  switch (f.type) {
    case ParamType::kInt32: config.*f.i32 = static_cast<int32_t>(key.number); break;
    case ParamType::kDouble: config.*f.f64 = key.number; break;
    case ParamType::kUInt64: config.*f.u64 = static_cast<uint64_t>(key.number); break;
    case ParamType::kBool: config.*f.flag = key.number != 0.0; break;
    case ParamType::kString: config.*f.str = key.text; break;
  }
}

namespace {

// "learning_rate/lr": the key with every alias a user may have written.
std::string NameWithAliases(const Parameter& key) {
  std::string name = key.name;
  for (const std::string& alias : AliasesOf(key)) name += "/" + alias;
  return name;
}

}  // namespace

// Only double fields are checked, so NaN, which passes InRange because every comparison is false,
// and infinities are caught here, e.g. "learning_rate/lr must be a finite number, got nan".
void CheckFinite(const Parameter& key, const Config& config) {
  if (key.field.type != ParamType::kDouble || std::isfinite(config.*key.field.f64)) return;
  throw ConfigError(NameWithAliases(key) + " must be a finite number, got " + TextOf(key, config));
}

void CheckRule(const Parameter& key, const Config& config) {
  const ValueRule& r = key.rule;
  // Named() rows put the alias in the message, e.g. "lambda_l1/reg_alpha"; other rows use the bare
  // key.
  const std::string label = r.label != nullptr ? r.label : key.name;
  switch (r.kind) {
    case ValueRule::Kind::kAny: return;
    case ValueRule::Kind::kSet:
      // Example: an unset objective gives "objective must be set".
      if (TextOf(key, config).empty()) throw ConfigError(label + " must be set");
      return;
    case ValueRule::Kind::kOneOf:
      for (const std::string& value : AllowedValues(key)) {
        if (TextOf(key, config) == value) return;
      }
      throw ConfigError(label + " must be " + AllowedText(key));
    case ValueRule::Kind::kOnly:
      // The whole text must match; surrounding blanks count as a difference.
      if (TextOf(key, config) == r.values) return;
      throw ConfigError(label + "='" + TextOf(key, config) + "' is not supported (only '" + r.values +
                        "' is implemented)");
    case ValueRule::Kind::kRange:
      if (InRange(r, NumberOf(key, config))) return;
      // "in" only fits a bracketed interval: "learning_rate must be in (0, 1]", but "max_depth
      // must be -1 (unlimited) or >= 1" and "num_class must be >= 1".
      const bool interval = r.has_lo && r.has_hi && !r.has_sentinel;
      throw ConfigError(label + " must be " + (interval ? "in " : "") + AllowedText(key));
  }
}

}  // namespace quorvel
