/*
 * Tests the multi-output growth path of TreeLearner. Whole trees are checked against Grow with one
 * output, and root splits against the fixture's exhaustive search. Hand-built histograms pin down
 * the Hessian limit and the missing-value direction through SweepFeatureMO, and a last test
 * demands bit-exact histograms from BuildRootAndSearchMO. Gradients and Hessians are row-major
 * with K values per row (entry r * K + k), and histograms hold K values per bin entry.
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
using tree_test::BruteForceRootSplit;
using tree_test::ExpectSameTree;
using tree_test::MakeRandomData;
using tree_test::RandomData;

// With one output the multi-output path must reproduce Grow exactly, across missing rows, L1,
// depth limits and bagging.
TEST(TreeLearnerMO, OneOutputGrowsTheSameTreeAsGrow) {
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
    const RandomData data = MakeRandomData(3000, {40, 3, 255, 8}, 1, c.missing_rate, 77);
    Config config;
    config.lambda_l1 = c.lambda_l1;
    config.min_data_in_leaf = c.min_data;
    config.max_depth = c.max_depth;
    std::vector<bool> bag;
    if (c.bag) {
      // Leaves out one row in five (rows 2, 7, 12, ...), and the same mask goes to both growers.
      for (int32_t r = 0; r < data.num_data; ++r) bag.push_back(r % 5 != 2);
    }
    const TreeLearner learner(config, data.bins, data.num_data, 4);
    const Tree single = learner.Grow(data.grad, data.hess, AllFeatures(4), 31, bag);
    const Tree multi = learner.GrowMultiOutput(data.grad, data.hess, 1, AllFeatures(4), 31, bag);
    // Guards against a trivially equal pair of stumps, so the comparison really covers a grown
    // tree.
    EXPECT_GT(single.num_leaves, 8) << c.what;
    // Labels failures raised inside ExpectSameTree with the case name.
    SCOPED_TRACE(c.what);
    ExpectSameTree(single, multi);
  }
}

TEST(TreeLearnerMO, RootSplitMatchesExhaustiveSearch) {
  // Trials alternate missing rate 0 and 0.3, raise min_data_in_leaf from 1 to 12, and turn on L1
  // on trials 0, 3, 6 and 9, with 3 outputs each time.
  for (uint64_t trial = 0; trial < 12; ++trial) {
    const RandomData data = MakeRandomData(150, {4, 9, 2, 13}, 3, trial % 2 == 0 ? 0.0 : 0.3,
                                           500 + trial);
    Config config;
    config.min_data_in_leaf = 1 + static_cast<int>(trial);
    config.lambda_l1 = trial % 3 == 0 ? 0.2 : 0.0;
    const TreeLearner learner(config, data.bins, data.num_data, 4);
    // A leaf cap of 2 allows only the root split, which is what the brute force computes.
    const Tree tree = learner.GrowMultiOutput(data.grad, data.hess, 3, AllFeatures(4), 2, {});
    std::vector<int32_t> rows(data.num_data);
    for (int32_t r = 0; r < data.num_data; ++r) rows[r] = r;
    const SplitCandidate expected = BruteForceRootSplit(config, data, AllFeatures(4), rows);
    const std::string what = "trial " + std::to_string(trial);
    // A non-positive best gain must leave the root unsplit.
    if (expected.gain <= 0) {
      EXPECT_EQ(tree.num_leaves, 1) << what;
      continue;
    }
    // ASSERT rather than EXPECT so the split arrays are read at index 0 only when a split exists;
    // a failure ends the whole test.
    ASSERT_EQ(tree.num_leaves, 2) << what;
    EXPECT_EQ(tree.split_feature[0], expected.feature) << what;
    EXPECT_EQ(tree.threshold_bin[0], expected.threshold) << what;
    EXPECT_EQ(tree.default_left[0], expected.default_left) << what;
  }
}

TEST(TreeLearnerMO, HessianLimitUsesTheTotalOverOutputs) {
  // Two outputs with Hessian 0.3 each; min_sum_hessian_in_leaf 1. A side of
  // two rows has total Hessian 1.2 (allowed) but 0.6 per output.
  const std::vector<std::vector<uint8_t>> bins = {{1, 1, 2, 2}, {1, 2, 2, 2}};
  // Row-major pairs: rows 0 and 1 carry (-1, 1), rows 2 and 3 carry (1, -1), so the two outputs
  // pull in opposite directions.
  const std::vector<double> grad = {-1, 1, -1, 1, 1, -1, 1, -1};
  const std::vector<double> hess(8, 0.3);
  Config config;
  config.min_data_in_leaf = 1;
  config.min_sum_hessian_in_leaf = 1.0;
  const TreeLearner learner(config, bins, 4, 2);

  const Tree two_rows_each = learner.GrowMultiOutput(grad, hess, 2, {0}, 31, {});
  ASSERT_EQ(two_rows_each.num_leaves, 2);
  // Feature 0 bin 1 puts rows 0 and 1 left and rows 2 and 3 right, 1.2 total Hessian on each side.
  EXPECT_EQ(two_rows_each.threshold_bin[0], 1);
  // Feature 1 would leave a single row (total 0.6) on the left.
  EXPECT_EQ(learner.GrowMultiOutput(grad, hess, 2, {1}, 31, {}).num_leaves, 1);
  // Output 0 alone has 0.6 per side: below the limit.
  const std::vector<double> grad0 = {-1, -1, 1, 1};
  const std::vector<double> hess0(4, 0.3);
  // The same rows with a single output have only 0.6 per side, so no split passes the limit of 1.
  EXPECT_EQ(learner.Grow(grad0, hess0, {0}, 31, {}).num_leaves, 1);

  // Each output's term uses its own sums: 4 * (2^2 / (0.6 + 1)) / 2 = 5.
  const std::vector<double> hist_grad = {0, 0, -2, 2, 2, -2};
  // Three bins with two outputs each: bin 0 is empty, and bins 1 and 2 hold mirrored gradients.
  const std::vector<double> hist_hess = {0, 0, 0.6, 0.6, 0.6, 0.6};
  const std::vector<int64_t> hist_count = {0, 2, 2};
  const double sum_grad[2] = {0.0, 0.0};
  const double sum_hess[2] = {1.2, 1.2};
  const SplitCandidate split =
      learner.SweepFeatureMO(0, 0, hist_grad.data(), hist_hess.data(), hist_count.data(), 3, 2,
                             sum_grad, sum_hess, 4, 0.0, learner.MinHess());
  EXPECT_EQ(split.threshold, 1);
  EXPECT_NEAR(split.gain, 5.0, 1e-12);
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
  // No columns and no rows: SweepFeatureMO works here only from the histogram arrays passed to it.
  const TreeLearner learner(config, no_columns, 0, 0);
  for (const Case& c : cases) {
    const std::vector<double> hist_grad = {1, 1, -4, 0, 2, 2};
    // Entry 0 is the missing entry, bin 1 has Hessians (3, 0), and bin 2 varies per case.
    const std::vector<double> hist_hess = {1, 1, 3, 0, c.bin2_hess[0], c.bin2_hess[1]};
    const std::vector<int64_t> hist_count = {1, 3, 2};
    // Totals over the missing entry and both bins: -1 = 1 - 4 + 2 and 3 = 1 + 0 + 2; the Hessians
    // add up the same way.
    const double sum_grad[2] = {-1, 3};
    const double sum_hess[2] = {4 + c.bin2_hess[0], 1 + c.bin2_hess[1]};
    // The parent score is the sum of each output's own leaf score.
    double parent = learner.LeafScore(sum_grad[0], sum_hess[0]) +
                    learner.LeafScore(sum_grad[1], sum_hess[1]);
    const SplitCandidate best =
        learner.SweepFeatureMO(5, 2, hist_grad.data(), hist_hess.data(), hist_count.data(), 3, 2,
                               sum_grad, sum_hess, 6, parent, learner.MinHess());
    EXPECT_EQ(best.feature, 2) << c.what;
    EXPECT_EQ(best.leaf, 5) << c.what;
    EXPECT_EQ(best.threshold, 1) << c.what;
    EXPECT_EQ(best.default_left, c.default_left) << c.what;
  }
}

TEST(TreeLearnerMO, DegenerateInputsGiveOneLeaf) {
  const RandomData data = MakeRandomData(50, {5, 5}, 3, 0.1, 9);
  Config strict;
  // Neither side of any split can reach 26 rows, so the root stays whole.
  strict.min_data_in_leaf = 26;  // 50 rows < 2 * 26
  const TreeLearner strict_learner(strict, data.bins, 50, 2);
  EXPECT_EQ(strict_learner.GrowMultiOutput(data.grad, data.hess, 3, {0, 1}, 31, {}).num_leaves, 1);
  Config config;
  config.min_data_in_leaf = 1;
  const TreeLearner learner(config, data.bins, 50, 2);
  // A leaf cap of 1, and then an empty feature list, must each yield a single leaf.
  EXPECT_EQ(learner.GrowMultiOutput(data.grad, data.hess, 3, {0, 1}, 1, {}).num_leaves, 1);
  EXPECT_EQ(learner.GrowMultiOutput(data.grad, data.hess, 3, {}, 31, {}).num_leaves, 1);
  // Positive control: the same data with a cap of 31 does split.
  EXPECT_GT(learner.GrowMultiOutput(data.grad, data.hess, 3, {0, 1}, 31, {}).num_leaves, 2);
}

// Consecutive, dense and sparse row sets reach the histogram builder by
// different paths (in place, through the columns, through transposed
// blocks); every bin must get the plain row-order sums bit for bit. Step 23
// spans more than one transposed block; 5 features leave an odd one out of
// the pairs.
TEST(TreeLearnerMO, HistogramsAreExactForEveryRowSpacing) {
  constexpr int K = 2;
  const RandomData data = MakeRandomData(12000, {3, 255, 9, 40, 200}, K, 0.1, 13);
  Config config;
  const TreeLearner learner(config, data.bins, data.num_data, 5);
  const std::vector<int32_t> features = {0, 1, 2, 3, 4};
  // The last offset serves as the total count of bin entries over all five features.
  const std::vector<int32_t> offsets = learner.HistOffsets(features);
  const size_t entries = static_cast<size_t>(offsets.back());
  for (const int32_t step : {1, 2, 23}) {
    std::vector<int32_t> rows;
    std::vector<double> row_grad, row_hess;
    // Rows are gathered into compact arrays indexed by position i, not by row number r, which is
    // the layout BuildRootAndSearchMO receives.
    for (int32_t r = 0; r < data.num_data; r += step) {
      rows.push_back(r);
      for (int k = 0; k < K; ++k) {
        row_grad.push_back(data.grad[r * K + k]);
        row_hess.push_back(data.hess[r * K + k]);
      }
    }
    std::vector<double> expected_grad(entries * K, 0.0), expected_hess(entries * K, 0.0);
    std::vector<int64_t> expected_count(entries, 0);
    std::vector<double> sum_grad(K, 0.0), sum_hess(K, 0.0);
    for (size_t i = 0; i < rows.size(); ++i) {
      for (int k = 0; k < K; ++k) {
        sum_grad[k] += row_grad[i * K + k];
        sum_hess[k] += row_hess[i * K + k];
      }
      for (size_t p = 0; p < features.size(); ++p) {
        // Entry index is the feature's offset plus the row's bin in that feature.
        const size_t e = offsets[p] + data.bins[features[p]][rows[i]];
        ++expected_count[e];
        for (int k = 0; k < K; ++k) {
          expected_grad[e * K + k] += row_grad[i * K + k];
          expected_hess[e * K + k] += row_hess[i * K + k];
        }
      }
    }
    // A fill of 7 catches entries the builder skips and also any that it adds to instead of
    // overwriting.
    std::vector<double> hist_grad(entries * K, 7.0), hist_hess(entries * K, 7.0);
    std::vector<int64_t> hist_count(entries, 7);
    learner.BuildRootAndSearchMO(rows.data(), static_cast<int32_t>(rows.size()), sum_grad,
                                 sum_hess, features, offsets, K, row_grad.data(),
                                 row_hess.data(), hist_grad.data(), hist_hess.data(),
                                 hist_count.data());
    // Exact equality on doubles, so the builder must add values in the same row order as the
    // reference loop.
    EXPECT_EQ(hist_grad, expected_grad) << "step " << step;
    EXPECT_EQ(hist_hess, expected_hess) << "step " << step;
    EXPECT_EQ(hist_count, expected_count) << "step " << step;
  }
}

}  // namespace
}  // namespace quorvel
