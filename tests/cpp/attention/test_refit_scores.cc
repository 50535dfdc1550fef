// Refitter::RefitReadout and Refitter::RefitSelfAttn (refit_scores.cc).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "training_block_fixture.h"
#include "quorvel/attention/newton_steps.h"
#include "reference_solve.h"
#include "quorvel/attention/refitter.h"
#include "quorvel/common/same_bits.h"

namespace quorvel {
namespace {

using testing_attention::BlockShape;
using testing_attention::MakeRefitter;
using testing_attention::TrainingBlock;

// Block of 80 samples, 3 tokens and 2 heads with one output, at the given mode and tier.
BlockShape RefitShape(const char* mode, int32_t tier) { return testing_attention::Shape(80, 3, 2, 1, tier, mode); }

// Bias: step = -sum(gs) / (eps_damping + sum(hs)), clamped when attn_step_clip > 0.
TEST(RefitReadoutTest, BiasAndScoreTreeSteps) {
  // Each case pairs a clip, a constant readout gradient and the bias step expected from them.
  struct Case {
    double clip;
    float gs;
    float expected_bias_step;
  };
  // N = 80, hs = 1 per sample (eps_damping is the stored offset).
  for (const Case c : {Case{1.0, 2.0f, -1.0f}, Case{0.0, 2.0f, -2.0f}, Case{0.5, 0.0f, 0.0f}}) {
    Config config = TrainingBlock::DefaultConfig();
    config.attn_step_clip = c.clip;
    TrainingBlock block(RefitShape("score_tree", 1), config);
    block.Randomize(8, 0.5f);
    block.RunAll();
    // Constant gs and hs = 1 make the sums exact: sum(gs) = 80*gs and sum(hs) = 80.
    std::fill(block.work.readout_grad.begin(), block.work.readout_grad.end(), c.gs);
    std::fill(block.work.readout_hess.begin(), block.work.readout_hess.end(), 1.0f);
    Refitter refitter = MakeRefitter(block);
    const BlockParams before = block.params;
    refitter.RefitReadout();
    // Unclamped step. With gs = 2, clip 1 clamps it to -1, clip 0 keeps about -2, and gs = 0 gives
    // 0.
    const float raw = static_cast<float>(-(80.0 * c.gs) / (config.eps_damping + 80.0));
    for (int32_t hd = 0; hd < 2; ++hd)
      for (int32_t p = 0; p < 3; ++p) {
        EXPECT_FLOAT_EQ(block.params.readout_bias[hd][p] - before.readout_bias[hd][p], c.expected_bias_step)
            << "clip " << c.clip;
        if (c.clip == 0.0) EXPECT_FLOAT_EQ(block.params.readout_bias[hd][p] - before.readout_bias[hd][p], raw);
      }
    // Score rows: S -= (lambda_z*S + n_g*gs) / (lambda_z + n_g), never clamped.
    const int32_t P = 3;
    for (int32_t g = 0; g < block.shape.gate_leaves; ++g) {
      const int64_t N = block.shape.num_samples;
      // Row P of leaf_index holds each sample's gate leaf, after the P token rows.
      const auto gate_row = block.work.leaf_index.begin() + P * N;
      // n_g counts the samples routed to gate leaf g, which is the weight of its score row.
      const int32_t n_g = static_cast<int32_t>(std::count(gate_row, gate_row + N, g));
      ASSERT_GT(n_g, 0);
      // Score of head 1, token 2 in gate leaf g, in the layout (leaf*H + head)*P + token.
      const float s = before.gate_table[(g * 2 + 1) * P + 2];
      const double num = config.lambda_z * s + n_g * c.gs;
      EXPECT_FLOAT_EQ(block.params.gate_table[(g * 2 + 1) * P + 2], s - static_cast<float>(num / (config.lambda_z + n_g)));
    }
    // In score_tree mode RefitReadout must leave keys alone.
    EXPECT_EQ(block.params.keys, before.keys);
  }
}

// A gate leaf and a token leaf without samples keep their vectors; reached
// ones, and at tier 2 the self-attention queries and keys, move.
TEST(RefitReadoutTest, VectorsMoveOnlyWhereSamplesAre) {
  for (const char* mode : {"qk_leaf", "score_tree"}) {
    BlockShape shape = RefitShape(mode, 2);
    shape.token_leaf_count = 4;
    shape.gate_leaves = 3;
    TrainingBlock block(shape);
    const int32_t N = shape.num_samples, P = 3, H = 2, d = shape.d_attn;
    for (int32_t i = 0; i < N; ++i) {
      // Samples are rerouted before the first pass, so gate leaf 2 receives no samples.
      if (block.Leaf(P, i) == 2) block.work.leaf_index[P * N + i] = 0;  // gate leaf 2 empty
      // Likewise leaf 3 of token 1 receives no samples.
      if (block.Leaf(1, i) == 3) block.work.leaf_index[1 * N + i] = 1;  // leaf 3 of token 1 empty
    }
    block.Randomize(12, 0.5f);
    block.RunAll();
    Refitter refitter = MakeRefitter(block);
    const BlockParams before = block.params;
    // Values are refit first, then readout, then self-attention.
    refitter.RefitValues();
    refitter.RefitReadout();
    refitter.RefitSelfAttn();
    const int32_t dq = block.params.query_dim;
    for (int32_t hd = 0; hd < H; ++hd) {
      for (int32_t e = 0; e < dq; ++e) {
        // Gate leaf 2 rows, for both heads, must stay unchanged because no term reaches them.
        EXPECT_EQ(block.params.gate_table[(2 * H + hd) * dq + e], before.gate_table[(2 * H + hd) * dq + e]) << mode;
      }
      // key_offsets[1] starts token 1's vectors; within it, leaf 3, head hd sits at (3*H + hd)*d.
      const int64_t empty_key = block.params.key_offsets[1] + (3 * H + hd) * d;
      for (int32_t m = 0; m < d; ++m) {
        EXPECT_EQ(block.params.keys[empty_key + m], before.keys[empty_key + m]);
        EXPECT_EQ(block.params.sa_queries[empty_key + m], before.sa_queries[empty_key + m]);
        EXPECT_EQ(block.params.sa_keys[empty_key + m], before.sa_keys[empty_key + m]);
      }
    }
    // Reached entries must move, so the unchanged entries above are not just a no-op refit.
    EXPECT_NE(block.params.gate_table[0], before.gate_table[0]) << mode;
    EXPECT_NE(block.params.sa_queries[0], before.sa_queries[0]) << mode;
    EXPECT_NE(block.params.sa_keys[0], before.sa_keys[0]) << mode;
    EXPECT_NE(block.params.sa_bias, before.sa_bias);
    // Only qk_leaf mode has keys for RefitReadout to move.
    if (std::string(mode) == "qk_leaf") {
      EXPECT_NE(block.params.keys[0], before.keys[0]);
    } else {
      EXPECT_EQ(block.params.keys, before.keys);
    }
  }
}

// One Gauss-Newton term: a feature vector with its gradient and Hessian scalars.
struct Term {
  std::vector<double> phi;
  double gs, hs;
};

// u - A^-1 b with A = lambda*I + sum(hs/d * phi phi^T), b = sum(gs * phi / sqrt(d)) + lambda*u.
std::vector<double> ReferenceVectorStep(const float* u, int32_t d, double lambda, const std::vector<Term>& terms) {
  std::vector<double> A(d * d, 0.0), b(d, 0.0);
  for (int32_t m = 0; m < d; ++m) {
    A[m * d + m] = lambda;
    b[m] = lambda * u[m];
  }
  for (const Term& t : terms)
    for (int32_t m = 0; m < d; ++m) {
      b[m] += t.gs * t.phi[m] / std::sqrt(static_cast<double>(d));
      // The Hessian term is scaled by 1/d, while the gradient term is scaled by 1/sqrt(d).
      for (int32_t n = 0; n < d; ++n) A[m * d + n] += t.hs / d * t.phi[m] * t.phi[n];
    }
  const std::vector<double> x = ReferenceSolve(A, b, d);
  std::vector<double> out(d);
  for (int32_t m = 0; m < d; ++m) out[m] = u[m] - x[m];
  return out;
}

// Tolerance is relative, 2e-4 * (1 + |expected|), to absorb float accumulation in the tested code.
void ExpectVector(const float* actual, const std::vector<double>& expected, const char* what) {
  for (size_t m = 0; m < expected.size(); ++m)
    EXPECT_NEAR(actual[m], expected[m], 2e-4 * (1 + std::fabs(expected[m]))) << what << " component " << m;
}

// Which samples, terms and vectors each query and key step uses, against a
// plain double Gauss-Newton step.
TEST(RefitReadoutTest, QueryAndKeyStepsMatchReference) {
  BlockShape shape = RefitShape("qk_leaf", 2);
  shape.d_attn = 3;
  // 120 samples and d = 3 make every leaf reached and keep each solve a small system.
  shape.num_samples = 120;
  TrainingBlock block(shape);
  block.Randomize(14, 0.5f);
  block.RunAll();
  const int32_t N = shape.num_samples, P = 3, H = 2, d = 3;
  Refitter refitter = MakeRefitter(block);
  const BlockParams before = block.params;
  // The reference must use the gradients from before the step, so they are copied first.
  const std::vector<float> rg = block.work.readout_grad, rh = block.work.readout_hess;
  refitter.RefitReadout();
  // Snapshot after the readout refit: queries and keys updated, self-attention not yet.
  const BlockParams mid = block.params;
  // Self-attention gradients are captured before RefitSelfAttn changes anything.
  const std::vector<float> sg = block.SelfAttnGrads(), sh = block.SelfAttnHess();
  refitter.RefitSelfAttn();
  const BlockParams& after = block.params;
  auto vec = [&](const std::vector<float>& table, int64_t at) {
    return std::vector<double>(table.begin() + at, table.begin() + at + d);
  };
  // Index of the vector for token p, leaf l, head h.
  auto key_at = [&](int32_t p, int32_t l, int32_t h) { return before.key_offsets[p] + (l * H + h) * d; };
  const Config& c = block.config;

  // Each sample in gate leaf 1 adds one term per token p, built from the key of that token's leaf
  // and readout entry (i*H + 1)*P + p.
  std::vector<Term> terms;  // query of gate leaf 1, head 1
  for (int32_t i = 0; i < N; ++i) {
    if (block.Leaf(P, i) != 1) continue;
    for (int32_t p = 0; p < P; ++p)
      terms.push_back({vec(before.keys, key_at(p, block.Leaf(p, i), 1)), rg[(i * H + 1) * P + p], rh[(i * H + 1) * P + p]});
  }
  ExpectVector(&mid.gate_table[(1 * H + 1) * d], ReferenceVectorStep(&before.gate_table[(1 * H + 1) * d], d, c.lambda_q, terms),
               "query");
  // Keys are built from mid.gate_table, which shows that queries are refit before keys in the same
  // call.
  terms.clear();  // key of token 2, leaf 1, head 0, with the updated queries
  for (int32_t i = 0; i < N; ++i) {
    if (block.Leaf(2, i) != 1) continue;
    terms.push_back({vec(mid.gate_table, (block.Leaf(P, i) * H + 0) * d), rg[(i * H + 0) * P + 2], rh[(i * H + 0) * P + 2]});
  }
  ExpectVector(&mid.keys[key_at(2, 1, 0)], ReferenceVectorStep(&before.keys[key_at(2, 1, 0)], d, c.lambda_k, terms), "key");

  // Self-attention gradient index for sample i, head h, query token j and key token m.
  auto sa_at = [&](int32_t i, int32_t h, int32_t j, int32_t m) { return ((i * H + h) * P + j) * P + m; };
  terms.clear();  // self-attention query of token 0, leaf 2, head 1: one term per key token
  for (int32_t i = 0; i < N; ++i) {
    if (block.Leaf(0, i) != 2) continue;
    // One term per key token m, using keys from mid, before the self-attention refit.
    for (int32_t m = 0; m < P; ++m)
      terms.push_back({vec(mid.sa_keys, key_at(m, block.Leaf(m, i), 1)), sg[sa_at(i, 1, 0, m)], sh[sa_at(i, 1, 0, m)]});
  }
  ExpectVector(&after.sa_queries[key_at(0, 2, 1)], ReferenceVectorStep(&mid.sa_queries[key_at(0, 2, 1)], d, c.lambda_q, terms),
               "self-attention query");
  terms.clear();  // self-attention key of token 1, leaf 0, head 0: one term per query token
  for (int32_t i = 0; i < N; ++i) {
    if (block.Leaf(1, i) != 0) continue;
    // Keys use after.sa_queries, the already updated queries, so self-attention queries step
    // before keys.
    for (int32_t j = 0; j < P; ++j)
      terms.push_back({vec(after.sa_queries, key_at(j, block.Leaf(j, i), 0)), sg[sa_at(i, 0, j, 1)], sh[sa_at(i, 0, j, 1)]});
  }
  ExpectVector(&after.sa_keys[key_at(1, 0, 0)], ReferenceVectorStep(&mid.sa_keys[key_at(1, 0, 0)], d, c.lambda_k, terms),
               "self-attention key");
}

// From the real start (InitParams, not Randomize) the self-attention queries
// and keys of a tier-2 block leave their starting values.
TEST(RefitSelfAttnTest, StartingQueriesAndKeysMove) {
  for (const char* mode : {"qk_leaf", "score_tree"}) {
    TrainingBlock block(RefitShape(mode, 2));
    // No Randomize here: parameters start from InitParams.
    Refitter refitter = MakeRefitter(block);
    const BlockParams start = block.params;
    refitter.RefitValues();
    refitter.RefitReadout();
    refitter.RefitSelfAttn();
    size_t moved_queries = 0, moved_keys = 0;
    for (size_t e = 0; e < start.sa_queries.size(); ++e) {
      moved_queries += block.params.sa_queries[e] != start.sa_queries[e];
      moved_keys += block.params.sa_keys[e] != start.sa_keys[e];
    }
    // More than half the entries must change, which rules out a step that stalls at the initial
    // values.
    EXPECT_GT(moved_queries, start.sa_queries.size() / 2) << mode;
    EXPECT_GT(moved_keys, start.sa_keys.size() / 2) << mode;
  }
}


}  // namespace
}  // namespace quorvel
