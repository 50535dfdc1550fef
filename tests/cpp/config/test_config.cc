/*
 * Tests Config::FromMap, which builds a Config from string keys and values, and Config::Validate,
 * which checks ranges and logs advice, along with the logging and error types they use. FromMap
 * fills defaults for absent keys and lets an alias override its main key. It parses each value as
 * a whole, throws InvalidParameterValue or ParameterOutOfRange naming the key and value, and warns
 * about unknown keys. Validate throws ConfigError with the first broken rule's message and must
 * log nothing before throwing. On success it may log an info line for tier 0 and a warning when
 * its estimated lookup-table memory exceeds 512 MB.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <stdexcept>
#include <string>

#include "quorvel/config/config.h"
#include "quorvel/common/errors.h"
#include "quorvel/common/log.h"

namespace quorvel {
namespace {

using Params = std::map<std::string, std::string>;

// The objective is set because the default empty objective fails Validate. Each rule case starts
// from this Config and changes only what it tests.
Config Valid() {
  Config c;
  c.objective = "regression";
  c.tier = 1;  // keeps the default-size memory advice quiet
  return c;
}

// Returns what fn wrote to stderr. If fn throws, capture stays on and the caller must end it with
// GetCapturedStderr, as RulesAndMessages does.
std::string Captured(const std::function<void()>& fn) {
  testing::internal::CaptureStderr();
  fn();
  return testing::internal::GetCapturedStderr();
}

TEST(ConfigFromMap, EmptyMapGivesDefaults) {
  const Config c = Config::FromMap({});
  EXPECT_EQ(c.objective, "");
  EXPECT_EQ(c.num_iterations, 1000);
  EXPECT_EQ(c.tier, 2);
  EXPECT_EQ(c.attention_mode, "qk_leaf");
  EXPECT_EQ(c.attn_mask, "full");
  EXPECT_EQ(c.seed, 0u);
  EXPECT_TRUE(c.force_deterministic);
  EXPECT_DOUBLE_EQ(c.h_min, 1e-6);
  // Defaults alone do not validate. Tier 2 only warns, as LogLines shows, so the empty objective
  // is what fails here.
  EXPECT_THROW(c.Validate(), ConfigError);
}

TEST(ConfigFromMap, CategorySplitKeys) {
  const Config d = Config::FromMap({});
  // The category split defaults are 4, 10, 10.0 and 32, and each of these keys then takes its own
  // value without an alias.
  EXPECT_EQ(d.max_cat_to_onehot, 4);
  EXPECT_EQ(d.min_data_per_group, 10);
  EXPECT_EQ(d.cat_smooth, 10.0);
  EXPECT_EQ(d.max_cat_threshold, 32);
  const Config c = Config::FromMap({{"max_cat_to_onehot", "2"}, {"min_data_per_group", "7"},
                                    {"cat_smooth", "0.5"}, {"max_cat_threshold", "9"}});
  EXPECT_EQ(c.max_cat_to_onehot, 2);
  EXPECT_EQ(c.min_data_per_group, 7);
  EXPECT_EQ(c.cat_smooth, 0.5);
  EXPECT_EQ(c.max_cat_threshold, 9);
}

TEST(ConfigFromMap, AliasesWinOverTheirKeys) {
  const Config c = Config::FromMap({{"num_iterations", "100"}, {"n_estimators", "50"},
                                    {"learning_rate", "0.3"}, {"lr", "0.1"},
                                    {"bagging_fraction", "0.9"}, {"subsample", "0.5"},
                                    {"lambda_v", "2"}, {"reg_lambda", "3"},
                                    {"quantile_alpha", "0.2"}, {"alpha", "0.7"},
                                    {"min_data_in_leaf", "5"}, {"min_child_samples", "7"},
                                    {"feature_fraction", "0.9"}, {"colsample_bytree", "0.4"},
                                    {"lambda_l1", "1"}, {"reg_alpha", "4"},
                                    {"min_sum_hessian_in_leaf", "1"}, {"min_child_weight", "6"}});
  // The alias wins in every pair, whatever the map's order. std::map sorts keys, so n_estimators
  // comes before num_iterations but lr comes after learning_rate.
  EXPECT_EQ(c.num_iterations, 50);
  EXPECT_DOUBLE_EQ(c.learning_rate, 0.1);
  EXPECT_DOUBLE_EQ(c.bagging_fraction, 0.5);
  EXPECT_DOUBLE_EQ(c.lambda_v, 3.0);
  EXPECT_DOUBLE_EQ(c.quantile_alpha, 0.7);
  EXPECT_EQ(c.min_data_in_leaf, 7);
  EXPECT_DOUBLE_EQ(c.feature_fraction, 0.4);
  EXPECT_DOUBLE_EQ(c.lambda_l1, 4.0);
  EXPECT_DOUBLE_EQ(c.min_sum_hessian_in_leaf, 6.0);
}

TEST(ConfigFromMap, ValuesParseWhole) {
  const Config c = Config::FromMap({{"num_tokens", "  12 "}, {"learning_rate", "1e-1"},
                                    {"seed", "18446744073709551615"}, {"eta_attn", "nan"},
                                    {"max_depth", "-3"}, {"objective", " Binary "},
                                    {"force_deterministic", "false"}, {"prev_score_token", "1"},
                                    {"lambda_q", "1e-320"}, {"lambda_k", "-1e-400"}});
  // Spaces around a number are allowed, strings are kept verbatim, nan is accepted here (Validate
  // refuses it later), and the largest uint64 parses as a seed.
  EXPECT_EQ(c.num_tokens, 12);
  EXPECT_DOUBLE_EQ(c.learning_rate, 0.1);
  EXPECT_EQ(c.seed, std::numeric_limits<uint64_t>::max());
  EXPECT_TRUE(std::isnan(c.eta_attn));
  EXPECT_EQ(c.max_depth, -3);
  EXPECT_EQ(c.objective, " Binary ");  // strings are verbatim
  EXPECT_FALSE(c.force_deterministic);
  EXPECT_TRUE(c.prev_score_token);
  EXPECT_EQ(c.lambda_q, 1e-320);  // a denormal is a number; underflow is no error
  // -1e-400 underflows to zero and is accepted; only overflow, as with 1e999, counts as out of
  // range.
  EXPECT_EQ(c.lambda_k, 0.0);
}

// Every value that once parsed by its prefix, wrapped or read as false. No
// number of the type is an invalid argument (Python: ValueError), a number
// the type cannot hold out of range (Python: IndexError).
TEST(ConfigFromMap, PartlyNumericOrUnknownWordsNameKeyAndValue) {
  struct Case {
    const char* key;
    const char* value;
    bool out_of_range;
  };
  // 2.9 and 1e1 are refused for integer keys because the whole text must be an integer. -1 is out
  // of range for the unsigned seed, and 3000000000 lies outside what num_iterations can hold.
  const Case cases[] = {
      {"num_tokens", "3abc", false},      {"num_tokens", "2.9", false},
      {"num_iterations", "1e1", false},   {"num_tokens", "abc", false},
      {"learning_rate", "", false},       {"learning_rate", "0.1x", false},
      {"learning_rate", "1e999x", false}, {"seed", "x1", false},
      {"seed", "-x", false},              {"seed", "", false},
      {"force_deterministic", "yes", false}, {"prev_score_token", "True", false},
      {"prev_score_token", "", false},    {"seed", "-1", true},
      {"num_iterations", "3000000000", true}, {"num_iterations", "-99999999999", true},
      {"learning_rate", "1e999", true},   {"seed", "99999999999999999999", true},
  };
  for (const Case& k : cases) {
    // Both exception types must begin with the same prefix quoting key and value; rfind at
    // position 0 checks that it is a true prefix.
    const std::string prefix = std::string("Invalid value for parameter ") + k.key + ": '" + k.value + "'";
    try {
      Config::FromMap({{k.key, k.value}});
      ADD_FAILURE() << k.key << "=" << k.value << " parsed";
    } catch (const ParameterOutOfRange& e) {
      EXPECT_TRUE(k.out_of_range) << k.key << "=" << k.value << " is no number";
      EXPECT_EQ(std::string(e.what()).rfind(prefix, 0), 0u) << e.what();
    } catch (const InvalidParameterValue& e) {
      EXPECT_FALSE(k.out_of_range) << k.key << "=" << k.value << " is a number out of range";
      EXPECT_EQ(std::string(e.what()).rfind(prefix, 0), 0u) << e.what();
    }
  }
}

TEST(ConfigFromMap, UnknownKeysAreIgnoredWithOneWarningEach) {
  Config c;
  // tier is a known key and must appear nowhere in the log, while num_leaves and verbose each get
  // a warning line naming the key verbatim.
  const std::string log = Captured([&] { c = Config::FromMap({{"num_leaves", "7"}, {"verbose", "1"}, {"tier", "1"}}); });
  EXPECT_EQ(c.tier, 1);
  EXPECT_NE(log.find("[QUORVEL WARN]  Unknown parameter ignored: num_leaves\n"), std::string::npos) << log;
  EXPECT_NE(log.find("[QUORVEL WARN]  Unknown parameter ignored: verbose\n"), std::string::npos) << log;
  EXPECT_EQ(log.find("tier"), std::string::npos) << log;
}

struct RuleCase {
  const char* note;
  std::function<void(Config&)> set;
  const char* message;  // nullptr: validation passes
};

TEST(ConfigValidate, RulesAndMessages) {
  // Each case changes a field of Valid(), or several for combined rules, and gives the exact
  // ConfigError message. A nullptr message marks an edge value that is allowed: for example,
  // learning_rate 1 and max_depth 1 pass while 0 fails.
  const RuleCase cases[] = {
      {"iterations 0", [](Config& c) { c.num_iterations = 0; }, "num_iterations must be >= 1"},
      {"lr 0", [](Config& c) { c.learning_rate = 0; }, "learning_rate must be in (0, 1]"},
      {"lr 1", [](Config& c) { c.learning_rate = 1; }, nullptr},
      {"tier 3", [](Config& c) { c.tier = 3; }, "tier must be 0, 1, or 2"},
      {"tokens 17", [](Config& c) { c.num_tokens = 17; }, "num_tokens must be in [1, 16]"},
      {"tokens 16", [](Config& c) { c.num_tokens = 16; }, nullptr},
      {"heads 5", [](Config& c) { c.num_heads = 5; }, "num_heads must be in [1, 4]"},
      {"d 0", [](Config& c) { c.d_attn = 0; }, "d_attn must be in [1, 8]"},
      {"token leaves 65", [](Config& c) { c.token_num_leaves = 65; }, "token_num_leaves must be in [2, 64]"},
      {"gate leaves 1", [](Config& c) { c.gate_num_leaves = 1; }, "gate_num_leaves must be in [2, 64]"},
      {"max_bin 257", [](Config& c) { c.max_bin = 257; }, "max_bin must be in [2, 256]"},
      {"depth 0", [](Config& c) { c.max_depth = 0; }, "max_depth must be -1 (unlimited) or >= 1"},
      {"depth -2", [](Config& c) { c.max_depth = -2; }, "max_depth must be -1 (unlimited) or >= 1"},
      {"depth 1", [](Config& c) { c.max_depth = 1; }, nullptr},
      {"l1", [](Config& c) { c.lambda_l1 = -1; }, "lambda_l1/reg_alpha must be >= 0"},
      {"min hess", [](Config& c) { c.min_sum_hessian_in_leaf = -1; },
       "min_sum_hessian_in_leaf/min_child_weight must be >= 0"},
      {"huber 1", [](Config& c) { c.huber_alpha = 1; }, nullptr},
      {"huber 0", [](Config& c) { c.huber_alpha = 0; }, "huber_alpha must be in (0, 1]"},
      {"quantile 1", [](Config& c) { c.quantile_alpha = 1; }, "quantile_alpha/alpha must be in (0, 1)"},
      {"clip", [](Config& c) { c.attn_step_clip = -0.1; }, "attn_step_clip must be >= 0 (0 = off)"},
      {"mix", [](Config& c) { c.beta_uniform_mix = 1.5; }, "beta_uniform_mix must be in [0, 1]"},
      {"refits", [](Config& c) { c.inner_refit_steps = 4; }, "inner_refit_steps must be in [1, 3]"},
      {"classes", [](Config& c) { c.num_class = 0; }, "num_class must be >= 1"},
      {"bagging", [](Config& c) { c.bagging_fraction = 0; }, "bagging_fraction/subsample must be in (0, 1]"},
      {"features", [](Config& c) { c.feature_fraction = 2; },
       "feature_fraction/colsample_bytree must be in (0, 1]"},
      {"eta 0", [](Config& c) { c.eta_attn = 0; }, nullptr},
      {"eta", [](Config& c) { c.eta_attn = -0.5; }, "eta_attn must be in [0, 1]"},
      {"lambda_div", [](Config& c) { c.lambda_div = -1; }, "lambda_v/q/k/z/ent/div must be >= 0"},
      {"mode caps", [](Config& c) { c.attention_mode = "QK_LEAF"; },
       "attention_mode must be 'qk_leaf' or 'score_tree'"},
      {"mask", [](Config& c) { c.attn_mask = "local"; }, "attn_mask must be 'full' or 'feature_local'"},
      {"plan", [](Config& c) { c.token_plan = "greedy"; },
       "token_plan/interaction_constraints: 'greedy' is neither 'auto' nor a list of feature groups such as "
       "[[0, 1], [2, 3]]"},
      {"groups", [](Config& c) { c.token_plan = "[[0, 2], [1]]"; }, nullptr},
      {"monotone at tier 1", [](Config& c) { c.monotone_constraints = "1,0"; },
       "monotone_constraints need tier=0, got tier=1"},
      {"free features at tier 1", [](Config& c) { c.monotone_constraints = "0,0"; }, nullptr},
      {"monotone multiclass", [](Config& c) { c.tier = 0; c.num_class = 3; c.objective = "multiclass"; c.monotone_constraints = "-1"; },
       "monotone_constraints need one output per row (not multiclass), got num_class=3"},
      {"monotone at tier 0", [](Config& c) { c.tier = 0; c.monotone_constraints = "[1, -1, 0]"; }, nullptr},
      {"token fraction", [](Config& c) { c.token_feature_fraction = 0; },
       "token_feature_fraction must be in (0, 1]"},
      {"onehot 0", [](Config& c) { c.max_cat_to_onehot = 0; }, "max_cat_to_onehot must be >= 1"},
      {"group 0", [](Config& c) { c.min_data_per_group = 0; }, "min_data_per_group must be >= 1"},
      {"smooth", [](Config& c) { c.cat_smooth = -1; }, "cat_smooth must be >= 0"},
      {"smooth 0", [](Config& c) { c.cat_smooth = 0; }, nullptr},
      {"cat threshold 64", [](Config& c) { c.max_cat_threshold = 64; }, "max_cat_threshold must be in [1, 63]"},
      {"cat threshold 63", [](Config& c) { c.max_cat_threshold = 63; }, nullptr},
      {"first rule wins", [](Config& c) { c.num_iterations = 0; c.tier = 9; }, "num_iterations must be >= 1"},
      // Real values must be finite; a bound the value breaks keeps its message.
      {"NaN rate", [](Config& c) { c.learning_rate = std::nan(""); }, "learning_rate/lr must be a finite number, got nan"},
      {"NaN eta", [](Config& c) { c.eta_attn = std::nan(""); }, "eta_attn must be a finite number, got nan"},
      {"NaN alpha", [](Config& c) { c.quantile_alpha = std::nan(""); },
       "quantile_alpha/alpha must be a finite number, got nan"},
      {"inf lambda_v", [](Config& c) { c.lambda_v = std::numeric_limits<double>::infinity(); }, "lambda_v/reg_lambda must be a finite number, got inf"},
      {"inf rate", [](Config& c) { c.learning_rate = std::numeric_limits<double>::infinity(); }, "learning_rate must be in (0, 1]"},
      {"-inf smooth", [](Config& c) { c.cat_smooth = -std::numeric_limits<double>::infinity(); }, "cat_smooth must be >= 0"},
      {"NaN without rule", [](Config& c) { c.min_gain_to_split = std::nan(""); },
       "min_gain_to_split must be a finite number, got nan"},
      {"inf without rule", [](Config& c) { c.h_min = std::numeric_limits<double>::infinity(); }, "h_min must be a finite number, got inf"},
      {"denormal rate", [](Config& c) { c.learning_rate = 1e-320; }, nullptr},
      // Counts that cannot be negative.
      {"min data -1", [](Config& c) { c.min_data_in_leaf = -1; }, "min_data_in_leaf must be >= 0"},
      {"min data 0", [](Config& c) { c.min_data_in_leaf = 0; }, nullptr},
      {"stopping -1", [](Config& c) { c.early_stopping_rounds = -1; }, "early_stopping_rounds must be >= 0 (0 = off)"},
      {"bagging freq -1", [](Config& c) { c.bagging_freq = -1; }, "bagging_freq must be >= 0"},
      {"pairs -1", [](Config& c) { c.max_pairs_per_group = -1; }, "max_pairs_per_group must be >= 0 (0 = all)"},
      {"warmup -1", [](Config& c) { c.attn_warmup = -1; }, "attn_warmup must be >= 0"},
      {"backtrack -1", [](Config& c) { c.max_backtrack = -1; }, "max_backtrack must be >= 0"},
  };
  for (const RuleCase& k : cases) {
    Config c = Valid();
    k.set(c);
    // Passing cases run without capture, so any warning they log goes to stderr unchecked.
    if (k.message == nullptr) {
      EXPECT_NO_THROW(c.Validate()) << k.note;
      continue;
    }
    std::string stderr_text;
    try {
      // Validate runs inside Captured so that anything logged before the throw is caught. The
      // throw skips Captured's own GetCapturedStderr, so the catch ends the capture and requires
      // it to be empty.
      stderr_text = Captured([&] { c.Validate(); });
      ADD_FAILURE() << k.note << ": no error";
    } catch (const ConfigError& e) {
      EXPECT_STREQ(e.what(), k.message) << k.note;
      EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << "logged before throwing: " << k.note;
    }
  }
}

TEST(ConfigValidate, LogLines) {
  Config c = Valid();
  c.tier = 2;  // defaults: M = floor(4 * 138384000 / 2^20) = 527
  EXPECT_EQ(Captured([&] { c.Validate(); }),
            "[QUORVEL WARN]  Estimated LUT memory ~527 MB > 512 MB. Consider feature_local mask or smaller L, P.\n");
  c.tier = 1;  // M = 58
  EXPECT_EQ(Captured([&] { c.Validate(); }), "");

  c.tier = 2;
  // The largest leaves, tokens and heads push the estimate to about 17000 MB; only that figure is
  // checked.
  c.token_num_leaves = c.gate_num_leaves = 64;
  c.num_tokens = 16;
  c.num_heads = 4;
  EXPECT_NE(Captured([&] { c.Validate(); }).find("~17000 MB"), std::string::npos);

  // Resets to Valid() so the larger sizes above do not carry into the tier 0 check.
  c = Valid();
  c.tier = 0;
  c.num_iterations = 10000;  // the configured sizes count even at tier 0
  // The info line comes before the warning. Raising num_iterations from its default of 1000 to
  // 10000 moves the estimate past 512 MB.
  EXPECT_EQ(Captured([&] { c.Validate(); }),
            "[QUORVEL INFO]  tier=0: Fernleaf-compatible degenerate mode\n"
            "[QUORVEL WARN]  Estimated LUT memory ~586 MB > 512 MB. Consider feature_local mask or smaller L, P.\n");
}

TEST(Log, LevelsPrefixesAndThreshold) {
  const int32_t saved = GlobalLogLevel();
  // At the default threshold of 1, Debug lines are dropped; setting 0 shows them and setting 3
  // drops Info and Warn.
  EXPECT_EQ(saved, 1);
  EXPECT_EQ(Captured([] { Log(LogLevel::Debug, "hidden %d", 1); }), "");
  // Messages are printf-style, with a level prefix padded so the text lines up (two spaces after
  // INFO and WARN, one after DEBUG and FATAL) and a newline appended.
  EXPECT_EQ(Captured([] { Log(LogLevel::Info, "n=%d s=%s", 3, "x"); }), "[QUORVEL INFO]  n=3 s=x\n");
  EXPECT_EQ(Captured([] { Log(LogLevel::Warn, "100%% sure"); }), "[QUORVEL WARN]  100% sure\n");
  EXPECT_EQ(Captured([] { Log(LogLevel::Fatal, "f"); }), "[QUORVEL FATAL] f\n");
  // A level outside the known ones prints the bare message with no prefix.
  EXPECT_EQ(Captured([] { Log(static_cast<LogLevel>(7), "bare"); }), "bare\n");
  GlobalLogLevel() = 0;
  EXPECT_EQ(Captured([] { Log(LogLevel::Debug, "d"); }), "[QUORVEL DEBUG] d\n");
  GlobalLogLevel() = 3;
  EXPECT_EQ(Captured([] {
              Log(LogLevel::Info, "i");
              Log(LogLevel::Warn, "w");
            }),
            "");
  // Restores the threshold so later tests see the default.
  GlobalLogLevel() = saved;
}

TEST(Errors, CarryTheirMessage) {
  EXPECT_STREQ(ConfigError("a").what(), "a");
  EXPECT_STREQ(DataError("b c").what(), "b c");
  EXPECT_STREQ(TrainError("").what(), "");
  EXPECT_STREQ(IOError("path: x").what(), "path: x");
  // DataError binds to a std::runtime_error reference, so it derives from it and keeps its
  // message.
  const std::runtime_error& base = DataError("base");
  EXPECT_STREQ(base.what(), "base");
}

}  // namespace
}  // namespace quorvel
