#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "quorvel/common/parallel.h"
#include "quorvel/common/random.h"
#include "quorvel/config/config.h"
#include "quorvel/tree/tree_learner.h"
#include "tree/learner_fixture.h"

namespace quorvel {
namespace {

using tree_test::AllFeatures;
using tree_test::AllRows;
using tree_test::BruteForceRootSplit;
using tree_test::ExpectRootSplit;
using tree_test::ExpectSameTree;
using tree_test::LeafOfEveryRow;
using tree_test::MakeRandomData;
using tree_test::RandomData;

Config SmallLeafConfig() {
  Config config;
  config.min_data_in_leaf = 1;
  return config;
}

// One feature, 10 rows in each of bins 1..4 with row gradients -4, -1, 1, 2
// and Hessian 1. With lambda_v 1 the root splits at bin 2 (gain ~76), then
// leaf 0 at bin 1 (gain ~17.7), then leaf 1 at bin 3 (gain ~1.3).
struct StairData {
  std::vector<std::vector<uint8_t>> bins;
  std::vector<double> grad;
  std::vector<double> hess;
};

StairData MakeStairData() {
  const double grad_of_bin[5] = {0.0, -4.0, -1.0, 1.0, 2.0};
  StairData data;
  data.bins.assign(1, {});
  for (int r = 0; r < 40; ++r) {
    const uint8_t bin = static_cast<uint8_t>(1 + r % 4);
    data.bins[0].push_back(bin);
    data.grad.push_back(grad_of_bin[bin]);
    data.hess.push_back(1.0);
  }
  return data;
}

TEST(TreeLearner, NumBinsIsOnePastTheLargestBinAndAtLeastTwo) {
  const std::vector<std::vector<uint8_t>> bins = {{0, 0, 0}, {0, 1, 1}, {3, 0, 1}, {255, 7, 0}};
  const Config config;
  const TreeLearner learner(config, bins, 3, 4);
  EXPECT_EQ(learner.NumBins(), (std::vector<int32_t>{2, 2, 4, 256}));
  EXPECT_EQ(learner.HistOffsets({1, 3}), (std::vector<int32_t>{0, 2, 258}));
}

TEST(TreeLearner, ThreeSplitsNumberLeavesInCreationOrder) {
  const StairData data = MakeStairData();
  const Config config = SmallLeafConfig();
  const TreeLearner learner(config, data.bins, 40, 1);
  const Tree tree = learner.Grow(data.grad, data.hess, {0}, 4, {});

  // Splits on leaves 0, 0, 1: node 0 is the root, leaves 1, 2, 3 come from
  // the first, second and third split.
  EXPECT_EQ(tree.num_leaves, 4);
  EXPECT_EQ(tree.split_feature, (std::vector<int32_t>{0, 0, 0}));
  EXPECT_EQ(tree.threshold_bin, (std::vector<uint8_t>{2, 1, 3}));
  EXPECT_EQ(tree.left_child, (std::vector<int32_t>{1, ~0, ~1}));
  EXPECT_EQ(tree.right_child, (std::vector<int32_t>{2, ~2, ~3}));
  EXPECT_EQ(tree.is_categorical, (std::vector<uint8_t>{0, 0, 0}));
  EXPECT_EQ(tree.cat_mask, (std::vector<uint64_t>{0, 0, 0}));
  const int32_t leaf_of_bin[5] = {-1, 0, 2, 1, 3};
  for (int32_t r = 0; r < 40; ++r) {
    EXPECT_EQ(tree.LeafOfColumns(data.bins, r), leaf_of_bin[data.bins[0][r]]) << "row " << r;
  }
}

TEST(TreeLearner, LeafBudgetAndDepthLimitTheTree) {
  const StairData data = MakeStairData();
  struct Case {
    const char* what;
    int budget;
    int max_depth;
    int expected_leaves;
  };
  const std::vector<Case> cases = {
      {"budget 2 stops after the root", 2, -1, 2},
      {"budget 3 takes the two best splits", 3, -1, 3},
      {"budget above the useful splits", 31, -1, 4},
      {"max_depth 1 splits only the root", 31, 1, 2},
      {"max_depth 2 allows the grandchildren", 31, 2, 4},
  };
  for (const Case& c : cases) {
    Config config = SmallLeafConfig();
    config.max_depth = c.max_depth;
    const TreeLearner learner(config, data.bins, 40, 1);
    const Tree tree = learner.Grow(data.grad, data.hess, {0}, c.budget, {});
    EXPECT_EQ(tree.num_leaves, c.expected_leaves) << c.what;
    EXPECT_EQ(tree.split_feature.size(), static_cast<size_t>(c.expected_leaves - 1)) << c.what;
  }
}

TEST(TreeLearner, DegenerateInputsGiveOneLeaf) {
  const StairData data = MakeStairData();
  struct Case {
    const char* what;
    int budget;
    int min_data_in_leaf;
    double min_gain_to_split;
    bool zero_gradients;
    std::vector<int32_t> features;
  };
  const std::vector<Case> cases = {
      {"leaf budget 1", 1, 1, 0.0, false, {0}},
      {"fewer rows than 2 * min_data_in_leaf", 31, 21, 0.0, false, {0}},
      {"no split has positive gain", 31, 1, 0.0, true, {0}},
      // The best raw gain is about 76.
      {"min_gain_to_split above every gain", 31, 1, 80.0, false, {0}},
      {"no candidate features", 31, 1, 0.0, false, {}},
  };
  for (const Case& c : cases) {
    Config config;
    config.min_data_in_leaf = c.min_data_in_leaf;
    config.min_gain_to_split = c.min_gain_to_split;
    const TreeLearner learner(config, data.bins, 40, 1);
    const std::vector<double> grad = c.zero_gradients ? std::vector<double>(40, 0.0) : data.grad;
    const Tree tree = learner.Grow(grad, data.hess, c.features, c.budget, {});
    EXPECT_EQ(tree.num_leaves, 1) << c.what;
    EXPECT_TRUE(tree.split_feature.empty() && tree.left_child.empty()) << c.what;
    EXPECT_EQ(tree.LeafOfColumns(data.bins, 7), 0) << c.what;
  }
  Config config = SmallLeafConfig();
  config.min_gain_to_split = 70.0;  // below the root's gain only
  const TreeLearner learner(config, data.bins, 40, 1);
  EXPECT_EQ(learner.Grow(data.grad, data.hess, {0}, 31, {}).num_leaves, 2);
}

// The leaves a learner writes as it grows are the leaves routing gives, for
// every bagged row; rows outside the bag keep what they held. Covers single
// and multiple outputs, a category-set feature, a one-leaf budget, all-zero
// gradients and too few rows for a split.
TEST(TreeLearner, WrittenLeavesMatchRouting) {
  struct Case {
    const char* what;
    int K;
    int budget;
    bool zero_gradients;
    bool bagged;
    int32_t min_data_in_leaf;
  };
  const std::vector<Case> cases = {
      {"single output", 1, 31, false, false, 5},   {"single output bagged", 1, 31, false, true, 5},
      {"three outputs", 3, 15, false, false, 5},   {"three outputs bagged", 3, 15, false, true, 5},
      {"budget 1", 1, 1, false, true, 5},          {"zero gradients", 1, 31, true, false, 5},
      {"too few rows", 3, 31, false, false, 2000}, {"budget 1, three outputs", 3, 1, false, false, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RandomData data = MakeRandomData(2000, {30, 6, 120, 2}, c.K, 0.1, 11);
    if (c.zero_gradients) std::fill(data.grad.begin(), data.grad.end(), 0.0);
    std::vector<bool> bag;
    if (c.bagged) {
      for (int32_t r = 0; r < data.num_data; ++r) bag.push_back(r % 3 != 1);
    }
    Config config;
    config.min_data_in_leaf = c.min_data_in_leaf;
    const TreeLearner learner(config, data.bins, data.num_data, 4, {false, true, false, false});
    constexpr int16_t kOutsideBag = -3;
    std::vector<int16_t> leaf_of(data.num_data, kOutsideBag);
    const Tree tree = c.K == 1 ? learner.Grow(data.grad, data.hess, AllFeatures(4), c.budget, bag, leaf_of.data())
                               : learner.GrowMultiOutput(data.grad, data.hess, c.K, AllFeatures(4), c.budget, bag,
                                                         leaf_of.data());
    if (c.budget > 1 && !c.zero_gradients && c.min_data_in_leaf < 1000) EXPECT_GT(tree.num_leaves, 5);
    const std::vector<int32_t> routed = LeafOfEveryRow(tree, data);
    for (int32_t r = 0; r < data.num_data; ++r) {
      ASSERT_EQ(leaf_of[r], bag.empty() || bag[r] ? routed[r] : kOutsideBag) << "row " << r;
    }
  }
}

TEST(TreeLearner, FeatureWithOnlyBinsZeroAndOneOffersNoThreshold) {
  // Feature 0 separates the gradients perfectly by missing vs bin 1, but a
  // two-entry histogram has no threshold; feature 1 separates them less well.
  std::vector<std::vector<uint8_t>> bins(2);
  std::vector<double> grad, hess;
  for (int r = 0; r < 20; ++r) {
    bins[0].push_back(r < 10 ? 0 : 1);
    bins[1].push_back(r < 12 ? 1 : 2);
    grad.push_back(r < 10 ? -1.0 : 1.0);
    hess.push_back(1.0);
  }
  const Config config = SmallLeafConfig();
  const TreeLearner learner(config, bins, 20, 2);
  EXPECT_EQ(learner.NumBins()[0], 2);
  EXPECT_EQ(learner.Grow(grad, hess, {0}, 31, {}).num_leaves, 1);
  const Tree tree = learner.Grow(grad, hess, {0, 1}, 2, {});
  ASSERT_EQ(tree.num_leaves, 2);
  EXPECT_EQ(tree.split_feature[0], 1);
}

// The threshold sweep written one threshold at a time, as a reference for
// the learner's side-by-side evaluation.
SplitCandidate ReferenceSweep(const Config& config, int32_t feature, const std::vector<HistEntry>& hist,
                              double sum_grad, double sum_hess, int64_t num_rows, double parent_term,
                              double min_hess) {
  auto score = [&](double g, double h) {
    double t = g;
    if (config.lambda_l1 > 0) t = g > config.lambda_l1 ? g - config.lambda_l1 : g < -config.lambda_l1 ? g + config.lambda_l1 : 0.0;
    const double d = h + config.lambda_v;
    return d > 0 ? t * t / d : 0.0;
  };
  SplitCandidate best;
  const auto n = static_cast<int32_t>(hist.size());
  double lg = 0.0, lh = 0.0;
  int64_t ln = 0;
  for (int32_t i = 1; i <= n - 2; ++i) {
    lg += hist[i].sum_grad;
    lh += hist[i].sum_hess;
    ln += hist[i].count;
    if (lh < min_hess) continue;
    const double rh = sum_hess - lh - hist[0].sum_hess;
    const bool ml = rh >= lh;
    const int64_t lc = ln + (ml ? hist[0].count : 0);
    if (lc < config.min_data_in_leaf || num_rows - lc < config.min_data_in_leaf) continue;
    const double gl = ml ? lg + hist[0].sum_grad : lg;
    const double hl = ml ? lh + hist[0].sum_hess : lh;
    const double gr = ml ? sum_grad - lg - hist[0].sum_grad : sum_grad - lg;
    const double hr = ml ? rh : rh + hist[0].sum_hess;
    if (hl < min_hess || hr < min_hess) continue;
    const double gain = 0.5 * (score(gl, hl) + score(gr, hr) - parent_term) - config.min_gain_to_split;
    OfferNumericalSplit(gain, 3, feature, i, ml, HistEntry{gl, hl, lc}, HistEntry{gr, hr, num_rows - lc}, &best);
  }
  return best;
}

// Random histograms of every width, sparse and dense, with and without L1
// and a gain floor: the sweep picks the reference's split with the same
// bits (make test runs this with the vector paths on and off).
TEST(TreeLearnerSweep, SameBitsAsOneThresholdAtATime) {
  Xorshift128Plus rng(SplitMix64(77), SplitMix64(78));
  int32_t splits = 0;
  for (const double l1 : {0.0, 0.3}) {
    for (const double min_gain : {0.0, 0.5}) {
      Config config;
      config.lambda_l1 = l1;
      config.min_gain_to_split = min_gain;
      config.min_data_in_leaf = 3;
      config.min_sum_hessian_in_leaf = 0.05;
      const std::vector<std::vector<uint8_t>> bins(1, std::vector<uint8_t>(1, 0));
      const TreeLearner learner(config, bins, 1, 1);
      for (int trial = 0; trial < 200; ++trial) {
        const auto width = static_cast<int32_t>(2 + rng.Next() % 255);
        const double fill = trial % 3 == 0 ? 0.1 : 0.9;
        std::vector<HistEntry> hist(width, HistEntry{0.0, 0.0, 0});
        double g = 0.0, h = 0.0;
        int64_t n = 0;
        for (HistEntry& e : hist) {
          if (rng.NextDouble() >= fill) {
            // An empty bin's sums are zeros of either sign, or a subtraction's
            // rounding left over: only the zeros repeat the threshold before.
            const uint64_t kind = rng.Next() % 4;
            if (kind == 1) e.sum_grad = -0.0;
            if (kind == 2) e.sum_hess = -0.0;
            if (kind == 3) e.sum_grad = (rng.NextDouble() - 0.5) * 0.25;
            g += e.sum_grad;
            continue;
          }
          e.count = static_cast<int64_t>(1 + rng.Next() % 9);
          e.sum_grad = (rng.NextDouble() - 0.5) * static_cast<double>(e.count);
          e.sum_hess = 0.1 * static_cast<double>(e.count) * (0.5 + rng.NextDouble());
          g += e.sum_grad;
          h += e.sum_hess;
          n += e.count;
        }
        const double parent = learner.LeafScore(g, h);
        const SplitCandidate got = learner.SweepFeature(3, 0, hist.data(), width, g, h, n, parent);
        const SplitCandidate want = ReferenceSweep(config, 0, hist, g, h, n, parent, 0.05);
        SCOPED_TRACE("width " + std::to_string(width) + " trial " + std::to_string(trial));
        ASSERT_EQ(std::memcmp(&got.gain, &want.gain, sizeof got.gain), 0);
        ASSERT_EQ(got.feature, want.feature);
        splits += got.feature >= 0 ? 1 : 0;
        ASSERT_EQ(got.threshold, want.threshold);
        ASSERT_EQ(got.default_left, want.default_left);
        ASSERT_EQ(got.left_count, want.left_count);
        ASSERT_EQ(got.right_count, want.right_count);
        for (const auto& [a, b] : {std::pair{got.left_sum_grad, want.left_sum_grad},
                                   std::pair{got.left_sum_hess, want.left_sum_hess},
                                   std::pair{got.right_sum_grad, want.right_sum_grad},
                                   std::pair{got.right_sum_hess, want.right_sum_hess}}) {
          ASSERT_EQ(std::memcmp(&a, &b, sizeof a), 0);
        }
      }
    }
  }
  EXPECT_GT(splits, 400);  // most trials find a split
}

// Hand-built histograms for SweepFeature. Lambda_v 1, min_data_in_leaf 1.
struct SweepCase {
  const char* what;
  std::vector<HistEntry> hist;  // entry 0 = missing rows
  int32_t threshold;
  int32_t default_left;
};

TEST(TreeLearnerSweep, ThresholdAndMissingDirection) {
  const std::vector<SweepCase> cases = {
      // Bin 2 is empty, so thresholds 1 and 2 split alike: the lower wins.
      {"equal gains keep the lowest threshold",
       {{0, 0, 0}, {-5, 2, 2}, {0, 0, 0}, {5, 2, 2}},
       1, 1},
      // Threshold 4 (every present row left, missing right) would score
      // 144/5 + 81/4 = 49.05; the top bin is never a threshold, so threshold
      // 1 (missing left) with 49/5 + 100/4 = 34.8 wins.
      {"the top bin is never a threshold",
       {{-9, 3, 3}, {2, 1, 1}, {3, 1, 1}, {3, 1, 1}, {4, 1, 1}},
       1, 1},
      // Left Hessian 2 < right 5: missing joins the left side.
      {"missing goes to the smaller Hessian side (left)",
       {{1, 1, 1}, {-4, 2, 2}, {0, 0, 0}, {4, 5, 5}},
       1, 1},
      // Left Hessian 5 > right 2: missing joins the right side.
      {"missing goes to the smaller Hessian side (right)",
       {{-1, 1, 1}, {-4, 5, 5}, {0, 0, 0}, {4, 2, 2}},
       1, 0},
      // Equal Hessians 3 and 3: ties send missing left even though the
      // missing gradient matches the right side better.
      {"equal Hessian sums send missing left",
       {{3, 1, 1}, {-4, 3, 3}, {4, 3, 3}},
       1, 1},
  };
  const Config config = SmallLeafConfig();
  const std::vector<std::vector<uint8_t>> no_columns;
  const TreeLearner learner(config, no_columns, 0, 0);
  for (const SweepCase& c : cases) {
    double G = 0, H = 0;
    int64_t N = 0;
    for (const HistEntry& e : c.hist) {
      G += e.sum_grad;
      H += e.sum_hess;
      N += e.count;
    }
    const SplitCandidate best = learner.SweepFeature(
        3, 7, c.hist.data(), static_cast<int32_t>(c.hist.size()), G, H, N,
        learner.LeafScore(G, H));
    EXPECT_EQ(best.feature, 7) << c.what;
    EXPECT_EQ(best.leaf, 3) << c.what;
    EXPECT_EQ(best.threshold, c.threshold) << c.what;
    EXPECT_EQ(best.default_left, c.default_left) << c.what;
    EXPECT_FALSE(best.is_categorical) << c.what;
  }
}

TEST(TreeLearnerSweep, GainFormulaWithL1AndMinGain) {
  // hist: missing (g 1, h 1), bin 1 (g -6, h 2), bin 2 (g 4, h 3). Threshold
  // 1: HL 2 < HR 3, missing left: GL -5, HL 3, GR 4, HR 3.
  // With lambda_l1 1, lambda_v 1: S(-5,3) = 16/4, S(4,3) = 9/4, parent
  // S(-1,6) = 0; gain = 0.5 * 6.25 - 0.5 = 2.625.
  Config config = SmallLeafConfig();
  config.lambda_l1 = 1.0;
  config.min_gain_to_split = 0.5;
  const std::vector<std::vector<uint8_t>> no_columns;
  const TreeLearner learner(config, no_columns, 0, 0);
  const std::vector<HistEntry> hist = {{1, 1, 1}, {-6, 2, 2}, {4, 3, 3}, {0, 0, 0}};
  const SplitCandidate best =
      learner.SweepFeature(0, 0, hist.data(), 4, -1.0, 6.0, 6, learner.LeafScore(-1, 6));
  EXPECT_EQ(best.threshold, 1);
  EXPECT_EQ(best.default_left, 1);
  EXPECT_DOUBLE_EQ(best.gain, 2.625);
  // The record carries the children the gain was scored on, missing rows on the left.
  EXPECT_EQ(best.left_sum_grad, -5.0);
  EXPECT_EQ(best.left_sum_hess, 3.0);
  EXPECT_EQ(best.left_count, 3);
  EXPECT_EQ(best.right_sum_grad, 4.0);
  EXPECT_EQ(best.right_sum_hess, 3.0);
  EXPECT_EQ(best.right_count, 3);

  // Too few entries: nothing to sweep.
  const SplitCandidate none = learner.SweepFeature(0, 0, hist.data(), 2, -1.0, 6.0, 6, 0.0);
  EXPECT_EQ(none.feature, -1);
  EXPECT_EQ(none.gain, -1e18);
}

TEST(TreeLearnerSweep, MinHessAndMinDataSkipThresholds) {
  // Bin 1 holds one row of Hessian 0.5; bin 2 three rows of Hessian 3.
  const std::vector<HistEntry> hist = {{0, 0, 0}, {-3, 0.5, 1}, {1, 3, 3}, {2, 3, 3}};
  const std::vector<std::vector<uint8_t>> no_columns;
  struct Case {
    const char* what;
    int min_data;
    double min_hess;
    int32_t threshold;
  };
  const std::vector<Case> cases = {
      {"no limits: the strong first bin splits off", 1, 1e-3, 1},
      {"min_data_in_leaf 2 skips the one-row side", 2, 1e-3, 2},
      {"min_sum_hessian_in_leaf 1 skips the light side", 1, 1.0, 2},
  };
  for (const Case& c : cases) {
    Config config;
    config.min_data_in_leaf = c.min_data;
    config.min_sum_hessian_in_leaf = c.min_hess;
    const TreeLearner learner(config, no_columns, 0, 0);
    const SplitCandidate best =
        learner.SweepFeature(0, 0, hist.data(), 4, 0.0, 6.5, 7, learner.LeafScore(0, 6.5));
    EXPECT_EQ(best.threshold, c.threshold) << c.what;
  }
}

TEST(TreeLearner, EqualFeaturesKeepTheEarliest) {
  RandomData data = MakeRandomData(300, {6, 6, 6}, 1, 0.1, 11);
  data.bins[2] = data.bins[1];  // features 1 and 2 identical
  data.bins[0].assign(300, 1);  // feature 0 offers nothing
  const Config config = SmallLeafConfig();
  const TreeLearner learner(config, data.bins, 300, 3);
  const Tree tree = learner.Grow(data.grad, data.hess, {0, 1, 2}, 8, {});
  ASSERT_GT(tree.num_leaves, 1);
  for (int32_t f : tree.split_feature) EXPECT_EQ(f, 1);
  const Tree later = learner.Grow(data.grad, data.hess, {2}, 8, {});
  EXPECT_EQ(later.threshold_bin, tree.threshold_bin);
}

TEST(TreeLearner, QueueTieTakesTheLowerFeatureFirst) {
  // Feature 0 splits 10 rows of gradient about -5 from 10 of about +5. The
  // left half then splits on feature 2 ({-6 x5} | {-4 x5}), the right half
  // on feature 1 ({4 x5} | {6 x5}); with lambda_v 0 both gain exactly
  // 0.5 * (180 + 80 - 250) = 5, so a budget of 3 splits the right half.
  std::vector<std::vector<uint8_t>> bins(3);
  std::vector<double> grad;
  for (int r = 0; r < 20; ++r) {
    const bool left = r < 10;
    const bool first = r % 10 < 5;
    bins[0].push_back(left ? 1 : 2);
    bins[1].push_back(left || first ? 1 : 2);
    bins[2].push_back(!left || first ? 1 : 2);
    grad.push_back(left ? (first ? -6.0 : -4.0) : (first ? 4.0 : 6.0));
  }
  const std::vector<double> hess(20, 1.0);
  Config config = SmallLeafConfig();
  config.lambda_v = 0.0;
  const TreeLearner learner(config, bins, 20, 3);
  const Tree tree = learner.Grow(grad, hess, {0, 1, 2}, 3, {});
  ASSERT_EQ(tree.num_leaves, 3);
  EXPECT_EQ(tree.split_feature, (std::vector<int32_t>{0, 1}));
  EXPECT_EQ(tree.right_child[0], 1);
  EXPECT_EQ(tree.left_child[0], ~0);
}

TEST(TreeLearner, RootSplitMatchesExhaustiveSearch) {
  struct Case {
    const char* what;
    double missing_rate;
    double lambda_l1;
    int min_data;
    uint64_t seed;
  };
  const std::vector<Case> cases = {
      {"no missing rows", 0.0, 0.0, 1, 1},
      {"missing rows", 0.2, 0.0, 1, 2},
      {"missing rows, L1 and min_data", 0.3, 0.5, 15, 3},
      {"mostly missing", 0.7, 0.0, 5, 4},
  };
  for (const Case& c : cases) {
    for (uint64_t trial = 0; trial < 8; ++trial) {
      const RandomData data = MakeRandomData(120, {2, 5, 9, 1, 17}, 1, c.missing_rate,
                                             c.seed * 100 + trial);
      Config config;
      config.lambda_l1 = c.lambda_l1;
      config.min_data_in_leaf = c.min_data;
      const TreeLearner learner(config, data.bins, data.num_data, 5);
      const std::vector<int32_t> features = {0, 1, 2, 3, 4};
      const Tree tree = learner.Grow(data.grad, data.hess, features, 2, {});
      const std::vector<int32_t> rows = AllRows(data.num_data);
      const SplitCandidate expected = BruteForceRootSplit(config, data, features, rows);
      const std::string what = std::string(c.what) + ", trial " + std::to_string(trial);
      if (!ExpectRootSplit(tree, expected, what)) continue;

      // The learner's own root search reports the same gain.
      const std::vector<int32_t> offsets = learner.HistOffsets(features);
      std::vector<HistEntry> hist(offsets.back());
      double G = 0, H = 0;
      for (int32_t r = 0; r < data.num_data; ++r) {
        G += data.grad[r];
        H += data.hess[r];
      }
      const SplitCandidate root = learner.BuildRootAndSearch(
          rows.data(), data.num_data, G, H, features, offsets, data.grad.data(),
          data.hess.data(), hist.data());
      EXPECT_NEAR(root.gain, expected.gain, 1e-9 * std::fabs(expected.gain)) << what;
    }
  }
}

TEST(TreeLearner, SubtractionGivesTheLargerChildsHistogram) {
  const RandomData data = MakeRandomData(200, {7, 3}, 1, 0.25, 5);
  const Config config = SmallLeafConfig();
  const TreeLearner learner(config, data.bins, data.num_data, 2);
  const std::vector<int32_t> features = {0, 1};
  const std::vector<int32_t> offsets = learner.HistOffsets(features);
  // Left child = the even rows, right child = the odd rows.
  std::vector<int32_t> all(200), even, odd;
  std::vector<double> even_grad, even_hess;
  for (int32_t r = 0; r < 200; ++r) {
    all[r] = r;
    if (r % 2 == 0) {
      even.push_back(r);
      even_grad.push_back(data.grad[r]);
      even_hess.push_back(data.hess[r]);
    } else {
      odd.push_back(r);
    }
  }
  auto build = [&](const std::vector<int32_t>& rows) {
    std::vector<HistEntry> hist(offsets.back());
    for (size_t p = 0; p < features.size(); ++p) {
      for (int32_t r : rows) {
        HistEntry& e = hist[offsets[p] + data.bins[features[p]][r]];
        e.sum_grad += data.grad[r];
        e.sum_hess += data.hess[r];
        ++e.count;
      }
    }
    return hist;
  };
  double GL = 0, HL = 0, GR = 0, HR = 0;
  for (int32_t r : even) {
    GL += data.grad[r];
    HL += data.hess[r];
  }
  for (int32_t r : odd) {
    GR += data.grad[r];
    HR += data.hess[r];
  }
  std::vector<HistEntry> parent = build(all);
  std::vector<HistEntry> smaller(offsets.back() + 1);
  SplitCandidate split;
  split.leaf = 0;
  split.left_count = 100;
  split.right_count = 100;
  SplitCandidate left, right;
  ChildSums sums{GL + GR, HL + HR, GL, HL};
  const ChildRequest request{split, 1, even.data(), -1, true, false, &features, &offsets,
                             1, even_grad.data(), even_hess.data()};
  learner.EvalSplitChildren(request, parent.data(), smaller.data(), &sums, &left, &right);
  EXPECT_EQ(sums.smaller_grad, GL);
  EXPECT_EQ(sums.smaller_hess, HL);
  const std::vector<HistEntry> expected_smaller = build(even);
  const std::vector<HistEntry> expected_larger = build(odd);
  for (int32_t e = 0; e < offsets.back(); ++e) {
    EXPECT_EQ(smaller[e].sum_grad, expected_smaller[e].sum_grad) << "entry " << e;
    EXPECT_EQ(smaller[e].count, expected_smaller[e].count) << "entry " << e;
    EXPECT_NEAR(parent[e].sum_grad, expected_larger[e].sum_grad, 1e-12) << "entry " << e;
    EXPECT_NEAR(parent[e].sum_hess, expected_larger[e].sum_hess, 1e-12) << "entry " << e;
    EXPECT_EQ(parent[e].count, expected_larger[e].count) << "entry " << e;
  }
  EXPECT_EQ(right.feature, -1);  // right side not searched
  EXPECT_GE(left.feature, 0);
  EXPECT_EQ(left.leaf, 0);
}

TEST(TreeLearner, BagGrowsTheTreeOfTheBaggedRowsAlone) {
  const RandomData data = MakeRandomData(400, {9, 4, 12}, 1, 0.15, 21);
  std::vector<bool> bag(400);
  RandomData subset = data;
  subset.bins.assign(3, {});
  subset.grad.clear();
  subset.hess.clear();
  for (int32_t r = 0; r < 400; ++r) {
    bag[r] = (r * 7) % 3 != 0;
    if (!bag[r]) continue;
    for (int f = 0; f < 3; ++f) subset.bins[f].push_back(data.bins[f][r]);
    subset.grad.push_back(data.grad[r]);
    subset.hess.push_back(data.hess[r]);
  }
  subset.num_data = static_cast<int32_t>(subset.grad.size());
  // Rows outside the bag get huge gradients; they must not matter.
  RandomData poisoned = data;
  for (int32_t r = 0; r < 400; ++r) {
    if (!bag[r]) poisoned.grad[r] = 1e6 * (r % 2 == 0 ? 1 : -1);
  }
  Config config;
  config.min_data_in_leaf = 5;
  const TreeLearner full(config, poisoned.bins, 400, 3);
  const TreeLearner sub(config, subset.bins, subset.num_data, 3);
  const Tree bagged = full.Grow(poisoned.grad, poisoned.hess, {0, 1, 2}, 12, bag);
  ASSERT_GT(bagged.num_leaves, 4);
  // The histogram widths come from all rows; they agree here because every
  // feature keeps its top bin among the bagged rows.
  ASSERT_EQ(full.NumBins(), sub.NumBins());
  ExpectSameTree(bagged, sub.Grow(subset.grad, subset.hess, {0, 1, 2}, 12, {}));
}

TEST(TreeLearner, RandomTreesRespectLimitsAndCoverAllLeaves) {
  for (uint64_t seed = 1; seed <= 4; ++seed) {
    const RandomData data = MakeRandomData(2000, {30, 5, 255, 2, 60}, 1, 0.1, seed);
    Config config;
    config.min_data_in_leaf = 20;
    config.max_depth = seed == 4 ? 3 : -1;
    const TreeLearner learner(config, data.bins, data.num_data, 5);
    const Tree tree = learner.Grow(data.grad, data.hess, AllFeatures(5), 31, {});
    const std::string what = "seed " + std::to_string(seed);
    EXPECT_GT(tree.num_leaves, 2) << what;
    EXPECT_LE(tree.num_leaves, seed == 4 ? 8 : 31) << what;
    ASSERT_EQ(tree.split_feature.size(), static_cast<size_t>(tree.num_leaves - 1)) << what;
    std::vector<int64_t> rows_in_leaf(tree.num_leaves, 0);
    for (int32_t leaf : LeafOfEveryRow(tree, data)) {
      ASSERT_GE(leaf, 0);
      ASSERT_LT(leaf, tree.num_leaves);
      ++rows_in_leaf[leaf];
    }
    for (int32_t leaf = 0; leaf < tree.num_leaves; ++leaf) {
      EXPECT_GE(rows_in_leaf[leaf], 20) << what << ", leaf " << leaf;
    }
    // Same inputs, same tree.
    ExpectSameTree(tree, learner.Grow(data.grad, data.hess, AllFeatures(5), 31, {}));
  }
}

// A learner hands its working buffers from one Grow call to the next; what a
// call leaves in them (a bigger bag, other outputs) must not reach the next.
TEST(TreeLearner, ReusedBuffersGiveTheTreesOfAFreshLearner) {
  const RandomData data = MakeRandomData(3000, {30, 5, 255, 60}, 2, 0.1, 31);
  Config config;
  config.min_data_in_leaf = 10;
  std::vector<bool> wide_bag(3000), narrow_bag(3000);
  for (int32_t r = 0; r < 3000; ++r) {
    wide_bag[r] = r % 5 != 0;
    narrow_bag[r] = r % 3 == 0;
  }
  std::vector<double> grad(3000), hess(3000);
  for (int32_t r = 0; r < 3000; ++r) {
    grad[r] = data.grad[2 * r];
    hess[r] = data.hess[2 * r];
  }
  const TreeLearner reused(config, data.bins, 3000, 4);
  for (int round = 0; round < 2; ++round) {
    for (const std::vector<bool>* bag : {&wide_bag, &narrow_bag}) {
      const TreeLearner fresh(config, data.bins, 3000, 4);
      ExpectSameTree(reused.Grow(grad, hess, AllFeatures(4), 15, *bag),
                     fresh.Grow(grad, hess, AllFeatures(4), 15, *bag));
      const TreeLearner fresh_mo(config, data.bins, 3000, 4);
      ExpectSameTree(reused.GrowMultiOutput(data.grad, data.hess, 2, AllFeatures(4), 15, *bag),
                     fresh_mo.GrowMultiOutput(data.grad, data.hess, 2, AllFeatures(4), 15, *bag));
    }
    const TreeLearner fresh(config, data.bins, 3000, 4);
    ExpectSameTree(reused.Grow(grad, hess, {1, 3}, 15, {}), fresh.Grow(grad, hess, {1, 3}, 15, {}));
  }
}

// Large enough that histograms, split searches and the row partition all run
// in parallel; a copy of feature 0 makes exact gain ties between features,
// which must still go to the earlier one. The gains are compared bit for bit:
// a histogram summed in another row order would change them.
TEST(TreeLearner, ThreadCountNeverChangesATree) {
  constexpr int32_t kRows = 140000;
  std::vector<int> max_bin(18, 255);
  max_bin[3] = 7;
  RandomData data = MakeRandomData(kRows, max_bin, 3, 0.1, 57);
  data.bins.push_back(data.bins[0]);
  const int32_t num_features = static_cast<int32_t>(data.bins.size());
  std::vector<double> grad(kRows), hess(kRows);
  for (int32_t r = 0; r < kRows; ++r) {
    // Feature 0 carries the signal, so its copy ties with it.
    grad[r] = data.grad[3 * r] + (data.bins[0][r] > 128 ? 0.5 : -0.5);
    hess[r] = data.hess[3 * r];
  }
  std::vector<bool> bag(kRows);
  for (int32_t r = 0; r < kRows; ++r) bag[r] = r % 4 != 1;
  Config config;
  config.min_data_in_leaf = 50;
  const TreeLearner learner(config, data.bins, kRows, num_features);
  auto grow_all = [&] {
    return std::vector<Tree>{learner.Grow(grad, hess, AllFeatures(num_features), 31, {}),
                             learner.Grow(grad, hess, AllFeatures(num_features), 31, bag),
                             learner.GrowMultiOutput(data.grad, data.hess, 3, AllFeatures(num_features), 31, bag)};
  };
  std::vector<Tree> reference;
  {
    ScopedNumThreads one(1);
    reference = grow_all();
  }
  ASSERT_EQ(reference[0].split_feature[0], 0);
  for (const int32_t threads : {2, 3, 8}) {
    ScopedNumThreads scope(threads);
    const std::vector<Tree> trees = grow_all();
    for (size_t t = 0; t < trees.size(); ++t) {
      SCOPED_TRACE("threads " + std::to_string(threads) + ", tree " + std::to_string(t));
      ExpectSameTree(trees[t], reference[t]);
      ASSERT_EQ(trees[t].split_gain.size(), reference[t].split_gain.size());
      EXPECT_EQ(0, std::memcmp(trees[t].split_gain.data(), reference[t].split_gain.data(),
                               reference[t].split_gain.size() * sizeof(double)));
    }
  }
}

// All-zero gradients make every raw gain zero: one leaf unless a negative
// min_gain_to_split lifts every gain above zero.
TEST(TreeLearner, ZeroGradientsSplitOnlyUnderANegativeMinimumGain) {
  RandomData data = MakeRandomData(500, {9, 4, 12}, 1, 0.1, 41);
  std::fill(data.grad.begin(), data.grad.end(), 0.0);
  data.grad[7] = -0.0;
  for (const double min_gain : {0.0, 0.5, -1.0}) {
    Config config;
    config.min_data_in_leaf = 20;
    config.min_gain_to_split = min_gain;
    const TreeLearner learner(config, data.bins, data.num_data, 3);
    const Tree tree = learner.Grow(data.grad, data.hess, AllFeatures(3), 8, {});
    if (min_gain >= 0) {
      EXPECT_EQ(tree.num_leaves, 1) << "min_gain_to_split " << min_gain;
    } else {
      EXPECT_EQ(tree.num_leaves, 8) << "min_gain_to_split " << min_gain;
    }
  }
}

}  // namespace
}  // namespace quorvel
