/*
 * Checks the attention engine on small training blocks built by the shared fixture. Each test
 * fills a block's parameters, runs a forward pass with a chosen set of ForwardOpts flags (or the
 * frozen variant), and compares the work buffers with a double-precision reference model, with
 * central finite differences of that model or of a penalty, or bit for bit with a plain per-sample
 * formula. Parameters, lookup tables and work buffers are shared state inside a block, so a test
 * that edits a parameter calls RebuildTables before the next pass. Each edit is restored
 * afterwards. The SoftmaxRows test stands alone and compares the vectorised row softmax with a
 * scalar formula through memcmp.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "training_block_fixture.h"
#include "quorvel/simd/exp_float.h"
#include "quorvel/simd/softmax.h"
#include "quorvel/common/chunked_sum.h"

namespace quorvel {
namespace {

using testing_attention::BlockShape;
using testing_attention::TrainingBlock;
using testing_attention::ReferenceOutput;

// One forward case: a test name, a block shape, and the mask string copied into the config.
struct ForwardCase {
  const char* name;
  BlockShape shape;
  std::string attn_mask;
};

// Builds a shape through the fixture, then overrides the attention width with d and gives every
// token tree four leaves.
BlockShape ForwardShape(int32_t P, int32_t H, int32_t V, int32_t d, int32_t tier, const char* mode) {
  BlockShape s = testing_attention::Shape(40, P, H, V, tier, mode);
  s.d_attn = d;
  s.token_leaf_count = 4;
  return s;
}

// Parameterised over ForwardCase, so each instantiated case runs MatchesReferenceModel once.
class ForwardTest : public ::testing::TestWithParam<ForwardCase> {};

// The optimised pass (tables, float steps) against a plain double model; and
// value_weight against the model's derivative with respect to a leaf value.
TEST_P(ForwardTest, MatchesReferenceModel) {
  const ForwardCase& c = GetParam();
  Config config = TrainingBlock::DefaultConfig();
  config.attn_mask = c.attn_mask;
  TrainingBlock block(c.shape, config);
  // Mask words hold one bit per visible token. For P = 4 every word becomes 0b1111 & ~1 = 0b1110,
  // then word 0 becomes 0b0001. The shift needs fewer than 32 tokens.
  if (c.attn_mask != "full") {
    // Token 0 sees only itself; the others see all but token 0.
    block.plan.attn_masks.assign(c.shape.num_tokens, ((1u << c.shape.num_tokens) - 1u) & ~1u);
    block.plan.attn_masks[0] = 1u;
  }
  block.Randomize(7, 1.0f);
  block.RunAll();
  const int32_t P = c.shape.num_tokens, V = c.shape.num_outputs, H = c.shape.num_heads;
  for (int32_t i = 0; i < c.shape.num_samples; ++i) {
    const std::vector<double> f = ReferenceOutput(block, i, false);
    // Relative tolerance: an expected output of 3.0 allows an error of 2e-6 * 4 = 8e-6.
    for (int32_t k = 0; k < V; ++k) EXPECT_NEAR(block.work.output[i * V + k], f[k], 2e-6 * (1.0 + std::fabs(f[k])));
    for (int32_t hd = 0; hd < H; ++hd) {
      double sum = 0.0;
      // alpha is laid out [sample][head][token], so each head's P weights must sum to one.
      for (int32_t p = 0; p < P; ++p) sum += block.work.alpha[(i * H + hd) * P + p];
      EXPECT_NEAR(sum, 1.0, 1e-6);
    }
  }
  // Only the masked case checks beta; with full masks row 0 would not be one-hot.
  if (c.attn_mask != "full") {
    const std::vector<float> beta = block.Beta();
    for (int32_t i = 0; i < c.shape.num_samples; ++i)
      for (int32_t hd = 0; hd < H; ++hd) {
        // beta is laid out [sample][head][query token][key token]; this points at query token 0.
        const float* beta0 = &beta[((i * H + hd) * P + 0) * P];
        EXPECT_EQ(beta0[0], 1.0f);
        for (int32_t m = 1; m < P; ++m) EXPECT_EQ(beta0[m], 0.0f);
        // Token 1 cannot see token 0, so that entry must be exactly zero, not merely small.
        EXPECT_EQ(beta[((i * H + hd) * P + 1) * P + 0], 0.0f);
      }
  }
  // c[i][p] = df/dv for token p's leaf, by central differences of the reference.
  const float step = 1e-2f;
  // Each token uses a different sample, 3 + p, so the block needs more than P + 2 samples.
  for (int32_t p = 0; p < P; ++p) {
    const int32_t i = 3 + p;
    // Index of output 0 of the leaf that sample i reaches in token p's tree: the token's block
    // starts at value_offsets[p] and holds V values per leaf.
    const int64_t e = block.params.value_offsets[p] + block.Leaf(p, i) * V;
    const float v0 = block.params.leaf_values[e];
    block.params.leaf_values[e] = v0 + step;
    const double up = ReferenceOutput(block, i, false)[0];
    block.params.leaf_values[e] = v0 - step;
    const double down = ReferenceOutput(block, i, false)[0];
    // Restores the value so later tokens and the stored work stay consistent with the engine's
    // pass.
    block.params.leaf_values[e] = v0;
    // value_weight is laid out [sample][token]. Only output 0 is differenced, including in the
    // multi-output case.
    EXPECT_NEAR(block.work.value_weight[i * P + p], (up - down) / (2 * step), 1e-5) << "token " << p;
  }
}

// Arguments follow ForwardShape(P, H, V, d, tier, mode). The cases cover tiers 1 and 2, both
// modes, three outputs, a single token and the feature-local mask branch. The name lambda turns
// each case's name into the test suffix.
INSTANTIATE_TEST_SUITE_P(
    Blocks, ForwardTest,
    ::testing::Values(ForwardCase{"Tier1QK", ForwardShape(4, 2, 1, 3, 1, "qk_leaf"), "full"},
                      ForwardCase{"Tier2QK", ForwardShape(3, 2, 1, 4, 2, "qk_leaf"), "full"},
                      ForwardCase{"Tier2ScoreTree", ForwardShape(3, 3, 1, 2, 2, "score_tree"), "full"},
                      ForwardCase{"Tier2MultiOutput", ForwardShape(3, 2, 3, 2, 2, "qk_leaf"), "full"},
                      ForwardCase{"Tier2SingleToken", ForwardShape(1, 2, 1, 2, 2, "qk_leaf"), "full"},
                      ForwardCase{"Tier2FeatureLocalMasks", ForwardShape(4, 2, 1, 2, 2, "qk_leaf"), "feature_local"}),
    [](const ::testing::TestParamInfo<ForwardCase>& info) { return std::string(info.param.name); });

// The row softmax gives the bits of the plain single-precision formula row
// by row, with log weights, without them and in place, for row lengths that
// fill vector lanes or leave a rest, with tied maxima and masked scores.
TEST(SoftmaxRowsTest, SameBitsAsPlainFormula) {
  // Seven rows per length. Row 0 has a masked first key, row 1 a tie (when n > 2) and row 2 is
  // fully masked.
  for (int32_t n = 1; n <= 17; ++n) {
    const int32_t rows = 7;
    std::vector<float> scores(static_cast<size_t>(rows) * n);
    for (size_t e = 0; e < scores.size(); ++e) scores[e] = std::sin(1.7f * static_cast<float>(e)) * 30.0f;
    scores[0] = -1e30f;                                     // masked key
    // n > 2 keeps indices n + 1 and n + 2 inside row 1.
    if (n > 2) scores[n + 2] = scores[n + 1] = 25.0f;       // tied maximum
    // In an all-masked row the maximum is also -1e30, so every s - max is zero and the row comes
    // out uniform instead of dividing zero by zero.
    for (int32_t p = 0; p < n; ++p) scores[2 * n + p] = -1e30f;  // all masked
    std::vector<float> expected(scores.size()), expected_log(scores.size());
    for (int32_t r = 0; r < rows; ++r) {
      const float* s = scores.data() + r * n;
      float max_score = s[0];
      for (int32_t p = 1; p < n; ++p) max_score = s[p] > max_score ? s[p] : max_score;
      float z = 0.0f;
      // expected first holds the unnormalised exponentials, summed left to right into z. Bit
      // equality depends on this order.
      for (int32_t p = 0; p < n; ++p) z += expected[r * n + p] = ExpFloat(s[p] - max_score);
      // The reference multiplies by one reciprocal per row. Dividing each element would round
      // differently and fail the memcmp.
      const float inv = 1.0f / (z + 1e-15f);
      for (int32_t p = 0; p < n; ++p) {
        expected[r * n + p] *= inv;
        // The log form uses the same z + 1e-15 and no exponential, so it stays finite for masked
        // keys.
        expected_log[r * n + p] = s[p] - max_score - std::log(z + 1e-15f);
      }
    }
    std::vector<float> out(scores.size()), with_log(scores.size()), log_out(scores.size());
    SoftmaxRows(scores.data(), rows, n, out.data());
    // The overload with a second output also writes the log weights. Its first output must still
    // match the plain call.
    SoftmaxRows(scores.data(), rows, n, with_log.data(), log_out.data());
    std::vector<float> in_place = scores;
    // Input and output alias here, so the row maximum and z must be read before any entry is
    // overwritten.
    SoftmaxRows(in_place.data(), rows, n, in_place.data());
    for (size_t e = 0; e < out.size(); ++e) {
      // memcmp of four bytes compares bit patterns, so +0 and -0, or NaNs with different payloads,
      // count as different where == would not.
      EXPECT_EQ(std::memcmp(&out[e], &expected[e], 4), 0) << "n " << n << " element " << e;
      EXPECT_EQ(std::memcmp(&with_log[e], &expected[e], 4), 0) << "n " << n << " element " << e;
      EXPECT_EQ(std::memcmp(&in_place[e], &expected[e], 4), 0) << "n " << n << " element " << e;
      EXPECT_EQ(std::memcmp(&log_out[e], &expected_log[e], 4), 0) << "n " << n << " element " << e;
    }
  }
}

// A frozen pass (RunAll(true)) gives every token the weight 1/P, so each output is the average of
// the four token values. Here P = 4, H = 2, V = 2.
TEST(AttentionEngineTest, FrozenOutputIsPlainMeanOfTokenValues) {
  for (int32_t tier : {1, 2}) {
    TrainingBlock block(ForwardShape(4, 2, 2, 3, tier, "qk_leaf"));
    block.Randomize(3, 2.0f);
    block.RunAll(true);
    for (int32_t i = 0; i < block.shape.num_samples; ++i) {
      for (int32_t k = 0; k < 2; ++k) {
        double sum = 0.0;
        for (int32_t p = 0; p < 4; ++p)
          sum += block.params.leaf_values[block.params.value_offsets[p] + block.Leaf(p, i) * 2 + k];
        EXPECT_NEAR(block.work.output[i * 2 + k], sum / 4, 1e-6) << "tier " << tier;
      }
      // alpha of sample i starts at i * H * P = i * 8. 1/4 is exact in float, so equality holds.
      EXPECT_EQ(block.work.alpha[i * 8], 0.25f);
      // The log weight must be the float -log(4) exactly, not a value rounded from a double.
      EXPECT_EQ(block.work.log_alpha[i * 8], -std::log(4.0f));
      // value_weight of token 1 is checked against the same exact 0.25.
      EXPECT_EQ(block.work.value_weight[i * 4 + 1], 0.25f);
    }
  }
}

// With P = 1 every softmax has one entry, so alpha is 1 and its log is 0, whatever the scores.
TEST(AttentionEngineTest, SingleTokenAttendsOnlyToItself) {
  TrainingBlock block(ForwardShape(1, 3, 1, 2, 2, "qk_leaf"));
  block.Randomize(5, 1.0f);
  block.RunAll();
  float rho_sum = 0.0f;
  // Summed in head order, so the expected value rounds the same way as the engine's sum of rho
  // times an alpha of 1.
  for (float r : block.params.rho) rho_sum += r;
  const std::vector<float> beta = block.Beta();
  for (int32_t i = 0; i < block.shape.num_samples; ++i) {
    // With P = 1 and V = 1 the value index reduces to the leaf number itself.
    const float v = block.params.leaf_values[block.Leaf(0, i)];
    for (int32_t hd = 0; hd < 3; ++hd) {
      // With P = 1, alpha and beta both have H entries per sample, so index i * 3 + hd serves
      // both.
      EXPECT_EQ(block.work.alpha[i * 3 + hd], 1.0f);
      EXPECT_EQ(block.work.log_alpha[i * 3 + hd], 0.0f);
      EXPECT_EQ(beta[i * 3 + hd], 1.0f);
    }
    EXPECT_EQ(block.work.readout_weight[i], rho_sum);
    // mixed_values carries token 0's leaf value through the self-attention mix of a single token.
    EXPECT_NEAR(block.work.mixed_values[i], v, 1e-6 * (1 + std::fabs(v)));
  }
}

// InitParams fills leaf values with one Newton step from g and h, draws small random attention
// parameters, and draws the same values on every call.
TEST(AttentionEngineTest, InitParamsNewtonValuesAndRepeatableStart) {
  BlockShape shape = ForwardShape(3, 2, 2, 4, 2, "qk_leaf");
  shape.token_leaf_count = 5;
  TrainingBlock block(shape);
  // leaf_index is token-major, token p at p * N + i, so entry 3 is token 0, sample 3.
  block.work.leaf_index[3] = -1;  // sample 3 has no leaf in token tree 0
  // The lambda works on a copy, so the block's own params are left as the fixture built them.
  const BlockParams first = [&] {
    BlockParams bp = block.params;
    // Arguments are P = 3, H = 2, V = 2, d = 4, mode, gate leaves, token leaf counts and tier 2.
    bp.Init(3, 2, 2, 4, AttentionMode::kQkLeaf, shape.gate_leaves, bp.token_leaves, 2);
    block.engine->InitParams(bp, block.g, block.h, block.work);
    return bp;
  }();
  for (int32_t p = 0; p < 3; ++p) {
    for (int32_t l = 0; l < 5; ++l) {
      for (int32_t k = 0; k < 2; ++k) {
        double sg = 0.0, sh = 0.0;
        for (int32_t i = 0; i < shape.num_samples; ++i) {
          // Sample 3 has leaf -1 in token 0, so it matches no l and adds nothing there.
          if (block.Leaf(p, i) != l) continue;
          sg += block.g[i * 2 + k];
          sh += block.h[i * 2 + k];
        }
        // Per leaf and output the value is -sum g / (1 + sum h). A leaf no sample reaches gets -0
        // / 1.
        EXPECT_FLOAT_EQ(first.leaf_values[first.value_offsets[p] + l * 2 + k], -sg / (1.0 + sh));
      }
    }
  }
  // Every random draw lies in [-0.01, 0.01).
  for (const auto* v : {&first.gate_table, &first.keys, &first.sa_queries, &first.sa_keys}) {
    for (float x : *v) {
      EXPECT_GE(x, -0.01f);
      EXPECT_LT(x, 0.01f);
    }
  }
  // Two different entries, and a nonzero first one, show the queries were really drawn and not
  // left at zero.
  EXPECT_NE(first.sa_queries[0], first.sa_queries[1]);
  EXPECT_NE(first.sa_queries[0], 0.0f);

  BlockParams second;
  // A fresh BlockParams with the same shape must get identical draws, so the random stream
  // restarts on each InitParams call.
  second.Init(3, 2, 2, 4, AttentionMode::kQkLeaf, shape.gate_leaves, first.token_leaves, 2);
  block.engine->InitParams(second, block.g, block.h, block.work);
  EXPECT_EQ(second.gate_table, first.gate_table);
  EXPECT_EQ(second.keys, first.keys);
  EXPECT_EQ(second.sa_queries, first.sa_queries);
  EXPECT_EQ(second.sa_keys, first.sa_keys);

  // "score_tree": no readout draws, so the self-attention queries take the
  // stream's first draws, the ones the gate table gets in "qk_leaf" mode.
  BlockParams scores;
  scores.Init(3, 2, 2, 4, AttentionMode::kScoreTree, shape.gate_leaves, first.token_leaves, 2);
  block.engine->InitParams(scores, block.g, block.h, block.work);
  // In score_tree mode the gate table and keys stay all zero after InitParams.
  EXPECT_EQ(scores.gate_table, std::vector<float>(scores.gate_table.size(), 0.0f));
  EXPECT_EQ(scores.keys, std::vector<float>(scores.keys.size(), 0.0f));
  // Entries 0 and 5 match the gate table's draws at the same positions.
  EXPECT_EQ(scores.sa_queries[0], first.gate_table[0]);
  EXPECT_EQ(scores.sa_queries[5], first.gate_table[5]);
}

// In score_tree mode the readout score depends on the head, token and gate leaf, but not on the
// token leaf.
TEST(AttentionEngineTest, ScoreTreeTableIgnoresTokenLeaf) {
  TrainingBlock block(ForwardShape(3, 2, 1, 2, 2, "score_tree"));
  block.Randomize(11, 1.0f);
  const ReadoutLUT& lut = block.readout_lut;
  for (int32_t hd = 0; hd < 2; ++hd)
    for (int32_t p = 0; p < 3; ++p)
      for (int32_t g = 0; g < lut.gate_leaves; ++g) {
        // With H = 2 and P = 3, gate leaf 1, head 0, token 2 reads entry (1 * 2 + 0) * 3 + 2 = 8.
        // Equality is exact because the table must store this same float sum.
        const float expected = block.params.gate_table[(g * 2 + hd) * 3 + p] + block.params.readout_bias[hd][p];
        for (int32_t l = 0; l < lut.token_leaves[p]; ++l) EXPECT_EQ(lut.Score(hd, p, g, l), expected);
      }
}

// N = 100 leaves chunks of one or two samples.
TEST(AttentionEngineTest, HeadStatsAreChunkedMeanOfBeta) {
  Config config = TrainingBlock::DefaultConfig();
  config.lambda_div = 0.01;
  BlockShape shape = ForwardShape(3, 2, 1, 2, 2, "qk_leaf");
  shape.num_samples = 100;
  TrainingBlock block(shape, config);
  block.Randomize(13, 1.0f);
  block.work.head_stats_valid = false;
  // The sixth ForwardOpts field is the head_stats flag. With it 0, the stale flag set just above
  // must survive.
  block.Run(ForwardOpts{1, 1, 1, 1, 1, 0});
  EXPECT_FALSE(block.work.head_stats_valid);  // head_stats flag clear: nothing recomputed
  block.Run(ForwardOpts::All());
  ASSERT_TRUE(block.work.head_stats_valid);
  const std::vector<float> beta = block.Beta();
  // H * P * P = 2 * 9 = 18 statistics, one per entry of a sample's beta block of 18 floats.
  for (int32_t e = 0; e < 2 * 9; ++e) {
    const double sum = ChunkedSum(100, [&](int64_t i) { return static_cast<double>(beta[i * 18 + e]); });
    // Bit equality needs the engine to use the same chunking and to multiply by 1/100 rather than
    // divide.
    EXPECT_EQ(block.work.head_stats[e], sum * (1.0 / 100));
  }
  const std::vector<double> stats = block.work.head_stats;
  block.work.head_stats_valid = false;
  // Recomputing from the tables alone must reproduce the pass's statistics bit for bit and set the
  // flag again.
  block.engine->RecomputeHeadStats(block.self_attn_lut, block.work);
  EXPECT_TRUE(block.work.head_stats_valid);
  EXPECT_EQ(block.work.head_stats, stats);

  // One head: no statistics, whatever the flag says.
  BlockShape one_head = shape;
  one_head.num_heads = 1;
  TrainingBlock single(one_head, config);
  single.Run(ForwardOpts::All());
  // Runs without Randomize; with one head the flag stays clear even with every option on.
  EXPECT_FALSE(single.work.head_stats_valid);
}

// The diversity term of sa_grad, summed over samples, is the derivative of
// lambda_div * sum over head pairs of cos^2 of the mean attention matrices.
TEST(AttentionEngineTest, DiversityGradientMatchesPenaltyDerivative) {
  // Checks the diversity part of the self-attention gradient against finite differences of the
  // penalty over the nine biases of each of three heads.
  Config config = TrainingBlock::DefaultConfig();
  config.lambda_div = 0.5;
  BlockShape shape = ForwardShape(3, 3, 1, 2, 2, "qk_leaf");
  TrainingBlock block(shape, config);
  block.Randomize(17, 1.0f);
  // HPP = H * P * P = 27 gradient entries per sample.
  const int32_t N = shape.num_samples, HPP = 27;
  auto penalty = [&]() {
    block.Run(ForwardOpts::SearchTrial());
    // head_stats are recomputed after every trial pass, so the penalty follows the current biases.
    block.engine->RecomputeHeadStats(block.self_attn_lut, block.work);
    const std::vector<double>& A = block.work.head_stats;
    double total = 0.0;
    for (int32_t a = 0; a < 3; ++a)
      for (int32_t b = a + 1; b < 3; ++b) {
        double dot = 0, na = 0, nb = 0;
        for (int32_t x = 0; x < 9; ++x) {
          dot += A[a * 9 + x] * A[b * 9 + x];
          na += A[a * 9 + x] * A[a * 9 + x];
          nb += A[b * 9 + x] * A[b * 9 + x];
        }
        // cos^2 of heads a and b is dot^2 / (|a|^2 |b|^2). With three heads the pairs are (0,1),
        // (0,2) and (1,2).
        total += dot * dot / (na * nb);
      }
    return config.lambda_div * total;
  };
  // Gradient passes read head_stats but do not recompute them (flag 0 below), so this call fixes
  // them at the unperturbed state.
  penalty();  // head_stats of the current state
  auto grad_sums = [&](double lambda_div) {
    block.config.lambda_div = lambda_div;
    block.Run(ForwardOpts{1, 1, 1, 1, 1, 0});
    std::vector<double> sums(HPP, 0.0);
    const std::vector<float> sa_grad = block.SelfAttnGrads();
    for (int32_t i = 0; i < N; ++i)
      for (int32_t e = 0; e < HPP; ++e) sums[e] += sa_grad[i * HPP + e];
    return sums;
  };
  // Subtracting a pass with lambda_div = 0 leaves only the diversity term. Every other term is
  // identical in the two passes.
  const std::vector<double> with = grad_sums(config.lambda_div);
  const std::vector<double> without = grad_sums(0.0);
  block.config.lambda_div = config.lambda_div;
  const float step = 1e-3f;
  for (int32_t hd = 0; hd < 3; ++hd)
    for (int32_t j = 0; j < 3; ++j)
      for (int32_t m = 0; m < 3; ++m) {
        float& bias = block.params.sa_bias[hd][j][m];
        const float b0 = bias;
        bias = b0 + step;
        // Tables must be rebuilt after each bias change, or the penalty's forward pass would use
        // the old bias.
        block.RebuildTables();
        const double up = penalty();
        bias = b0 - step;
        block.RebuildTables();
        const double down = penalty();
        bias = b0;
        block.RebuildTables();
        // Gradient layout is [head][query token][key token], matching sa_bias[hd][j][m].
        const int32_t e = (hd * 3 + j) * 3 + m;
        EXPECT_NEAR(with[e] - without[e], (up - down) / (2 * step), 1e-5) << hd << j << m;
      }
}

// A frozen pass, whatever P, H and V, writes exactly the bits of the uniform
// model computed sample by sample (w from the stored alpha, f summed in
// token order), and leaves the attention buffers and the gradients alone.
// N = 700 at H*P = 15 spans several of the blocks the constant rows are copied by.
TEST(AttentionEngineTest, FrozenPassIsUniformModelBitForBit) {
  struct Case {
    int32_t P, H, V, N;
    bool value_weights;
  };
  // The third case has 700 samples. The last case leaves value_weight out, so that buffer must
  // keep its unfrozen values.
  for (const Case& c : {Case{1, 1, 1, 40, true}, Case{4, 2, 1, 40, true}, Case{5, 3, 3, 700, true},
                        Case{3, 2, 2, 40, false}}) {
    SCOPED_TRACE(::testing::Message() << "P=" << c.P << " H=" << c.H << " V=" << c.V);
    BlockShape shape = ForwardShape(c.P, c.H, c.V, 2, 2, "qk_leaf");
    shape.num_samples = c.N;
    TrainingBlock block(shape);
    block.Randomize(23, 1.0f);
    block.RunAll();  // every buffer filled by an unfrozen pass
    // The copy keeps every buffer from the unfrozen pass. Only the entries set below should
    // change, and alpha's neighbours such as beta must stay as they were.
    BlockWork expected = block.work;
    // The third ForwardOpts field switches value_weight on or off; the final true selects the
    // frozen pass.
    block.Run(ForwardOpts{1, 1, static_cast<uint8_t>(c.value_weights), 1, 1, 1}, true);

    const int32_t P = c.P, H = c.H, V = c.V, HP = c.H * c.P;
    const float alpha = 1.0f / static_cast<float>(P);
    std::vector<float> w(P);
    for (int32_t p = 0; p < P; ++p) {
      float sum = 0.0f;
      // w is the float sum over heads of rho times 1/P, taken in head order. The same value serves
      // every token.
      for (int32_t hd = 0; hd < H; ++hd) sum += block.params.rho[hd] * alpha;
      w[p] = sum;
    }
    for (int32_t i = 0; i < c.N; ++i) {
      for (int32_t e = 0; e < HP; ++e) {
        expected.alpha[i * HP + e] = alpha;
        expected.log_alpha[i * HP + e] = -std::log(static_cast<float>(P));
      }
      for (int32_t p = 0; p < P; ++p) {
        expected.readout_weight[i * P + p] = w[p];
        if (c.value_weights) expected.value_weight[i * P + p] = w[p];
      }
      for (int32_t k = 0; k < V; ++k) {
        double f = 0.0;
        for (int32_t p = 0; p < P; ++p) {
          const float v = block.params.leaf_values[block.params.value_offsets[p] + block.Leaf(p, i) * V + k];
          expected.mixed_values[(i * P + p) * V + k] = v;
          // The product is rounded in float, then widened and added in token order, matching how
          // the frozen pass forms f.
          f += static_cast<double>(w[p] * v);
        }
        expected.output[i * V + k] = f;
        // grad_target is g + h * f for each sample and output.
        expected.grad_target[i * V + k] = block.g[i * V + k] + block.h[i * V + k] * f;
      }
    }
    testing_attention::ExpectSameWork(block.work, expected);
  }
}

}  // namespace
}  // namespace quorvel
