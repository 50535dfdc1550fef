/*
 * Tests multi-output tree growth in TreeLearner. With one output, GrowMultiOutput must grow the
 * same tree as Grow, and its root split must match a brute-force search. The minimum-Hessian check
 * and the direction for missing values must both use totals summed over the outputs. The sweep
 * tests call SweepFeatureMO directly with hand-built histograms. Each histogram is laid out bin by
 * bin, with K values per bin and bin 0 holding the missing entries, so each expected gain, count
 * and child sum can be traced by hand.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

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
using tree_test::MakeRandomData;
using tree_test::RandomData;

TEST(TreeLearnerMO, OneOutputGrowsTheSameTreeAsGrow) {
  // Each case sets a missing rate, L1 penalty, minimum leaf size and depth limit (-1 for none),
  // and chooses whether rows are bagged.
  struct Case {
    const char* what;
    double missing_rate;
    double lambda_l1;
    int min_data;
    int max_depth;
    bool bag;
  };
  const std::vector<Case> cases = {
      {"plain", 0.0, 0.0, 20, -1, false},
      {"missing rows and L1", 0.2, 0.3, 10, -1, false},
      {"bagged, depth 4", 0.1, 0.0, 5, 4, true},
  };
  for (const Case& c : cases) {
    // With one output, grad and hess hold one value per row, so both growers read identical input.
    const RandomData data = MakeRandomData(3000, {40, 3, 255, 8}, 1, c.missing_rate, 77);
    Config config;
    config.lambda_l1 = c.lambda_l1;
    config.min_data_in_leaf = c.min_data;
    config.max_depth = c.max_depth;
    std::vector<bool> bag;
    if (c.bag) {
      // The bag drops every row with r % 5 == 2, one row in five (rows 2, 7, 12, and so on).
      for (int32_t r = 0; r < data.num_data; ++r) bag.push_back(r % 5 != 2);
    }
    const TreeLearner learner(config, data.bins, data.num_data, 4);
    const Tree single = learner.Grow(data.grad, data.hess, AllFeatures(4), 31, bag);
    // Passing K = 1 with the same features, leaf limit 31 and bag must give exactly the splits
    // that Grow chose.
    const Tree multi = learner.GrowMultiOutput(data.grad, data.hess, 1, AllFeatures(4), 31, bag);
    // Requiring more than 8 leaves makes the comparison cover a deep tree rather than a trivial
    // one.
    EXPECT_GT(single.num_leaves, 8) << c.what;
    SCOPED_TRACE(c.what);
    ExpectSameTree(single, multi);
  }
}

TEST(TreeLearnerMO, RootSplitMatchesExhaustiveSearch) {
  // The 12 trials alternate between missing rates 0 and 0.3. They raise min_data_in_leaf from 1 to
  // 12 and use L1 0.2 on every third trial.
  for (uint64_t trial = 0; trial < 12; ++trial) {
    const RandomData data = MakeRandomData(150, {4, 9, 2, 13}, 3, trial % 2 == 0 ? 0.0 : 0.3,
                                           500 + trial);
    Config config;
    config.min_data_in_leaf = 1 + static_cast<int>(trial);
    config.lambda_l1 = trial % 3 == 0 ? 0.2 : 0.0;
    const TreeLearner learner(config, data.bins, data.num_data, 4);
    // A leaf limit of 2 stops after the root split, so only the root decision is compared with the
    // exhaustive search over all rows.
    const Tree tree = learner.GrowMultiOutput(data.grad, data.hess, 3, AllFeatures(4), 2, {});
    const SplitCandidate expected = BruteForceRootSplit(config, data, AllFeatures(4), AllRows(data.num_data));
    ExpectRootSplit(tree, expected, "trial " + std::to_string(trial));
  }
}

TEST(TreeLearnerMO, HessianLimitUsesTheTotalOverOutputs) {
  // Two outputs with Hessian 0.3 each; min_sum_hessian_in_leaf 1. A side of
  // two rows has total Hessian 1.2 (allowed) but 0.6 per output.
  const std::vector<std::vector<uint8_t>> bins = {{1, 1, 2, 2}, {1, 2, 2, 2}};
  const std::vector<double> grad = {-1, 1, -1, 1, 1, -1, 1, -1};
  const std::vector<double> hess(8, 0.3);
  Config config;
  config.min_data_in_leaf = 1;
  config.min_sum_hessian_in_leaf = 1.0;
  const TreeLearner learner(config, bins, 4, 2);

  // Rows hold K = 2 values each. Feature 0 puts rows 0 and 1, with gradients (-1, 1), apart from
  // rows 2 and 3, with (1, -1), at threshold bin 1.
  const Tree two_rows_each = learner.GrowMultiOutput(grad, hess, 2, {0}, 31, {});
  ASSERT_EQ(two_rows_each.num_leaves, 2);
  EXPECT_EQ(two_rows_each.threshold_bin[0], 1);
  // Feature 1 would leave a single row (total 0.6) on the left.
  EXPECT_EQ(learner.GrowMultiOutput(grad, hess, 2, {1}, 31, {}).num_leaves, 1);
  // Output 0 alone has 0.6 per side: below the limit.
  const std::vector<double> grad0 = {-1, -1, 1, 1};
  const std::vector<double> hess0(4, 0.3);
  EXPECT_EQ(learner.Grow(grad0, hess0, {0}, 31, {}).num_leaves, 1);

  // Each output's term uses its own sums: 4 * (2^2 / (0.6 + 1)) / 2 = 5.
  const std::vector<double> hist_grad = {0, 0, -2, 2, 2, -2};
  const std::vector<double> hist_hess = {0, 0, 0.6, 0.6, 0.6, 0.6};
  const std::vector<int64_t> hist_count = {0, 2, 2};
  const double sum_grad[2] = {0.0, 0.0};
  const double sum_hess[2] = {1.2, 1.2};
  // The arguments are leaf 0, feature 0, 3 bins, 2 outputs and 4 rows. Bin 0 is empty and the
  // parent score is 0, so the gain comes from the children's terms alone.
  const SplitCandidate split =
      learner.SweepFeatureMO(0, 0, hist_grad.data(), hist_hess.data(), hist_count.data(), 3, 2,
                             sum_grad, sum_hess, 4, 0.0);
  EXPECT_EQ(split.threshold, 1);
  EXPECT_NEAR(split.gain, 5.0, 1e-12);
  // The record's child sums are totals over the outputs.
  EXPECT_DOUBLE_EQ(split.left_sum_hess, 1.2);
  EXPECT_DOUBLE_EQ(split.right_sum_hess, 1.2);
  EXPECT_EQ(split.left_count, 2);
  EXPECT_EQ(split.right_count, 2);
}

TEST(TreeLearnerMO, MissingGoesToTheSmallerTotalHessian) {
  struct Case {
    const char* what;
    std::vector<double> bin2_hess;  // per output
    int32_t default_left;
  };
  // Missing entry: Hessians (1, 1); bin 1: (3, 0). The right side's present
  // Hessian is bin 2's.
  const std::vector<Case> cases = {
      // Right (1, 1) totals 2 < 3, though output 1 alone would send missing left.
      {"smaller total on the right", {1.0, 1.0}, 0},
      {"equal totals go left", {1.5, 1.5}, 1},
      {"smaller total on the left", {2.0, 2.0}, 1},
  };
  Config config;
  config.min_data_in_leaf = 1;
  const std::vector<std::vector<uint8_t>> no_columns;
  // The learner has no columns, rows or features; the sweep reads only the histograms passed to
  // it.
  const TreeLearner learner(config, no_columns, 0, 0);
  for (const Case& c : cases) {
    const std::vector<double> hist_grad = {1, 1, -4, 0, 2, 2};
    const std::vector<double> hist_hess = {1, 1, 3, 0, c.bin2_hess[0], c.bin2_hess[1]};
    const std::vector<int64_t> hist_count = {1, 3, 2};
    const double sum_grad[2] = {-1, 3};
    const double sum_hess[2] = {4 + c.bin2_hess[0], 1 + c.bin2_hess[1]};
    // The parent score is the sum of each output's LeafScore on its totals. Gains are measured
    // against this unsplit leaf.
    double parent = learner.LeafScore(sum_grad[0], sum_hess[0]) +
                    learner.LeafScore(sum_grad[1], sum_hess[1]);
    const SplitCandidate best =
        learner.SweepFeatureMO(5, 2, hist_grad.data(), hist_hess.data(), hist_count.data(), 3, 2,
                               sum_grad, sum_hess, 6, parent);
    // Feature 2 and leaf 5 come back unchanged from the sweep's arguments.
    EXPECT_EQ(best.feature, 2) << c.what;
    EXPECT_EQ(best.leaf, 5) << c.what;
    EXPECT_EQ(best.threshold, 1) << c.what;
    // Present left Hessian is 3 + 0 = 3. In case 1 the right side totals 1 + 1 = 2, so missing
    // goes right (0). In case 2 the sides tie 3 to 3, so missing goes left. In case 3 the right
    // totals 4, so missing goes left.
    EXPECT_EQ(best.default_left, c.default_left) << c.what;
    // Bin 1 holds 3 rows of total Hessian 3; the missing row (Hessian 2)
    // joins the side the rule picks.
    const bool missing_left = c.default_left == 1;
    EXPECT_EQ(best.left_count, missing_left ? 4 : 3) << c.what;
    EXPECT_EQ(best.right_count, missing_left ? 2 : 3) << c.what;
    EXPECT_DOUBLE_EQ(best.left_sum_hess, missing_left ? 5.0 : 3.0) << c.what;
    EXPECT_DOUBLE_EQ(best.right_sum_hess,
                     c.bin2_hess[0] + c.bin2_hess[1] + (missing_left ? 0.0 : 2.0))
        << c.what;
  }
}

TEST(TreeLearnerMO, DegenerateInputsGiveOneLeaf) {
  const RandomData data = MakeRandomData(50, {5, 5}, 3, 0.1, 9);
  Config strict;
  strict.min_data_in_leaf = 26;  // 50 rows < 2 * 26
  const TreeLearner strict_learner(strict, data.bins, 50, 2);
  // No split can leave 26 rows on both sides of 50.
  EXPECT_EQ(strict_learner.GrowMultiOutput(data.grad, data.hess, 3, {0, 1}, 31, {}).num_leaves, 1);
  Config config;
  config.min_data_in_leaf = 1;
  const TreeLearner learner(config, data.bins, 50, 2);
  // A leaf limit of 1 permits no split.
  EXPECT_EQ(learner.GrowMultiOutput(data.grad, data.hess, 3, {0, 1}, 1, {}).num_leaves, 1);
  // An empty feature list leaves nothing to split on.
  EXPECT_EQ(learner.GrowMultiOutput(data.grad, data.hess, 3, {}, 31, {}).num_leaves, 1);
  // The same data splits more than once under loose limits, so the single leaves above come from
  // the limits themselves.
  EXPECT_GT(learner.GrowMultiOutput(data.grad, data.hess, 3, {0, 1}, 31, {}).num_leaves, 2);
}

}  // namespace
}  // namespace quorvel
