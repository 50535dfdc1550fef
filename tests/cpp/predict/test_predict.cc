/*
 * Compares ApplyBlock, with and without a lookup table, against a double-precision one-row model
 * within a tolerance. The comparison also requires the table path to match direct dot products bit
 * for bit when d = 4. ReferenceOutput returns the block's output before the learning rate and
 * optionally its readout weights. The remaining tests pin down hand-worked cases: uniform
 * attention giving the mean of the token values, self-only masks keeping each token's value, and
 * the sizes, padding and conditions of the tables BuildBlockLUT fills.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "model/block_fixture.h"
#include "quorvel/model/attentive_block.h"
#include "quorvel/predict/block_evaluator.h"
#include "quorvel/predict/block_lut.h"

namespace quorvel {
namespace {

using testing_model::BlockShape;

// Random parameters; trees are not needed because the evaluator takes leaves directly.
AttentiveBlock MakeBlock(const BlockShape& shape, uint32_t seed) {
  // The same seed always yields the same block.
  std::mt19937 rng(seed);
  return testing_model::RandomBlock(shape, rng);
}

// Plain double-precision block model for one row: the output added to the
// scores (before the learning rate) and the readout weights.
std::vector<double> ReferenceOutput(const AttentiveBlock& b, const std::vector<int16_t>& leaf, int g,
                                    double eta, std::vector<double>* weights) {
  const int P = b.num_tokens, H = b.num_heads, V = b.num_outputs, d = b.d_attn;
  std::vector<int> vo(P + 1, 0), ko(P + 1, 0);
  for (int p = 0; p < P; ++p) {
    vo[p + 1] = vo[p] + V * b.token_leaves[p];
    ko[p + 1] = ko[p] + H * b.token_leaves[p] * d;
  }
  auto softmax = [](std::vector<double> s) {
    double mx = s[0];
    for (double x : s) mx = std::max(mx, x);
    double z = 0;
    for (double& x : s) z += (x = std::exp(x - mx));
    for (double& x : s) x /= z;
    return s;
  };
  auto dot = [d](const float* a, const float* c) {
    double acc = 0;
    // Products in double leave the float evaluator a few low bits off, hence the tolerance in the
    // test.
    for (int i = 0; i < d; ++i) acc += static_cast<double>(a[i]) * c[i];
    return acc;
  };
  const double scale = 1.0 / std::sqrt(static_cast<double>(d));
  std::vector<double> w(P, 0.0);
  for (int h = 0; h < H; ++h) {
    std::vector<double> s(P);
    for (int p = 0; p < P; ++p) {
      const double bias = b.readout_bias[h * P + p];
      s[p] = b.attention_mode == "score_tree"
                 ? b.gate_table[(g * H + h) * P + p] + bias
                 : dot(&b.gate_table[(g * H + h) * d], &b.keys[ko[p] + (leaf[p] * H + h) * d]) * scale + bias;
    }
    const std::vector<double> alpha = softmax(s);
    for (int p = 0; p < P; ++p) w[p] += b.rho[h] * alpha[p];
  }
  auto value = [&](int p, int k) { return static_cast<double>(b.leaf_values[vo[p] + leaf[p] * V + k]); };
  std::vector<double> mixed(P * V);
  for (int p = 0; p < P; ++p)
    for (int k = 0; k < V; ++k) mixed[p * V + k] = value(p, k);
  if (b.tier > 1 && !b.sa_queries.empty()) {
    for (int j = 0; j < P; ++j)
      for (int k = 0; k < V; ++k) mixed[j * V + k] *= 1.0 - eta;
    for (int h = 0; h < H; ++h) {
      for (int j = 0; j < P; ++j) {
        const uint32_t mask = b.attn_masks.empty() ? ~0u : static_cast<uint32_t>(b.attn_masks[j]);
        std::vector<double> s(P);
        for (int m = 0; m < P; ++m) {
          // Masked key tokens get -1e30, so their softmax weight underflows to 0.
          s[m] = ((mask >> m) & 1u) == 0
                     ? -1e30
                     : dot(&b.sa_queries[ko[j] + (leaf[j] * H + h) * d], &b.sa_keys[ko[m] + (leaf[m] * H + h) * d]) *
                               scale +
                           b.sa_bias[(h * P + j) * P + m];
        }
        const std::vector<double> beta = softmax(s);
        for (int m = 0; m < P; ++m)
          for (int k = 0; k < V; ++k) mixed[j * V + k] += eta * b.rho_a[h] * beta[m] * value(m, k);
      }
    }
  }
  std::vector<double> out(V, 0.0);
  for (int p = 0; p < P; ++p)
    for (int k = 0; k < V; ++k) out[k] += w[p] * mixed[p * V + k];
  if (weights != nullptr) *weights = w;
  return out;
}

struct EvalCase {
  const char* name;
  BlockShape shape;
  bool feature_local_masks;
};

class ApplyBlockTest : public ::testing::TestWithParam<EvalCase> {};

TEST_P(ApplyBlockTest, MatchesReferenceWithAndWithoutTables) {
  const EvalCase& c = GetParam();
  AttentiveBlock block = MakeBlock(c.shape, 7);
  if (c.feature_local_masks) {
    // token 0 attends only to itself, the others to tokens 0 and 1 plus themselves
    for (int32_t j = 0; j < c.shape.num_tokens; ++j) block.attn_masks.push_back(j == 0 ? 1 : (1 << j) | 3);
  }
  const double lr = 0.3, eta = 0.5;
  BlockLUT lut;
  // The self-attention table is requested every time but only built from tier 2 on.
  BuildBlockLUT(block, &lut, true);
  EXPECT_EQ(lut.self_attn_table.empty(), c.shape.tier < 2);

  std::mt19937 rng(11);
  for (int trial = 0; trial < 50; ++trial) {
    std::vector<int16_t> leaf(c.shape.num_tokens);
    for (int32_t p = 0; p < c.shape.num_tokens; ++p) leaf[p] = static_cast<int16_t>(rng() % c.shape.token_leaves[p]);
    const auto gate = static_cast<int16_t>(rng() % c.shape.gate_leaves);
    std::vector<double> w_ref;
    const std::vector<double> ref = ReferenceOutput(block, leaf, gate, eta, &w_ref);

    // Scores start at 1.0, so the expected result is 1 + lr * ref.
    std::vector<double> direct(c.shape.num_outputs, 1.0), looked_up(c.shape.num_outputs, 1.0);
    std::vector<float> contrib(c.shape.num_tokens, 0.0f);
    // Only the direct call collects readout weights; the table call passes null.
    ApplyBlock(block, leaf.data(), gate, direct.data(), contrib.data(), nullptr, lr, eta);
    ApplyBlock(block, leaf.data(), gate, looked_up.data(), nullptr, &lut, lr, eta);
    for (int32_t k = 0; k < c.shape.num_outputs; ++k) {
      // 1e-5 absorbs the float-versus-double rounding gap.
      EXPECT_NEAR(direct[k], 1.0 + lr * ref[k], 1e-5) << "output " << k;
      // d = 4: both score scales are exactly 0.5, so lookup and dot products agree bit for bit
      EXPECT_EQ(direct[k], looked_up[k]) << "output " << k;
    }
    for (int32_t p = 0; p < c.shape.num_tokens; ++p) EXPECT_NEAR(contrib[p], w_ref[p], 1e-6);
  }
}

// Shape fields in order: tokens, heads, outputs, d, gate leaves, tier, mode, leaves per token;
// every case uses d = 4.
INSTANTIATE_TEST_SUITE_P(
    Shapes, ApplyBlockTest,
    ::testing::Values(
        // one tree, one head: plain boosting
        EvalCase{"Tier0", {1, 1, 1, 4, 1, 0, "qk_leaf", {5}}, false},
        EvalCase{"Tier1", {4, 2, 1, 4, 3, 1, "qk_leaf", {3, 1, 4, 2}}, false},
        EvalCase{"Tier1ScoreTree", {3, 3, 1, 4, 2, 1, "score_tree", {2, 3, 2}}, false},
        EvalCase{"Tier2MultiOutput", {4, 2, 3, 4, 3, 2, "qk_leaf", {3, 2, 4, 1}}, false},
        EvalCase{"Tier2Masked", {4, 4, 2, 4, 2, 2, "qk_leaf", {2, 3, 2, 2}}, true},
        EvalCase{"Tier2MaxTokens", {16, 4, 1, 4, 2, 2, "qk_leaf", std::vector<int32_t>(16, 3)}, false}),
    [](const ::testing::TestParamInfo<EvalCase>& info) { return std::string(info.param.name); });

// Zero scores give each of the two heads a uniform 1/4 over tokens, and with empty self-attention
// arrays nothing mixes even at tier 2, so with lr = 1 the scores gain the plain mean of the four
// tokens' leaf values.
TEST(ApplyBlock, NeutralAttentionAddsPlainMeanOfTokenValues) {
  // What a warm-up block stores: zero scores and no self-attention arrays.
  const BlockShape shape{4, 2, 2, 4, 3, 2, "qk_leaf", {2, 2, 3, 1}};
  AttentiveBlock block = MakeBlock(shape, 3);
  std::fill(block.gate_table.begin(), block.gate_table.end(), 0.0f);
  std::fill(block.keys.begin(), block.keys.end(), 0.0f);
  std::fill(block.readout_bias.begin(), block.readout_bias.end(), 0.0f);
  block.sa_queries.clear();
  block.sa_keys.clear();
  block.sa_bias.clear();
  block.rho = {0.5f, 0.5f, 0.0f, 0.0f};
  const std::vector<int16_t> leaf = {1, 0, 2, 0};
  std::vector<double> scores(2, 0.0);
  std::vector<float> contrib(4, 0.0f);
  ApplyBlock(block, leaf.data(), 2, scores.data(), contrib.data(), nullptr, 1.0, 0.5);
  // Value offsets for V = 2 and token_leaves {2, 2, 3, 1}: 0, 0+4, 4+4, 8+6.
  const int vo[4] = {0, 4, 8, 14};
  for (int k = 0; k < 2; ++k) {
    double mean = 0;
    for (int p = 0; p < 4; ++p) mean += block.leaf_values[vo[p] + leaf[p] * 2 + k] / 4.0;
    EXPECT_NEAR(scores[k], mean, 1e-6);
  }
  // 0.5 × 0.25 per head from two heads gives 0.25 per token.
  for (float c : contrib) EXPECT_FLOAT_EQ(c, 0.25f);
}

TEST(ApplyBlock, TokenAttendingOnlyToItselfKeepsItsValue) {
  const BlockShape shape{2, 1, 1, 4, 1, 2, "qk_leaf", {1, 1}};
  AttentiveBlock block = MakeBlock(shape, 5);
  block.attn_masks = {1, 2};  // each token sees only itself
  block.rho = {1.0f, 0, 0, 0};
  block.rho_a = {1.0f, 0, 0, 0};
  std::fill(block.readout_bias.begin(), block.readout_bias.end(), 0.0f);
  std::fill(block.gate_table.begin(), block.gate_table.end(), 0.0f);
  const std::vector<int16_t> leaf = {0, 0};
  double score = 0.0;
  ApplyBlock(block, leaf.data(), 0, &score, nullptr, nullptr, 1.0, 0.5);
  EXPECT_NEAR(score, 0.5 * (block.leaf_values[0] + block.leaf_values[1]), 1e-6);
}

// max_leaves is the largest token leaf count, 3 here. The table holds heads × tokens × gate leaves
// × 3 entries, each token's entries past its own leaf count are 0, and score_tree adds no
// self-attention table.
TEST(BuildBlockLUT, ScoreTreeEntriesIgnoreTokenLeavesAndPadWithZeros) {
  const BlockShape shape{3, 2, 1, 4, 2, 1, "score_tree", {1, 3, 2}};
  const AttentiveBlock block = MakeBlock(shape, 9);
  BlockLUT lut;
  BuildBlockLUT(block, &lut, true);
  ASSERT_EQ(lut.max_leaves, 3);
  ASSERT_EQ(lut.readout_table.size(), 2u * 3 * 2 * 3);
  EXPECT_TRUE(lut.self_attn_table.empty());
  for (int h = 0; h < 2; ++h)
    for (int p = 0; p < 3; ++p)
      for (int g = 0; g < 2; ++g) {
        const float* row = &lut.readout_table[((h * 3 + p) * 2 + g) * 3];
        const float expected = block.gate_table[(g * 2 + h) * 3 + p] + block.readout_bias[h * 3 + p];
        // Token 0 has one leaf, so only its first entry carries the score.
        for (int l = 0; l < 3; ++l) EXPECT_EQ(row[l], l < shape.token_leaves[p] ? expected : 0.0f);
      }
}

// The self-attention table has heads × tokens × tokens × leaves × leaves entries, here 1·2·2·2·2 =
// 16, and only when the third argument is true.
TEST(BuildBlockLUT, SelfAttentionTableOnlyWhenAskedAtTierTwo) {
  const BlockShape shape{2, 1, 1, 4, 1, 2, "qk_leaf", {2, 2}};
  const AttentiveBlock block = MakeBlock(shape, 1);
  BlockLUT lut;
  BuildBlockLUT(block, &lut, false);
  EXPECT_TRUE(lut.self_attn_table.empty());
  BuildBlockLUT(block, &lut, true);
  EXPECT_EQ(lut.self_attn_table.size(), 1u * 2 * 2 * 2 * 2);
}

}  // namespace
}  // namespace quorvel
