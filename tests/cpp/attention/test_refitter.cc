#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "training_block_fixture.h"
#include "quorvel/attention/leaf_csr.h"
#include "quorvel/attention/refitter.h"
#include "quorvel/common/same_bits.h"

namespace quorvel {
namespace {

using testing_attention::BlockShape;
using testing_attention::MakeRefitter;
using testing_attention::TrainingBlock;
using testing_attention::ReferenceOutput;

BlockShape SmallShape(int32_t P, int32_t H, int32_t V, int32_t tier) { return testing_attention::Shape(60, P, H, V, tier); }

TEST(LeafCSRTest, GroupsSamplesByLeafAndSkipsOutOfRange) {
  BlockWork work;
  work.Allocate(6, 1, 1, 1, 1, 0);
  // token tree (2 leaves), then gate tree (3 leaves)
  work.leaf_index = {1, 0, 1, -1, 0, 2, /*gate*/ 2, 2, 0, 0, 1, 2};
  LeafCSR csr;
  csr.Build(work, 1, 3, {2}, 6);
  EXPECT_EQ(csr.leaf_counts, (std::vector<int32_t>{2, 3}));
  EXPECT_EQ(csr.leaf_offsets[0], (std::vector<int32_t>{0, 2, 4}));
  EXPECT_EQ(std::vector<int32_t>(csr.leaf_samples[0].begin(), csr.leaf_samples[0].begin() + 4),
            (std::vector<int32_t>{1, 4, 0, 2}));
  EXPECT_EQ(csr.leaf_offsets[1], (std::vector<int32_t>{0, 2, 3, 6}));
  EXPECT_EQ(csr.leaf_samples[1], (std::vector<int32_t>{2, 3, 4, 0, 1, 5}));
}

TEST(RefitterTest, EvaluateQMatchesDirectSum) {
  Config config = TrainingBlock::DefaultConfig();
  config.lambda_ent = 0.05;
  config.lambda_v = 0.7;
  TrainingBlock block(SmallShape(3, 2, 2, 2), config);
  block.Randomize(3, 1.0f);
  block.RunAll();
  const Refitter refitter = MakeRefitter(block);
  double q = 0.0;
  for (size_t e = 0; e < block.g.size(); ++e) {
    const double f = block.work.output[e];
    q += block.g[e] * f + 0.5 * block.h[e] * f * f;
  }
  for (size_t e = 0; e < block.work.alpha.size(); ++e) q += 0.05 * block.work.alpha[e] * block.work.log_alpha[e];
  auto sq = [](const std::vector<float>& v) {
    double s = 0.0;
    for (float x : v) s += static_cast<double>(x) * x;
    return s;
  };
  const Config& c = block.config;
  q += 0.5 * c.lambda_v * sq(block.params.leaf_values) + 0.5 * c.lambda_q * sq(block.params.gate_table) +
       0.5 * c.lambda_k * sq(block.params.keys) + 0.5 * c.lambda_q * sq(block.params.sa_queries) +
       0.5 * c.lambda_k * sq(block.params.sa_keys);
  EXPECT_NEAR(refitter.EvaluateQ(), q, 1e-10 * std::fabs(q));
}

// One token, one head, no self-attention, lambda_v = 0: every reached leaf
// jumps to -sum(g)/sum(h) over its samples, whatever it held before.
TEST(RefitterTest, SingleTokenValuesReachNewtonOptimum) {
  Config config = TrainingBlock::DefaultConfig();
  config.lambda_v = 0.0;
  BlockShape shape = SmallShape(1, 1, 2, 1);
  shape.token_leaf_count = 4;
  TrainingBlock block(shape, config);
  for (int32_t i = 0; i < shape.num_samples; ++i) {
    if (block.Leaf(0, i) == 3) block.work.leaf_index[i] = 2;  // leaf 3 unreached
  }
  block.Randomize(9, 3.0f);
  block.RunAll();
  Refitter refitter = MakeRefitter(block);
  const float unreached = block.params.leaf_values[3 * 2 + 1];
  refitter.RefitValues();
  for (int32_t l = 0; l < 3; ++l)
    for (int32_t k = 0; k < 2; ++k) {
      double sg = 0.0, sh = 0.0;
      for (int32_t i = 0; i < shape.num_samples; ++i) {
        if (block.Leaf(0, i) != l) continue;
        sg += block.g[i * 2 + k];
        sh += block.h[i * 2 + k];
      }
      EXPECT_NEAR(block.params.leaf_values[l * 2 + k], -sg / sh, 1e-5 * (1 + std::fabs(sg / sh)));
    }
  EXPECT_EQ(block.params.leaf_values[3 * 2 + 1], unreached);
  // The unreached leaf still counts in the L2 term: raising lambda_v by 2 adds sum(v^2).
  const double q = refitter.EvaluateQ();
  double sum_sq = 0.0;
  for (float v : block.params.leaf_values) sum_sq += static_cast<double>(v) * v;
  ASSERT_NE(unreached, 0.0f);
  block.config.lambda_v = 2.0;
  EXPECT_NEAR(refitter.EvaluateQ() - q, sum_sq, 1e-9 * sum_sq);
}

// The incremental output and grad_target equal a fresh forward pass.
TEST(RefitterTest, ValueSweepKeepsOutputConsistent) {
  for (int32_t tier : {1, 2}) {
    TrainingBlock block(SmallShape(3, 2, 2, tier));
    block.Randomize(21, 1.0f);
    block.RunAll();
    Refitter refitter = MakeRefitter(block);
    const std::vector<float> before = block.params.leaf_values;
    refitter.RefitValues();
    EXPECT_NE(block.params.leaf_values, before);
    const std::vector<double> output = block.work.output;
    const std::vector<double> grad_target = block.work.grad_target;
    block.Run(ForwardOpts::AfterSelfAttnRefit());
    for (size_t e = 0; e < output.size(); ++e) {
      EXPECT_NEAR(output[e], block.work.output[e], 1e-6 * (1 + std::fabs(output[e]))) << "tier " << tier;
      EXPECT_NEAR(grad_target[e], block.work.grad_target[e], 1e-5 * (1 + std::fabs(grad_target[e])));
    }
  }
}

// The Q a value sweep evaluates on its way is EvaluateQ() of the state it
// leaves, and that state is the plain sweep's, bit for bit: one and several
// tokens and outputs, frozen and not, with entropy terms that vanish (one
// token) and that do not.
TEST(RefitterTest, ValueSweepWithQMatchesSweepThenQ) {
  struct Case {
    int32_t P, H, V, tier;
    bool frozen;
  };
  for (const Case& c : {Case{1, 1, 1, 1, true}, Case{1, 1, 3, 1, true}, Case{3, 2, 1, 1, true},
                        Case{3, 2, 2, 2, false}, Case{3, 2, 1, 2, false}}) {
    SCOPED_TRACE(testing::Message() << "P " << c.P << " V " << c.V << " tier " << c.tier);
    Config config = TrainingBlock::DefaultConfig();
    config.lambda_ent = 0.05;
    TrainingBlock fused(SmallShape(c.P, c.H, c.V, c.tier), config);
    TrainingBlock plain(SmallShape(c.P, c.H, c.V, c.tier), config);
    for (TrainingBlock* b : {&fused, &plain}) {
      b->Randomize(5, 1.0f);
      b->RunAll(c.frozen);
    }
    Refitter with_q = MakeRefitter(fused);
    Refitter without_q = MakeRefitter(plain);
    double q = 0.0;
    with_q.RefitValues(&q);
    without_q.RefitValues();
    const double expected = without_q.EvaluateQ();
    EXPECT_EQ(std::memcmp(&q, &expected, sizeof q), 0) << q << " vs " << expected;
    EXPECT_EQ(fused.params.leaf_values, plain.params.leaf_values);
    testing_attention::ExpectSameWork(fused.work, plain.work);
  }
}

// Damping: with h = 0 and lambda_v = 0 the divisor is eps_damping; with
// eps_damping <= 0 as well no step is taken.
TEST(RefitterTest, ValueStepDivisorFloor) {
  struct Case {
    double eps_damping;
    bool moves;
  };
  for (const Case c : {Case{1e-2, true}, Case{0.0, false}, Case{-1.0, false}}) {
    Config config = TrainingBlock::DefaultConfig();
    config.lambda_v = 0.0;
    config.eps_damping = c.eps_damping;
    TrainingBlock block(SmallShape(1, 1, 1, 1), config);
    std::fill(block.h.begin(), block.h.end(), 0.0);
    block.RunAll(true);
    Refitter refitter = MakeRefitter(block);
    const std::vector<float> before = block.params.leaf_values;
    refitter.RefitValues();
    for (int32_t l = 0; l < block.shape.token_leaf_count; ++l) {
      double sg = 0.0;
      for (int32_t i = 0; i < block.shape.num_samples; ++i)
        if (block.Leaf(0, i) == l) sg += block.g[i];
      const float expected = c.moves ? before[l] + static_cast<float>(-sg / c.eps_damping) : before[l];
      EXPECT_FLOAT_EQ(block.params.leaf_values[l], expected) << "eps " << c.eps_damping;
    }
  }
}

// Sum over samples of the stored score gradients against central differences
// of EvaluateQ in the readout and self-attention biases.
TEST(RefitterTest, ScoreGradientsMatchFiniteDifferencesOfQ) {
  Config config = TrainingBlock::DefaultConfig();
  config.lambda_ent = 0.05;
  config.lambda_div = 0.0;
  BlockShape shape = SmallShape(3, 2, 2, 2);
  shape.num_samples = 40;
  TrainingBlock block(shape, config);
  block.Randomize(5, 1.0f);
  block.RunAll();
  const int32_t N = shape.num_samples, H = 2, P = 3;
  std::vector<double> readout_sum(H * P, 0.0), sa_sum(H * P * P, 0.0);
  const std::vector<float> sa_grad = block.SelfAttnGrads();
  for (int32_t i = 0; i < N; ++i) {
    for (int32_t e = 0; e < H * P; ++e) readout_sum[e] += block.work.readout_grad[i * H * P + e];
    for (int32_t e = 0; e < H * P * P; ++e) sa_sum[e] += sa_grad[i * H * P * P + e];
  }
  const Refitter refitter = MakeRefitter(block);
  auto q_at = [&](float& parameter, float value) {
    const float old = parameter;
    parameter = value;
    block.RebuildTables();
    block.RunAll();
    const double q = refitter.EvaluateQ();
    parameter = old;
    return q;
  };
  const float step = 1e-2f;
  for (int32_t hd = 0; hd < H; ++hd)
    for (int32_t p = 0; p < P; ++p) {
      float& b = block.params.readout_bias[hd][p];
      const double numeric = (q_at(b, b + step) - q_at(b, b - step)) / (2 * step);
      EXPECT_NEAR(readout_sum[hd * P + p], numeric, 2e-3 * (1 + std::fabs(numeric))) << "readout " << hd << p;
      for (int32_t m = 0; m < P; ++m) {
        float& s = block.params.sa_bias[hd][p][m];
        const double sa_numeric = (q_at(s, s + step) - q_at(s, s - step)) / (2 * step);
        EXPECT_NEAR(sa_sum[(hd * P + p) * P + m], sa_numeric, 2e-3 * (1 + std::fabs(sa_numeric)))
            << "self-attention " << hd << p << m;
      }
    }
}

// After RefitValues the pass that ends RefitReadout must describe the current
// parameters at tier 2: output as the block model, self-attention gradients
// as a full pass.
TEST(RefitterTest, ReadoutRefitLeavesConsistentTier2State) {
  for (const char* mode : {"qk_leaf", "score_tree"}) {
    BlockShape shape = SmallShape(3, 2, 1, 2);
    shape.attention_mode = mode;
    TrainingBlock block(shape);
    block.Randomize(31, 0.5f);
    block.RunAll();
    Refitter refitter = MakeRefitter(block);
    refitter.RefitValues();
    refitter.RefitReadout();
    for (int32_t i = 0; i < shape.num_samples; ++i) {
      const double f = ReferenceOutput(block, i, false)[0];
      EXPECT_NEAR(block.work.output[i], f, 2e-6 * (1 + std::fabs(f))) << mode;
    }
    const std::vector<float> sa_grad = block.SelfAttnGrads();
    const std::vector<float> sa_hess = block.SelfAttnHess();
    block.RunAll();
    EXPECT_EQ(sa_grad, block.SelfAttnGrads()) << mode;
    EXPECT_EQ(sa_hess, block.SelfAttnHess()) << mode;
  }
}

// RefitHeads takes the self-attention head terms the pass after RefitSelfAttn
// computed; computing them itself from beta gives the same step, and a value
// refit in between makes it compute them.
TEST(RefitterTest, HeadRefitTermsFromThePassEqualItsOwn) {
  const BlockShape shape = SmallShape(4, 2, 2, 2);
  TrainingBlock stored(shape), own(shape);
  for (TrainingBlock* block : {&stored, &own}) {
    block->Randomize(9, 1.0f);
    block->RunAll();
    block->Run(ForwardOpts::AfterSelfAttnRefit());
  }
  ASSERT_TRUE(stored.work.head_mix_terms_valid);
  own.work.head_mix_terms_valid = false;
  const std::vector<float> before = stored.params.rho_a_logits;
  MakeRefitter(stored).RefitHeads();
  MakeRefitter(own).RefitHeads();
  EXPECT_NE(before, stored.params.rho_a_logits);
  EXPECT_TRUE(SameBits(stored.params.rho_a_logits, own.params.rho_a_logits));
  EXPECT_TRUE(SameBits(stored.params.rho_logits, own.params.rho_logits));

  stored.Run(ForwardOpts::AfterSelfAttnRefit());
  MakeRefitter(stored).RefitValues();
  EXPECT_FALSE(stored.work.head_mix_terms_valid);
}

// RefitSelfAttn takes its query systems and bias sums from the pass that
// ended RefitReadout (gathered run by run while that pass had beta); when a
// pass ran in between it gathers them itself, with the same result.
TEST(RefitterTest, SelfAttnQueriesFromTheReadoutPassEqualItsOwn) {
  BlockShape shape = SmallShape(4, 2, 1, 2);
  shape.num_samples = 2500;  // several runs of the pass
  Config config = TrainingBlock::DefaultConfig();
  config.lambda_div = 0.05;
  TrainingBlock gathered(shape, config), own(shape, config);
  for (TrainingBlock* block : {&gathered, &own}) {
    block->Randomize(21, 1.0f);
    block->RunAll();
    block->engine->RecomputeHeadStats(block->self_attn_lut, block->work);
  }
  Refitter gathered_fit = MakeRefitter(gathered);
  Refitter own_fit = MakeRefitter(own);
  gathered_fit.RefitReadout();
  own_fit.RefitReadout();
  own.Run(ForwardOpts::AfterReadoutRefit(true));  // the same state, but a pass since
  const std::vector<float> before = gathered.params.sa_queries;
  gathered_fit.RefitSelfAttn();
  own_fit.RefitSelfAttn();
  EXPECT_NE(before, gathered.params.sa_queries);
  EXPECT_TRUE(SameBits(gathered.params.sa_queries, own.params.sa_queries));
  EXPECT_TRUE(SameBits(gathered.params.sa_keys, own.params.sa_keys));
  EXPECT_TRUE(SameBits(gathered.params.sa_bias, own.params.sa_bias));
}

// The key sweep of RefitSelfAttn takes the gradients the query sweep kept for
// the samples the cache holds (all, across the two sweep blocks, within the
// first block, none) and recomputes the rest, with the same result; that it
// reads them shows in a cache altered between the sweeps.
TEST(RefitterTest, SelfAttnKeysFromTheGradientCacheEqualRecomputed) {
  BlockShape shape = SmallShape(4, 2, 1, 2);
  shape.num_samples = 5000;  // two blocks of a sweep
  const int64_t HPP = 2 * 4 * 4;
  Config config = TrainingBlock::DefaultConfig();
  config.lambda_div = 0.05;
  auto fit = [&](int64_t cached_rows, float altered) {
    TrainingBlock block(shape, config);
    SelfAttnGradCache& cache = block.work.sa_grad_cache;
    cache.rows = cached_rows;
    cache.grad.assign(static_cast<size_t>(cached_rows * HPP), 0.0f);
    cache.hess.assign(cache.grad.size(), 0.0f);
    block.Randomize(21, 1.0f);
    block.RunAll();
    block.engine->RecomputeHeadStats(block.self_attn_lut, block.work);
    Refitter refitter = MakeRefitter(block);
    refitter.RefitReadout();
    if (altered != 0.0f) cache.grad[7] += altered;
    refitter.RefitSelfAttn();
    return block.params.sa_keys;
  };
  const std::vector<float> recomputed = fit(0, 0.0f);
  for (const int64_t rows : {5000, 4500, 1000}) {
    SCOPED_TRACE(rows);
    EXPECT_TRUE(SameBits(fit(rows, 0.0f), recomputed));
  }
  EXPECT_FALSE(SameBits(fit(1000, 50.0f), recomputed));
}

TEST(RefitterTest, HeadRefitLimits) {
  // One head: rho stays exactly 1 whatever the step.
  TrainingBlock single(SmallShape(3, 1, 1, 2));
  single.Randomize(2, 1.0f);
  single.RunAll();
  Refitter one = MakeRefitter(single);
  one.RefitHeads();
  EXPECT_EQ(single.params.rho[0], 1.0f);
  EXPECT_EQ(single.params.rho_a[0], 1.0f);

  // eta_attn = 0: self-attention head logits stay, the readout ones move.
  Config config = TrainingBlock::DefaultConfig();
  config.eta_attn = 0.0;
  TrainingBlock block(SmallShape(3, 2, 1, 2), config);
  block.Randomize(4, 1.0f);
  block.RunAll();
  Refitter refitter = MakeRefitter(block);
  const std::vector<float> rho_logits = block.params.rho_logits;
  const std::vector<float> rho_a_logits = block.params.rho_a_logits;
  refitter.RefitHeads();
  EXPECT_NE(block.params.rho_logits, rho_logits);
  EXPECT_EQ(block.params.rho_a_logits, rho_a_logits);
}

}  // namespace
}  // namespace quorvel
