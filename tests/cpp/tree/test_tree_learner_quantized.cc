/*
 * Tests GrowQuantized, which grows a tree from gradients and Hessians that QuantizeGradients has
 * turned into integer levels with a scale per output. The exact growers, Grow and GrowMultiOutput,
 * serve as the reference. When the inputs already lie on the quantization grid, both must agree on
 * every split, gain, leaf bound and per-row leaf index. With all-zero gradients, the quantized
 * grower must return a single leaf.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "quorvel/tree/quantized_gradients.h"
#include "quorvel/tree/tree_learner.h"
#include "tree/learner_fixture.h"

namespace quorvel {
namespace {

using tree_test::AllFeatures;
using tree_test::ExpectSameTree;
using tree_test::MakeRandomData;
using tree_test::RandomData;

// Gradients already on the quantization grid (steps of 0.5 up to 2,
// Hessians steps of 0.25 up to 1, at levels 4) round to themselves, so the
// quantized learner must grow exactly the exact learner's tree: same splits from the integer
// histograms, subtraction, scaling and sweep, for one and three outputs,
// with bagging, a category-set feature, monotone bounds and groups.
TEST(TreeLearnerQuantized, GridGradientsGrowTheExactTree) {
  // Each case sets the output count and chooses whether to use bagging, a category-set feature, or
  // monotone and group constraints.
  struct Case {
    const char* what;
    int K;
    bool bagged;
    bool categorical;
    bool constrained;
  };
  const std::vector<Case> cases = {
      {"single output", 1, false, false, false},
      {"single output, bagged, category set", 1, true, true, false},
      {"single output, monotone and groups", 1, false, false, true},
      {"three outputs, bagged, category set", 3, true, true, false},
  };
  // With the largest gradient at 2 and the largest Hessian at 1, four levels give grid steps of
  // 2/4 = 0.5 and 1/4 = 0.25.
  constexpr int32_t kLevels = 4;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RandomData data = MakeRandomData(3000, {30, 6, 120, 9}, c.K, 0.1, 41);
    for (size_t i = 0; i < data.grad.size(); ++i) {
      // Gradients are rounded to multiples of 0.5: g = 0.3 gives round(1.2) / 2 = 0.5. Hessians
      // are rounded to multiples of 0.25: h = 0.6 gives round(2.29) / 4 = 0.5.
      data.grad[i] = std::round(data.grad[i] * kLevels) / 2;
      data.hess[i] = std::round(data.hess[i] / 1.05 * kLevels) / 4;
    }
    // Row 0's outputs are set to -2 and 1, so each output reaches the grid maxima and gets the
    // scales asserted below.
    for (int k = 0; k < c.K; ++k) {
      data.grad[k] = -2.0;
      data.hess[k] = 1.0;
    }
    std::vector<bool> bag;
    if (c.bagged) {
      // The bag drops every row with r % 4 == 1.
      for (int32_t r = 0; r < data.num_data; ++r) bag.push_back(r % 4 != 1);
    }
    TreeConstraints constraints;
    if (c.constrained) {
      // Features 0 and 2 get opposite monotone signs, and the features form groups {0, 1} and {2,
      // 3}.
      constraints.monotone = {1, 0, -1, 0};
      constraints.group_of = {0, 0, 1, 1};
    }
    Config config;
    config.min_data_in_leaf = 10;
    // An empty vector means no categorical features. Otherwise only feature 1 is a category-set
    // feature.
    const std::vector<bool> categorical = c.categorical ? std::vector<bool>{false, true, false, false}
                                                        : std::vector<bool>{};
    const TreeLearner learner(config, data.bins, data.num_data, 4, categorical, constraints);
    QuantizedGH quantized;
    QuantizeGradients(data.grad, data.hess, c.K, kLevels, QuantizeDraw{1, 1, 0, 0}, &quantized);
    ASSERT_EQ(quantized.grad_scale, std::vector<double>(c.K, 0.5));
    ASSERT_EQ(quantized.hess_scale, std::vector<double>(c.K, 0.25));
    // Per-row leaf indices start at -1, so a row that a grower leaves unassigned shows up as a
    // mismatch.
    std::vector<int16_t> exact_leaves(data.num_data, -1), quantized_leaves(data.num_data, -1);
    const Tree exact = c.K == 1 ? learner.Grow(data.grad, data.hess, AllFeatures(4), 31, bag, exact_leaves.data())
                                : learner.GrowMultiOutput(data.grad, data.hess, c.K, AllFeatures(4), 31, bag,
                                                          exact_leaves.data());
    // GrowQuantized takes no output count, so the same call serves both K = 1 and K = 3.
    const Tree grown = learner.GrowQuantized(quantized, AllFeatures(4), 31, bag, quantized_leaves.data());
    EXPECT_GT(exact.num_leaves, 10);
    ExpectSameTree(grown, exact);
    // Gains, and the leaf bounds set by the monotone constraints, must match exactly rather than
    // within a tolerance.
    EXPECT_EQ(grown.split_gain, exact.split_gain);
    EXPECT_EQ(grown.leaf_lower, exact.leaf_lower);
    EXPECT_EQ(grown.leaf_upper, exact.leaf_upper);
    EXPECT_EQ(quantized_leaves, exact_leaves);
  }
}

// All-zero gradients quantize to zeros and give one leaf, as Grow does.
TEST(TreeLearnerQuantized, ZeroGradientsGiveOneLeaf) {
  RandomData data = MakeRandomData(500, {30, 6}, 1, 0.1, 3);
  std::fill(data.grad.begin(), data.grad.end(), 0.0);
  Config config;
  const TreeLearner learner(config, data.bins, data.num_data, 2);
  QuantizedGH quantized;
  // The quantizer runs with 16 levels and a default-constructed draw; only the gradients are zero,
  // while the Hessians keep their random values.
  QuantizeGradients(data.grad, data.hess, 1, 16, QuantizeDraw{}, &quantized);
  std::vector<int16_t> leaves(data.num_data, -1);
  EXPECT_EQ(learner.GrowQuantized(quantized, AllFeatures(2), 31, {}, leaves.data()).num_leaves, 1);
  // Every row must land in leaf 0, the root.
  EXPECT_EQ(leaves, std::vector<int16_t>(data.num_data, 0));
}

}  // namespace
}  // namespace quorvel
