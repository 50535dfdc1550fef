/*
 * Checks that BlockEvaluator's one-row Apply, the free ApplyBlock and the batched ApplyRows
 * (vector and plain lanes) produce scores and readout weights bit-identical to a float
 * transcription of the block model. The checks run over several block shapes and three table
 * setups: no lookup table, a readout-only table, and a table with self-attention. ReferenceApply
 * computes each head's softmax over per-token readout scores and blends them into token weights
 * with rho. At tier above 1 it mixes token values through masked self-attention, then
 * fma-accumulates lr times weight times mixed value into the scores. MakeBlock feeds these tests
 * random blocks with fixed head weights and optional masks. A final test checks when the table
 * keeps per-gate readout weights.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "model/block_fixture.h"
#include "quorvel/model/attentive_block.h"
#include "quorvel/predict/block_evaluator.h"
#include "quorvel/predict/block_lut.h"

namespace quorvel {
namespace {

// The plain one-row evaluator, a straight transcription of the block model
// with one scalar dot product per score and no shared work. The evaluator
// must agree with it bit for bit.
float RefDot(const float* a, const float* b, int32_t d) {
  // Summing in float, in index order, fixes the rounding that the evaluator's results are compared
  // against bit for bit.
  float acc = 0.0f;
  for (int32_t c = 0; c < d; ++c) acc += a[c] * b[c];
  return acc;
}

void RefSoftmax(float* s, int32_t n) {
  // Subtracting the maximum keeps exp from overflowing, and the largest term becomes exp(0) = 1,
  // so z is at least 1 when the maximum is finite.
  float mx = s[0];
  for (int32_t i = 1; i < n; ++i)
    if (s[i] > mx) mx = s[i];
  float z = 0.0f;
  for (int32_t i = 0; i < n; ++i) {
    s[i] = std::exp(s[i] - mx);
    z += s[i];
  }
  // Multiplying by one reciprocal rounds differently from dividing each term, so this exact form
  // is part of what the bit comparison checks.
  const float inv = 1.0f / (z + 1e-15f);
  for (int32_t i = 0; i < n; ++i) s[i] *= inv;
}

// Adds lr times the sum over tokens of w[p] times that token's mixed value vector to scores, and
// adds w to contrib when it is non-null; leaf holds one leaf per token and g is the gate leaf.
void ReferenceApply(const AttentiveBlock& b, const int16_t* leaf, int16_t g, double* scores, float* contrib,
                    const BlockLUT* lut, double lr, double eta) {
  const int32_t P = b.num_tokens, H = b.num_heads, V = b.num_outputs, d = b.d_attn, G = b.gate_leaves;
  // The scale is taken in double and rounded to float; for d = 4 it is exactly 0.5, for d = 6 it
  // is rounded.
  const float cs = static_cast<float>(1.0 / std::sqrt(static_cast<double>(d)));
  // Prefix offsets into the flat per-token arrays: token p's keys start at ko[p] with H*d floats
  // per leaf, its values at vo[p] with V per leaf. E.g. token_leaves {3, 1}, H = 2, d = 4, V = 1
  // gives ko = {0, 24, 32} and vo = {0, 3, 4}.
  std::vector<int64_t> ko(P + 1, 0), vo(P + 1, 0);
  for (int32_t p = 0; p < P; ++p) {
    ko[p + 1] = ko[p] + static_cast<int64_t>(H) * b.token_leaves[p] * d;
    vo[p + 1] = vo[p] + static_cast<int64_t>(V) * b.token_leaves[p];
  }
  std::vector<float> v(P * V), mv(P * V);
  for (int32_t p = 0; p < P; ++p)
    for (int32_t k = 0; k < V; ++k) v[p * V + k] = b.leaf_values[vo[p] + leaf[p] * V + k];
  // L is the table's per-row leaf stride; with no table it stays 0 and is never used.
  const int32_t L = lut != nullptr ? lut->max_leaves : 0;
  std::vector<float> w(P, 0.0f);
  for (int32_t h = 0; h < H; ++h) {
    std::vector<float> a(P);
    for (int32_t p = 0; p < P; ++p) {
      const float bias = b.readout_bias[h * P + p];
      // A table entry wins; otherwise score_tree reads one gate-table score per token regardless
      // of its leaf, and any other mode scales the dot of the gate query and the leaf key, then
      // adds the bias with one fmaf.
      if (lut != nullptr && !lut->readout_table.empty())
        a[p] = lut->readout_table[((h * P + p) * G + g) * L + leaf[p]];
      else if (b.attention_mode == "score_tree")
        a[p] = b.gate_table[(g * H + h) * P + p] + bias;
      else
        a[p] = std::fmaf(RefDot(&b.gate_table[(g * H + h) * d], &b.keys[ko[p] + (leaf[p] * H + h) * d], d), cs, bias);
    }
    RefSoftmax(a.data(), P);
    // With MakeBlock's rho = 1/H per head, the weights over all tokens sum to about 1.
    for (int32_t p = 0; p < P; ++p) w[p] = std::fmaf(b.rho[h], a[p], w[p]);
  }
  // Weights are added to contrib, not stored, which the test checks by starting contrib at 0.5.
  if (contrib != nullptr)
    for (int32_t p = 0; p < P; ++p) contrib[p] += w[p];
  mv = v;
  // Without this branch the mixed values are just the gathered leaf values.
  if (b.tier > 1 && !b.sa_queries.empty()) {
    // Each token first keeps 1 - eta of its own value; heads then add the attended share.
    for (int32_t i = 0; i < P * V; ++i) mv[i] = v[i] * static_cast<float>(1.0 - eta);
    for (int32_t h = 0; h < H; ++h) {
      for (int32_t j = 0; j < P; ++j) {
        // Bit m of row j lets token j attend to token m; no masks means every bit set. E.g.
        // MakeBlock's mask for j = 2 is (1 << 2) | 3 = 7: tokens 0, 1 and 2.
        const uint32_t mask = b.attn_masks.empty() ? ~0u : static_cast<uint32_t>(b.attn_masks[j]);
        std::vector<float> beta(P);
        for (int32_t m = 0; m < P; ++m) {
          if (((mask >> m) & 1u) == 0)
            beta[m] = -1e30f;
          else if (lut != nullptr && !lut->self_attn_table.empty())
            beta[m] = lut->self_attn_table[(((h * P + j) * P + m) * L + leaf[j]) * L + leaf[m]];
          else
            beta[m] = std::fmaf(RefDot(&b.sa_queries[ko[j] + (leaf[j] * H + h) * d],
                                       &b.sa_keys[ko[m] + (leaf[m] * H + h) * d], d),
                                cs, b.sa_bias[(h * P + j) * P + m]);
        }
        RefSoftmax(beta.data(), P);
        // eta * rho_a[h] is rounded to float once per head before scaling each beta.
        const float head_scale = static_cast<float>(eta * static_cast<double>(b.rho_a[h]));
        for (int32_t m = 0; m < P; ++m)
          for (int32_t k = 0; k < V; ++k) mv[j * V + k] = std::fmaf(beta[m] * head_scale, v[m * V + k], mv[j * V + k]);
      }
    }
  }
  // The final accumulation is in double with one fma per output, lr*w first converted to double.
  for (int32_t p = 0; p < P; ++p)
    for (int32_t k = 0; k < V; ++k)
      scores[k] = std::fma(lr * static_cast<double>(w[p]), static_cast<double>(mv[p * V + k]), scores[k]);
}

// One test shape: P tokens, H heads, V outputs, width d, G gate leaves, tier and attention mode.
struct ExactCase {
  const char* name;
  int32_t P, H, V, d, G, tier;
  const char* mode;
  bool masks;    // feature-local style masks
  bool neutral;  // warm-up block: zero scores, no self-attention
};

AttentiveBlock MakeBlock(const ExactCase& c, std::mt19937* rng) {
  std::vector<int32_t> token_leaves;
  // Each token gets between 1 and 7 leaves.
  for (int32_t p = 0; p < c.P; ++p) token_leaves.push_back(1 + static_cast<int32_t>((*rng)() % 7));
  const testing_model::BlockShape shape{c.P, c.H, c.V, c.d, c.G, c.tier, c.mode, token_leaves, !c.neutral};
  AttentiveBlock b = testing_model::RandomBlock(shape, *rng, 2.0f);
  if (c.neutral) {
    // Zeroing the gate table, keys and readout bias makes every readout score 0, so each head's
    // softmax is uniform at 1/P.
    for (auto* v : {&b.gate_table, &b.keys, &b.readout_bias}) std::fill(v->begin(), v->end(), 0.0f);
  }
  // Large queries and keys make some softmax terms underflow to zero.
  for (auto* v : {&b.sa_queries, &b.sa_keys})
    for (float& x : *v) x *= 6.0f;
  // Head weights 1/H sum to 1 (H = 4 gives 0.25 each); rho_a rises 0.3, 0.4, 0.5, ...
  for (int32_t h = 0; h < c.H; ++h) {
    b.rho[h] = 1.0f / static_cast<float>(c.H);
    b.rho_a[h] = 0.3f + 0.1f * static_cast<float>(h);
  }
  if (c.masks)
    for (int32_t j = 0; j < c.P; ++j) b.attn_masks.push_back(j == 0 ? 1 : (1 << j) | 3);
  return b;
}

class BlockEvaluatorExact : public ::testing::TestWithParam<ExactCase> {};

TEST_P(BlockEvaluatorExact, MatchesPlainEvaluatorBitForBit) {
  const ExactCase& c = GetParam();
  // The fixed seed makes the block and, since the same generator goes on, every trial row
  // reproducible.
  std::mt19937 rng(5);
  const AttentiveBlock block = MakeBlock(c, &rng);
  BlockLUT plain, with_sa;
  // The third argument asks for the self-attention table as well as the readout table.
  BuildBlockLUT(block, &plain, false);
  BuildBlockLUT(block, &with_sa, true);
  const double lr = 0.1, eta = 0.4;
  // Covers all three score sources: direct dot products, readout table only, and both tables.
  const std::vector<const BlockLUT*> tables = {nullptr, &plain, &with_sa};
  for (const BlockLUT* lut : tables) {
    const BlockEvaluator evaluator(block, lut, lr, eta);
    // Not a multiple of the vector width: the last rows take the plain lanes.
    constexpr int kTrials = 203;
    // Batch arrays are token-major: (token p, trial) sits at p * kTrials + trial.
    std::vector<int16_t> leaves(static_cast<size_t>(kTrials) * c.P), gates;
    std::vector<double> all_want(static_cast<size_t>(kTrials) * c.V);
    std::vector<float> all_want_w(static_cast<size_t>(kTrials) * c.P);
    for (int trial = 0; trial < kTrials; ++trial) {
      std::vector<int16_t> leaf(c.P);
      for (int32_t p = 0; p < c.P; ++p) leaf[p] = static_cast<int16_t>(rng() % block.token_leaves[p]);
      const auto gate = static_cast<int16_t>(rng() % c.G);
      // Scores start at 0.25 and weights at 0.5 so the evaluators are seen to accumulate rather
      // than overwrite.
      std::vector<double> want(c.V, 0.25), got(c.V, 0.25), single(c.V, 0.25);
      std::vector<float> want_w(c.P, 0.5f), got_w(c.P, 0.5f);
      ReferenceApply(block, leaf.data(), gate, want.data(), want_w.data(), lut, lr, eta);
      evaluator.Apply(leaf.data(), gate, got.data(), got_w.data());
      ApplyBlock(block, leaf.data(), gate, single.data(), nullptr, lut, lr, eta);
      // memcmp compares raw bits, so any last-bit or signed-zero difference fails.
      ASSERT_EQ(0, std::memcmp(want.data(), got.data(), want.size() * sizeof(double))) << "trial " << trial;
      ASSERT_EQ(0, std::memcmp(want.data(), single.data(), want.size() * sizeof(double))) << "trial " << trial;
      ASSERT_EQ(0, std::memcmp(want_w.data(), got_w.data(), want_w.size() * sizeof(float))) << "trial " << trial;
      // Batches store rows token by token (output by output).
      for (int32_t p = 0; p < c.P; ++p) {
        leaves[static_cast<size_t>(p) * kTrials + trial] = leaf[p];
        all_want_w[static_cast<size_t>(p) * kTrials + trial] = want_w[p];
      }
      for (int32_t k = 0; k < c.V; ++k) all_want[static_cast<size_t>(k) * kTrials + trial] = want[k];
      gates.push_back(gate);
    }
    // All trials as one batch, in vector lanes where the machine has them,
    // and in plain lanes.
    for (const bool vector_lanes : {true, false}) {
      std::vector<double> rows_got(static_cast<size_t>(kTrials) * c.V, 0.25);
      std::vector<float> rows_w(static_cast<size_t>(kTrials) * c.P, 0.5f);
      // kTrials is both the row count and every array's row stride, matching the token-major
      // layout built above.
      evaluator.ApplyRows(kTrials, leaves.data(), kTrials, gates.data(), rows_got.data(), kTrials, rows_w.data(),
                          kTrials, vector_lanes);
      EXPECT_EQ(0, std::memcmp(all_want.data(), rows_got.data(), rows_got.size() * sizeof(double))) << vector_lanes;
      EXPECT_EQ(0, std::memcmp(all_want_w.data(), rows_w.data(), rows_w.size() * sizeof(float))) << vector_lanes;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, BlockEvaluatorExact,
    ::testing::Values(ExactCase{"Tier0", 1, 1, 1, 4, 1, 0, "qk_leaf", false, false},
                      ExactCase{"OneTokenManyGates", 1, 2, 2, 3, 4, 1, "qk_leaf", false, false},
                      ExactCase{"Tier1", 8, 2, 1, 4, 5, 1, "qk_leaf", false, false},
                      ExactCase{"Tier1ScoreTree", 5, 3, 2, 4, 3, 1, "score_tree", false, false},
                      ExactCase{"Tier1Neutral", 6, 2, 1, 4, 4, 1, "qk_leaf", false, true},
                      ExactCase{"Tier2Neutral", 6, 2, 3, 4, 4, 2, "qk_leaf", true, true},
                      ExactCase{"Tier2", 8, 2, 1, 4, 5, 2, "qk_leaf", false, false},
                      // d = 6: the table scale and the row scale differ in the last bit
                      ExactCase{"Tier2OddWidth", 7, 3, 2, 6, 3, 2, "qk_leaf", false, false},
                      ExactCase{"Tier2Masked", 8, 4, 2, 8, 2, 2, "qk_leaf", true, false},
                      ExactCase{"Tier2MaxTokens", 16, 4, 1, 5, 2, 2, "qk_leaf", false, false}),
    [](const ::testing::TestParamInfo<ExactCase>& info) { return std::string(info.param.name); });

// A warm-up block's readout scores are all zero, so weights depend only on the gate and fit a
// per-gate table; trained keys make them depend on token leaves and the table stays empty.
TEST(ReadoutWeightsByGate, SharedOnlyWhenScoresIgnoreTokenLeaves) {
  std::mt19937 rng(9);
  const AttentiveBlock warm = MakeBlock({"", 4, 2, 1, 4, 3, 1, "qk_leaf", false, true}, &rng);
  const AttentiveBlock trained = MakeBlock({"", 4, 2, 1, 4, 3, 1, "qk_leaf", false, false}, &rng);
  BlockLUT lut;
  BuildBlockLUT(warm, &lut, false);
  // One weight per gate leaf and token: 3 × 4.
  ASSERT_EQ(lut.gate_weights.size(), 3u * 4u);
  // Zero scores: uniform attention, the head weights summed.
  for (float w : lut.gate_weights) EXPECT_FLOAT_EQ(w, 0.25f);
  BuildBlockLUT(trained, &lut, false);
  EXPECT_TRUE(lut.gate_weights.empty());
}

}  // namespace
}  // namespace quorvel
