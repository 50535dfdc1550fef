// What the block trainer grows its trees on: token gradients and Hessians
// reweighted by the previous readout attention, the gate gradients, and the
// near-identical heads test.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "quorvel/boosting/head_similarity.h"
#include "quorvel/boosting/tree_targets.h"

namespace quorvel {
namespace {

// Two rows, P = 4, weights of token 1 are 0.5 and 0.25; beta_uniform_mix 0.1.
// u_0 = 0.9 * 0.5 + 0.1 / 4 = 0.475, u_1 = 0.9 * 0.25 + 0.025 = 0.25.
struct TokenFixture {
  std::vector<float> readout_weight = {0.1f, 0.5f, 0.2f, 0.2f, 0.25f, 0.25f, 0.25f, 0.25f};
  std::vector<float> none;
  TokenWeighting Weighting(bool weighted) const {
    TokenWeighting w;
    w.num_tokens = 4;
    w.token = 1;
    w.beta_uniform_mix = 0.1;
    w.h_min = 0.01;
    w.readout_weight = weighted ? &readout_weight : &none;
    return w;
  }
};

TEST(BlockTrainerTokenTargets, SingleOutputWeightedAndUniform) {
  const TokenFixture fx;
  const std::vector<double> grad = {2.0, -4.0};
  const std::vector<double> hess = {3.0, 1.0};
  std::vector<double> tg, th;

  MakeTokenTargets(fx.Weighting(true), grad, hess, 2, tg, th);
  EXPECT_NEAR(tg[0], 0.475 * 2.0, 1e-15);
  EXPECT_NEAR(tg[1], 0.25 * -4.0, 1e-15);
  EXPECT_NEAR(th[0], 0.475 * 0.475 * 3.0 + 0.01, 1e-15);
  EXPECT_NEAR(th[1], 0.0625 * 1.0 + 0.01, 1e-15);

  // Without attention weights: g / P and (h + h_min) / P.
  MakeTokenTargets(fx.Weighting(false), grad, hess, 2, tg, th);
  EXPECT_DOUBLE_EQ(tg[0], 0.5);
  EXPECT_DOUBLE_EQ(tg[1], -1.0);
  EXPECT_DOUBLE_EQ(th[0], (3.0 + 0.01) / 4);
  EXPECT_DOUBLE_EQ(th[1], (1.0 + 0.01) / 4);
}

TEST(BlockTrainerTokenTargets, SeveralOutputsKeepHMinOutsideTheScaling) {
  const TokenFixture fx;
  // Two rows, three outputs each.
  const std::vector<double> grad = {2.0, 0.0, -1.0, 1.0, 3.0, -2.0};
  const std::vector<double> hess = {3.0, 1.0, 0.5, 2.0, 0.0, 1.0};
  std::vector<double> tg, th;

  MakeTokenTargetsMO(fx.Weighting(true), grad, hess, 2, 3, tg, th);
  ASSERT_EQ(tg.size(), 6u);
  const double u[2] = {0.475, 0.25};
  for (int i = 0; i < 2; ++i) {
    for (int k = 0; k < 3; ++k) {
      SCOPED_TRACE(3 * i + k);
      EXPECT_NEAR(tg[3 * i + k], u[i] * grad[3 * i + k], 1e-15);
      EXPECT_NEAR(th[3 * i + k], u[i] * u[i] * hess[3 * i + k] + 0.01, 1e-15);
    }
  }

  // Without attention weights h_min is added after dividing by P, unlike
  // the single output: 3 / 4 + 0.01, not (3 + 0.01) / 4.
  MakeTokenTargetsMO(fx.Weighting(false), grad, hess, 2, 3, tg, th);
  EXPECT_DOUBLE_EQ(tg[0], 0.5);
  EXPECT_DOUBLE_EQ(tg[4], 0.75);
  EXPECT_DOUBLE_EQ(th[0], 0.75 + 0.01);
  EXPECT_DOUBLE_EQ(th[4], 0.01);
}

struct GateCase {
  const char* name;
  std::vector<int16_t> leaf_index;  // token-major
  std::vector<int32_t> token_leaves;
  std::vector<double> grad, hess;
  int32_t num_rows, num_outputs;
  std::vector<double> expected;  // NaN where the gain itself is not finite
  bool vanishes = false;          // known zero without visiting the rows
};

class BlockTrainerGateGH : public ::testing::TestWithParam<GateCase> {};

TEST_P(BlockTrainerGateGH, IsSpreadOfTokenGains) {
  const GateCase& c = GetParam();
  bool vanishes = !c.vanishes;
  // The buffer starts wrong and too long: every entry must be written.
  std::vector<double> gate(c.expected.size() + 3, -7.0);
  GateGradients(c.leaf_index, c.token_leaves, c.grad, c.hess, c.num_rows, c.num_outputs, 1.0, &gate, &vanishes);
  EXPECT_EQ(vanishes, c.vanishes);
  ASSERT_EQ(gate.size(), c.expected.size());
  for (size_t i = 0; i < gate.size(); ++i) {
    if (std::isnan(c.expected[i])) {
      EXPECT_TRUE(std::isnan(gate[i])) << i;
    } else {
      EXPECT_NEAR(gate[i], c.expected[i], 1e-12) << i;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BlockTrainerGateGH,
    ::testing::Values(
        // Token 0 leaves {0,0,1,1}: Newton values 0 and -2/3; token 1 one
        // leaf: -2/5. Gains row 0: (0, -0.4); row 2: (-4/3, -0.8).
        GateCase{"one_output", {0, 0, 1, 1, 0, 0, 0, 0}, {2, 1},
                 {1, -1, 2, 0}, {1, 1, 1, 1}, 4, 1, {0.2, 0.2, 4.0 / 15, 0.0}},
        // V = 2. Token 0 puts each row in its own leaf: n = (-0.5, -1) and
        // (-1.5, 0.5); token 1 one leaf: (-4/3, -1/3). Gains row 0:
        // (-2.5, -2); row 1: (-5, -11/3).
        GateCase{"two_outputs", {0, 1, 0, 0}, {2, 1},
                 {1, 2, 3, -1}, {1, 1, 1, 1}, 2, 2, {0.25, 2.0 / 3}},
        // A single token never disagrees with itself.
        GateCase{"one_token", {0, 1, 1}, {2}, {1, -2, 3}, {1, 1, 1}, 3, 1, {0, 0, 0}, true},
        // A negative Hessian voids the bound from the gradients alone; the
        // leaves' own Newton values still show every gain finite.
        GateCase{"one_token_negative_hessian", {0, 1, 1}, {2}, {1, -2, 3}, {1, -1, 1}, 3, 1, {0, 0, 0}, true},
        // ... unless its gain overflows: row 0 alone in leaf 0 has
        // n = -1e300 / (1 + 1), gain g * n = -inf, and inf - inf is NaN.
        GateCase{"one_token_overflow", {0, 1, 1}, {2}, {1e300, -2, 3}, {1, 1, 1}, 3, 1,
                 {std::nan(""), 0, 0}},
        // A row without a leaf in token 0 gains 0 there and is left out of
        // its sums: token 0 leaf 0 holds row 0 only (n = -1/2), token 1 has
        // n = -4/3. Gains row 0: (-0.5, -4/3); row 1: (0, -4).
        GateCase{"missing_leaf", {0, -1, 0, 0}, {1, 1}, {1, 3}, {1, 1}, 2, 1,
                 {5.0 / 12, 2.0}}),
    [](const ::testing::TestParamInfo<GateCase>& info) { return info.param.name; });

// The near-identical heads test on hand-made mean attention matrices (P = 2).
struct HeadsCase {
  const char* name;
  int32_t num_heads;
  std::vector<double> head_stats;  // head-major, 4 entries per head
  int32_t first, second;
};

class BlockTrainerHeads : public ::testing::TestWithParam<HeadsCase> {};

TEST_P(BlockTrainerHeads, FindsFirstSimilarPair) {
  const HeadsCase& c = GetParam();
  const HeadPair pair = FindNearIdenticalHeads(c.head_stats, c.num_heads, 2);
  EXPECT_EQ(pair.first, c.first);
  EXPECT_EQ(pair.second, c.second);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BlockTrainerHeads,
    ::testing::Values(
        // Both heads attend to themselves: far from uniform and equal.
        HeadsCase{"identical", 2, {0.9, 0.1, 0.1, 0.9, 0.9, 0.1, 0.1, 0.9}, 0, 1},
        // Uniform attention has norm 0 after centring: never reported.
        HeadsCase{"uniform", 2, {0.5, 0.5, 0.5, 0.5, 0.5, 0.5, 0.5, 0.5}, -1, -1},
        // Opposite deviations from uniform: cosine -1.
        HeadsCase{"opposite", 2, {0.9, 0.1, 0.1, 0.9, 0.1, 0.9, 0.9, 0.1}, -1, -1},
        // Deviations of 0.004 have squared norm 6.4e-5 < 1e-4: too small to report.
        HeadsCase{"tiny", 2, {0.504, 0.496, 0.496, 0.504, 0.504, 0.496, 0.496, 0.504}, -1, -1},
        // Heads 1 and 2 alike, proportionally (0.3 vs 0.15 off uniform).
        HeadsCase{"later_pair", 3,
                  {0.1, 0.9, 0.9, 0.1, 0.8, 0.2, 0.2, 0.8, 0.65, 0.35, 0.35, 0.65}, 1, 2}),
    [](const ::testing::TestParamInfo<HeadsCase>& info) { return info.param.name; });

}  // namespace
}  // namespace quorvel
