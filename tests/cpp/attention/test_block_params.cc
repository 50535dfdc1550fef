/*
 * Checks BlockParams::Init sizes, offsets and zeroing across tiers and modes, that a second Init
 * with other counts clears every earlier value, and that UpdateRho and UpdateRhoA turn logits into
 * softmax head weights. Parameter arrays are flat, one block per token, found through key_offsets
 * and value_offsets.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "quorvel/attention/block_params.h"

namespace quorvel {
namespace {

// One Init case: dimensions, gate leaf count G, leaf count per token, mode and tier.
struct InitCase {
  const char* name;
  int32_t P, H, V, d, G;
  std::vector<int32_t> leaves;
  AttentionMode mode;
  int32_t tier;
};

class BlockParamsInitTest : public ::testing::TestWithParam<InitCase> {};

TEST_P(BlockParamsInitTest, SizesOffsetsAndZeros) {
  const InitCase& c = GetParam();
  BlockParams bp;
  bp.Init(c.P, c.H, c.V, c.d, c.mode, c.G, c.leaves, c.tier);
  // Queries are d wide in qk_leaf mode and P wide in score_tree mode.
  const int32_t dq = c.mode == AttentionMode::kQkLeaf ? c.d : c.P;
  EXPECT_EQ(bp.query_dim, dq);
  int64_t keys = 0, values = 0;
  // The offsets are prefix sums. For Tier2QK (leaves {3, 1, 7}, H = 2, d = 4, V = 1) the key
  // offsets run 0, 24, 32, 88 and the value offsets 0, 3, 4, 11.
  for (int32_t p = 0; p < c.P; ++p) {
    EXPECT_EQ(bp.key_offsets[p], keys);
    EXPECT_EQ(bp.value_offsets[p], values);
    keys += static_cast<int64_t>(c.H) * c.leaves[p] * c.d;
    values += static_cast<int64_t>(c.V) * c.leaves[p];
  }
  // Both offset arrays end with one extra entry holding the total size.
  EXPECT_EQ(bp.key_offsets.back(), keys);
  EXPECT_EQ(bp.value_offsets.back(), values);
  EXPECT_EQ(bp.leaf_values, std::vector<float>(values, 0.0f));
  EXPECT_EQ(bp.keys, std::vector<float>(keys, 0.0f));
  EXPECT_EQ(bp.gate_table, std::vector<float>(static_cast<size_t>(c.G) * c.H * dq, 0.0f));
  EXPECT_EQ(bp.readout_bias, std::vector<std::vector<float>>(c.H, std::vector<float>(c.P, 0.0f)));
  // Self-attention arrays exist only from tier 2 on, sized like the keys, with an H x P x P bias.
  if (c.tier >= 2) {
    EXPECT_EQ(bp.sa_queries, std::vector<float>(keys, 0.0f));
    EXPECT_EQ(bp.sa_keys, std::vector<float>(keys, 0.0f));
    ASSERT_EQ(bp.sa_bias.size(), static_cast<size_t>(c.H));
    EXPECT_EQ(bp.sa_bias[0], std::vector<std::vector<float>>(c.P, std::vector<float>(c.P, 0.0f)));
  } else {
    EXPECT_TRUE(bp.sa_queries.empty());
    EXPECT_TRUE(bp.sa_keys.empty());
    EXPECT_TRUE(bp.sa_bias.empty());
  }
  // Head weights start uniform at 1/H, with zero logits.
  EXPECT_EQ(bp.rho, std::vector<float>(c.H, 1.0f / c.H));
  EXPECT_EQ(bp.rho_a, std::vector<float>(c.H, 1.0f / c.H));
  EXPECT_EQ(bp.rho_logits, std::vector<float>(c.H, 0.0f));
  EXPECT_EQ(bp.rho_a_logits, std::vector<float>(c.H, 0.0f));
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, BlockParamsInitTest,
    ::testing::Values(InitCase{"Tier2QK", 3, 2, 1, 4, 5, {3, 1, 7}, AttentionMode::kQkLeaf, 2},  // one single-leaf token tree
                      InitCase{"Tier2ScoreTree", 4, 3, 2, 2, 6, {2, 2, 3, 5}, AttentionMode::kScoreTree, 2},
                      InitCase{"Tier1", 2, 2, 3, 8, 4, {4, 4}, AttentionMode::kQkLeaf, 1},
                      InitCase{"Tier0", 1, 1, 1, 4, 1, {31}, AttentionMode::kQkLeaf, 0}),
    [](const ::testing::TestParamInfo<InitCase>& info) { return std::string(info.param.name); });

// Init with new counts must resize and zero every array, leaving no value from the earlier shape.
TEST(BlockParamsTest, ReInitWithOtherLeafCountsKeepsNothing) {
  BlockParams bp;
  bp.Init(3, 2, 1, 4, AttentionMode::kQkLeaf, 5, {6, 6, 6}, 2);
  for (auto* v : {&bp.leaf_values, &bp.gate_table, &bp.keys, &bp.sa_queries, &bp.sa_keys, &bp.rho_logits}) {
    for (float& x : *v) x = 3.0f;
  }
  bp.readout_bias[1][2] = 3.0f;
  bp.sa_bias[1][2][0] = 3.0f;
  bp.rho = {0.25f, 0.75f};
  bp.Init(2, 2, 1, 4, AttentionMode::kQkLeaf, 2, {2, 9}, 2);
  for (auto* v : {&bp.leaf_values, &bp.gate_table, &bp.keys, &bp.sa_queries, &bp.sa_keys, &bp.rho_logits}) {
    for (float x : *v) EXPECT_EQ(x, 0.0f);
  }
  // The new leaf counts give 2 + 9 = 11 values; keys take H * 11 * d = 88.
  EXPECT_EQ(bp.leaf_values.size(), 11u);
  EXPECT_EQ(bp.keys.size(), static_cast<size_t>(2 * 11 * 4));
  EXPECT_EQ(bp.readout_bias, std::vector<std::vector<float>>(2, std::vector<float>(2, 0.0f)));
  EXPECT_EQ(bp.sa_bias, std::vector<std::vector<std::vector<float>>>(2, std::vector<std::vector<float>>(2, {0.0f, 0.0f})));
  EXPECT_EQ(bp.rho, std::vector<float>(2, 0.5f));
}

// Softmax of the logits, here normalised by the largest logit 2: z = e^-1 + e^-2.5 + 1.
TEST(BlockParamsTest, UpdateRhoIsSoftmaxOfLogits) {
  BlockParams bp;
  bp.Init(2, 3, 1, 2, AttentionMode::kQkLeaf, 1, {1, 1}, 2);
  bp.rho_logits = {1.0f, -0.5f, 2.0f};
  bp.rho_a_logits = {0.0f, 0.0f, 5.0f};
  bp.UpdateRho();
  bp.UpdateRhoA();
  const double z = std::exp(1.0 - 2.0) + std::exp(-2.5) + 1.0;
  EXPECT_NEAR(bp.rho[0], std::exp(-1.0) / z, 1e-7);
  EXPECT_NEAR(bp.rho[1], std::exp(-2.5) / z, 1e-7);
  EXPECT_NEAR(bp.rho[2], 1.0 / z, 1e-7);
  // Logits {0, 0, 5} give the third head 1 / (1 + 2e^-5).
  EXPECT_NEAR(bp.rho_a[2], 1.0 / (1.0 + 2.0 * std::exp(-5.0)), 1e-7);
  // The two equal logits must give bit-equal weights.
  EXPECT_NEAR(bp.rho_a[0], bp.rho_a[1], 0.0);
}

// With one head the softmax has a single entry, so rho stays exactly 1 for any logit.
TEST(BlockParamsTest, SingleHeadRhoStaysOne) {
  BlockParams bp;
  bp.Init(2, 1, 1, 2, AttentionMode::kQkLeaf, 1, {1, 1}, 1);
  EXPECT_EQ(bp.rho[0], 1.0f);
  bp.rho_logits[0] = -7.25f;
  bp.UpdateRho();
  EXPECT_EQ(bp.rho[0], 1.0f);
}

}  // namespace
}  // namespace quorvel
