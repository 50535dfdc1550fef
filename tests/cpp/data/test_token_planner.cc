/*
 * Checks TokenPlanner::Build and its two helpers, CorrelationDistances and ClusterByCorrelation,
 * against expectations worked out by hand or recomputed here. Inputs are random bin columns
 * indexed [feature][row], and Plan pads the per-feature flags with numerical, non-missing
 * defaults, so each test states only what it varies. The plans checked here put the feature groups
 * first, then, when present, a token of often-missing features or one of categorical features,
 * then the token of every feature, and fill the remaining slots with random subsets.
 * ReferenceFillers rebuilds those subsets from the seed alone, so the filler draws are pinned
 * exactly.
 */
#include "quorvel/data/token_planner.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numeric>
#include <random>
#include <vector>

namespace quorvel {
namespace {

using Bins = std::vector<std::vector<uint8_t>>;
using Features = std::vector<int32_t>;

// Fills each column in turn from one mt19937 stream, so a given seed always gives the same bins;
// values lie in [0, max_bin].
Bins RandomBins(int num_features, int num_rows, uint32_t seed, int max_bin = 255) {
  std::mt19937 gen(seed);
  std::uniform_int_distribution<int> dist(0, max_bin);
  Bins bins(static_cast<size_t>(num_features), std::vector<uint8_t>(static_cast<size_t>(num_rows)));
  for (auto& column : bins) {
    for (auto& b : column) b = static_cast<uint8_t>(dist(gen));
  }
  return bins;
}

// Returns 0 to num_features - 1 in order, the expected contents of the token that holds every
// feature.
Features AllFeatures(int num_features) {
  Features all(static_cast<size_t>(num_features));
  std::iota(all.begin(), all.end(), 0);
  return all;
}

// The filler draws written out from the generator's definition, independent
// of the library's generator class.
std::vector<Features> ReferenceFillers(uint64_t seed, int num_features, int k, int count) {
  const auto mix = [](uint64_t z) {
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
  };
  const uint64_t a = 0x9E3779B97F4A7C15ULL;
  // s1 is mixed from s0, so the seed alone fixes the whole state; the state then carries on from
  // one filler to the next instead of being reset.
  uint64_t s0 = mix(seed * a + a + 43);
  uint64_t s1 = mix(s0 + a + 1);
  std::vector<Features> fillers;
  for (int c = 0; c < count; ++c) {
    Features order = AllFeatures(num_features);
    // Fisher-Yates shuffle from the back: for each i, the next generator output s1 + u picks an
    // index in [0, i) to swap into slot i - 1. With 10 features the first draw chooses among 10
    // slots and the last among 2.
    for (int i = num_features; i >= 2; --i) {
      uint64_t t = s0;
      const uint64_t u = s1;
      s0 = u;
      t ^= t << 23;
      s1 = t ^ u ^ (t >> 18) ^ (u >> 5);
      std::swap(order[static_cast<size_t>(i - 1)], order[(s1 + u) % static_cast<uint64_t>(i)]);
    }
    // The first k shuffled features form the filler, sorted to match the planner's sorted token
    // lists; with 10 features and fraction 0.7, k = 7.
    order.resize(static_cast<size_t>(k));
    std::sort(order.begin(), order.end());
    fillers.push_back(order);
  }
  return fillers;
}

// Reads num_rows from the first column, or 0 when there are none, and pads categorical and missing
// to one entry per feature with false and 0.0. A test can therefore pass only the leading entries
// it cares about: {true} marks just feature 0 as categorical.
TokenPlan Plan(const Bins& bins, const Config& config, std::vector<bool> categorical = {},
               std::vector<double> missing = {}) {
  const int num_features = static_cast<int>(bins.size());
  const int num_rows = bins.empty() ? 0 : static_cast<int>(bins[0].size());
  categorical.resize(static_cast<size_t>(num_features), false);
  missing.resize(static_cast<size_t>(num_features), 0.0);
  return TokenPlanner::Build(bins, num_rows, num_features, config, categorical, missing);
}

// Tier 0 ignores num_tokens, the categorical flag and the missing rate: the plan is one token of
// all features, with a mask that lets it see only itself.
TEST(TokenPlanner, TierZeroIsOneTokenWithEveryFeature) {
  Config config;
  config.tier = 0;
  config.num_tokens = 5;
  const TokenPlan plan = Plan(RandomBins(6, 50, 1), config, {true}, {0.5});
  EXPECT_EQ(plan.num_tokens, 1);
  EXPECT_EQ(plan.token_features, std::vector<Features>{AllFeatures(6)});
  EXPECT_EQ(plan.attn_masks, std::vector<uint32_t>{1u});
}

// With num_tokens 1 no missing token appears, even though two features are missing half the time;
// the lone token holds all four features.
TEST(TokenPlanner, SingleTokenHoldsAllNumericalFeatures) {
  Config config;
  config.num_tokens = 1;
  const TokenPlan plan = Plan(RandomBins(4, 50, 2), config, {}, {0.5, 0.5, 0, 0});
  EXPECT_EQ(plan.num_tokens, 1);
  EXPECT_EQ(plan.token_features, std::vector<Features>{AllFeatures(4)});
  EXPECT_EQ(plan.attn_masks, std::vector<uint32_t>{1u});
}

// Ten numerical features without missing values give four group tokens, the all-features token at
// index 4, and three fillers of trunc(0.7 * 10) = 7 features each, drawn in order from the seed.
TEST(TokenPlanner, DefaultPlanOfTenNumericalFeatures) {
  Config config;  // num_tokens 8, tier 2, token_feature_fraction 0.7
  config.seed = 12345;
  const TokenPlan plan = Plan(RandomBins(10, 300, 3), config);
  ASSERT_EQ(plan.num_tokens, 8);
  ASSERT_EQ(plan.token_features.size(), 8u);
  // G = 4 clusters partition the ten features.
  Features clustered;
  for (int t = 0; t < 4; ++t) {
    const Features& token = plan.token_features[static_cast<size_t>(t)];
    EXPECT_FALSE(token.empty());
    EXPECT_TRUE(std::is_sorted(token.begin(), token.end()));
    clustered.insert(clustered.end(), token.begin(), token.end());
  }
  std::sort(clustered.begin(), clustered.end());
  EXPECT_EQ(clustered, AllFeatures(10));
  EXPECT_EQ(plan.token_features[4], AllFeatures(10));
  const std::vector<Features> fillers = ReferenceFillers(12345, 10, 7, 3);
  for (int t = 5; t < 8; ++t) {
    EXPECT_EQ(plan.token_features[static_cast<size_t>(t)], fillers[static_cast<size_t>(t - 5)])
        << "token " << t;
  }
  // Consecutive fillers differ because the generator state runs on between draws.
  EXPECT_NE(fillers[0], fillers[1]);
  EXPECT_EQ(plan.attn_masks, std::vector<uint32_t>(8, 0xFFu));
  // A second build from the same bins and config must give an equal plan, so the plan is fixed by
  // its inputs.
  EXPECT_EQ(Plan(RandomBins(10, 300, 3), config), plan);
}

// One missing-token scenario: features 2 and 5 get rate, and the other eight get 0.01.
struct MissingCase {
  const char* name;
  double rate;                // missing rate of features 2 and 5
  const char* missing_token;  // configuration value
  bool expect_missing_token;
};

class MissingTokenTest : public testing::TestWithParam<MissingCase> {};

TEST_P(MissingTokenTest, MissingTokenFollowsTheNumericalGroups) {
  const MissingCase& c = GetParam();
  Config config;
  config.missing_token = c.missing_token;
  std::vector<double> missing(10, 0.01);
  missing[2] = missing[5] = c.rate;
  const TokenPlan plan = Plan(RandomBins(10, 200, 4), config, {}, missing);
  ASSERT_EQ(plan.num_tokens, 8);
  // No seed is set, and the reference uses 0. With the missing token, tokens 4 and 5 are {2, 5}
  // and all, and fillers 0 and 1 take slots 6 and 7. Without it, the all-features token sits at 4
  // and fillers 0 to 2 take slots 5 to 7.
  const std::vector<Features> fillers = ReferenceFillers(0, 10, 7, 3);
  int next = 4;
  if (c.expect_missing_token) EXPECT_EQ(plan.token_features[static_cast<size_t>(next++)], (Features{2, 5}));
  EXPECT_EQ(plan.token_features[static_cast<size_t>(next++)], AllFeatures(10));
  for (int f = 0; next < 8; ++f, ++next) {
    EXPECT_EQ(plan.token_features[static_cast<size_t>(next)], fillers[static_cast<size_t>(f)]);
  }
}

// Under "auto" a rate of 0.10 produces the missing token and exactly 0.05 does not; "off"
// suppresses it, and any other string such as "on" turns it on.
INSTANTIATE_TEST_SUITE_P(
    TokenPlanner, MissingTokenTest,
    testing::Values(MissingCase{"TenPercentAuto", 0.10, "auto", true},
                    MissingCase{"TenPercentOff", 0.10, "off", false},
                    MissingCase{"AnyOtherValueEnables", 0.10, "on", true},
                    MissingCase{"ExactlyFivePercent", 0.05, "auto", false}),
    [](const testing::TestParamInfo<MissingCase>& info) { return info.param.name; });

TEST(TokenPlanner, CategoricalTokenAfterNumericalGroups) {
  Config config;
  // Features 1 and 3 are categorical, so only 0 and 2 are left for the numerical groups.
  const TokenPlan plan = Plan(RandomBins(4, 100, 5), config, {false, true, false, true});
  ASSERT_EQ(plan.num_tokens, 8);
  EXPECT_EQ(plan.token_features[0], (Features{0}));  // n = 2: no merge, one token each
  EXPECT_EQ(plan.token_features[1], (Features{2}));
  EXPECT_EQ(plan.token_features[2], (Features{1, 3}));
  EXPECT_EQ(plan.token_features[3], AllFeatures(4));
}

TEST(TokenPlanner, SmallFractionGivesOneFeaturePerFiller) {
  Config config;
  config.token_feature_fraction = 0.5;  // 0.5 * 3 truncates to 1
  config.seed = 7;
  const TokenPlan plan = Plan(RandomBins(3, 100, 6), config);
  ASSERT_EQ(plan.num_tokens, 8);
  // Each of the three features gets a token of its own, followed by the all-features token and
  // four one-feature fillers.
  for (int t = 0; t < 3; ++t) EXPECT_EQ(plan.token_features[static_cast<size_t>(t)], (Features{t}));
  EXPECT_EQ(plan.token_features[3], AllFeatures(3));
  const std::vector<Features> fillers = ReferenceFillers(7, 3, 1, 4);
  for (int t = 4; t < 8; ++t) {
    EXPECT_EQ(plan.token_features[static_cast<size_t>(t)], fillers[static_cast<size_t>(t - 4)]);
  }
}

// Above 512 features, groups are dealt cyclically, feature f to group f % G, rather than by
// clustering. Here 514 features give 257 even and 257 odd, then the all-features token and a
// single filler.
TEST(TokenPlanner, CyclicGroupsAboveFiveHundredTwelveFeatures) {
  Config config;
  config.num_tokens = 4;  // G = 2
  const TokenPlan plan = Plan(Bins(514, std::vector<uint8_t>(10, 1)), config);
  ASSERT_EQ(plan.num_tokens, 4);
  Features even;
  Features odd;
  for (int f = 0; f < 514; ++f) (f % 2 == 0 ? even : odd).push_back(f);
  EXPECT_EQ(plan.token_features[0], even);
  EXPECT_EQ(plan.token_features[1], odd);
  EXPECT_EQ(plan.token_features[2], AllFeatures(514));
  EXPECT_EQ(plan.token_features[3].size(), 359u);  // trunc(0.7 * 514)
}

// Tokens T0 = {0, 1}, T1 = {2, 3}, missing T2 = {1, 3}, T3 = all (P = 4).
TokenPlan MaskPlan(int tier, const char* attn_mask) {
  Bins bins = RandomBins(4, 64, 8);
  bins[1] = bins[0];  // identical columns cluster together
  bins[3] = bins[2];
  Config config;
  config.num_tokens = 4;
  config.tier = tier;
  config.attn_mask = attn_mask;
  // Only features 1 and 3 are often missing (0.2), which yields the missing token {1, 3}; tier and
  // attn_mask are all a caller varies.
  return Plan(bins, config, {}, {0.0, 0.2, 0.0, 0.2});
}

TEST(TokenPlanner, FeatureLocalMasks) {
  const TokenPlan plan = MaskPlan(2, "feature_local");
  ASSERT_EQ(plan.token_features,
            (std::vector<Features>{{0, 1}, {2, 3}, {1, 3}, {0, 1, 2, 3}}));
  // Each bit j of token i's mask is set here exactly where tokens i and j share a feature. T0 =
  // {0, 1} has nothing in common with T1 = {2, 3}, giving 0b1101, while T2 and T3 overlap every
  // token.
  EXPECT_EQ(plan.attn_masks, (std::vector<uint32_t>{0b1101, 0b1110, 0b1111, 0b1111}));
  // Tier 1, or the full mask at tier 2, lets every token see every other.
  EXPECT_EQ(MaskPlan(1, "feature_local").attn_masks, std::vector<uint32_t>(4, 0b1111));
  EXPECT_EQ(MaskPlan(2, "full").attn_masks, std::vector<uint32_t>(4, 0b1111));
}

TEST(TokenPlanner, FeatureLocalMasksWithoutMissingToken) {
  Bins bins = RandomBins(4, 64, 9);
  bins[1] = bins[0];
  bins[3] = bins[2];
  Config config;
  config.num_tokens = 3;  // G = 2: {0, 1}, {2, 3}, then all
  config.attn_mask = "feature_local";
  const TokenPlan plan = Plan(bins, config);
  ASSERT_EQ(plan.token_features, (std::vector<Features>{{0, 1}, {2, 3}, {0, 1, 2, 3}}));
  // Without the missing token, each group sees only itself and the all-features token: 0b101 and
  // 0b110.
  EXPECT_EQ(plan.attn_masks, (std::vector<uint32_t>{0b101, 0b110, 0b111}));
}

// d(i, j) from per-pair sums in double, as written for one pair at a time.
double ReferenceDistance(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b, int rows) {
  // One minus the absolute Pearson correlation, built from raw sums over the first rows entries. A
  // single row, or a column of near-zero variance, counts as fully uncorrelated, with distance 1.
  if (rows <= 1) return 1.0;
  double sx = 0, sy = 0, sxx = 0, syy = 0, sxy = 0;
  for (int r = 0; r < rows; ++r) {
    const double x = a[static_cast<size_t>(r)];
    const double y = b[static_cast<size_t>(r)];
    sx += x;
    sy += y;
    sxx += x * x;
    syy += y * y;
    sxy += x * y;
  }
  const double vx = sxx - sx * sx / rows;
  const double vy = syy - sy * sy / rows;
  if (vx < 1e-12 || vy < 1e-12) return 1.0;
  const double r = std::clamp((sxy - sx * sy / rows) / std::sqrt(vx * vy), -1.0, 1.0);
  return 1.0 - std::fabs(r);
}

TEST(TokenPlanner, CorrelationDistancesMatchPairwiseSums) {
  const int rows = 2500;  // not a multiple of the chunk length
  Bins bins = RandomBins(7, rows, 10);
  bins[1] = bins[0];                                  // identical: distance 0
  std::fill(bins[2].begin(), bins[2].end(), 9);       // constant: distance 1
  for (int r = 0; r < rows; ++r) bins[3][static_cast<size_t>(r)] = 255 - bins[0][static_cast<size_t>(r)];
  // Columns 4 and 5 agree only on even rows, giving a distance strictly between the extremes.
  for (int r = 0; r < rows; r += 2) bins[4][static_cast<size_t>(r)] = bins[5][static_cast<size_t>(r)];
  std::vector<const uint8_t*> columns;
  for (const auto& column : bins) columns.push_back(column.data());

  // 1000 reads only a prefix of each column, and 1 hits the single-row case where every
  // off-diagonal distance is 1.
  for (int used_rows : {rows, 1000, 1}) {
    const std::vector<double> d = TokenPlanner::CorrelationDistances(columns, used_rows);
    for (size_t i = 0; i < 7; ++i) {
      for (size_t j = 0; j < 7; ++j) {
        const double expected = i == j ? 0.0 : ReferenceDistance(bins[i], bins[j], used_rows);
        // Exact equality is reachable because the bins are small integers: every sum, at most 2500
        // * 255 * 255, is an integer far below 2^53. The sums are therefore identical whatever
        // order or chunking adds them, and only the final formula has to match.
        EXPECT_EQ(d[i * 7 + j], expected) << i << "," << j << " rows " << used_rows;
      }
    }
  }
  const std::vector<double> d = TokenPlanner::CorrelationDistances(columns, rows);
  EXPECT_EQ(d[0 * 7 + 1], 0.0);
  EXPECT_EQ(d[0 * 7 + 3], 0.0);  // perfectly anti-correlated
  // Column 2 is constant, so its distance to any other column is 1.
  EXPECT_EQ(d[2 * 7 + 5], 1.0);
}

struct ClusterCase {
  const char* name;
  int num_groups;
  bool constant_columns;  // every distance 1: ties go to the first pair
  std::vector<int32_t> expected_ids;
};

class ClusterTest : public testing::TestWithParam<ClusterCase> {};

// Columns 0 and 1 are identical and merge at distance 0. Column 2 matches column 0 on every other
// row and joins next under average linkage, and the constant column 3 stays alone at distance 1.
// Expected ids number the clusters in order of their first feature.
TEST_P(ClusterTest, AverageLinkage) {
  const ClusterCase& c = GetParam();
  Bins bins = RandomBins(4, 400, 11);
  if (c.constant_columns) {
    for (auto& column : bins) std::fill(column.begin(), column.end(), 3);
  } else {
    bins[1] = bins[0];                                               // merged first
    for (size_t r = 0; r < 400; r += 2) bins[2][r] = bins[0][r];     // close to {0, 1}
    std::fill(bins[3].begin(), bins[3].end(), 3);                    // constant: distance 1
  }
  std::vector<const uint8_t*> columns;
  for (const auto& column : bins) columns.push_back(column.data());
  EXPECT_EQ(TokenPlanner::ClusterByCorrelation(columns, 400, c.num_groups), c.expected_ids);
}

// When all columns are constant every distance ties at 1, and each merge takes the first pair, so
// {0, 1} forms first and then absorbs 2.
INSTANTIATE_TEST_SUITE_P(
    TokenPlanner, ClusterTest,
    testing::Values(ClusterCase{"NoMerge", 4, false, {0, 1, 2, 3}},
                    ClusterCase{"IdenticalFirst", 3, false, {0, 0, 1, 2}},
                    ClusterCase{"CorrelatedNext", 2, false, {0, 0, 0, 1}},
                    ClusterCase{"TiesFirstPair", 3, true, {0, 0, 1, 2}},
                    ClusterCase{"TiesKeepMerging", 2, true, {0, 0, 0, 1}}),
    [](const testing::TestParamInfo<ClusterCase>& info) { return info.param.name; });

}  // namespace
}  // namespace quorvel
