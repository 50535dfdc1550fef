#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "training_block_fixture.h"
#include "quorvel/attention/line_search.h"
#include "quorvel/attention/refitter.h"
#include "quorvel/attention/self_attn_grads.h"
#include "quorvel/common/same_bits.h"

namespace quorvel {
namespace {

using testing_attention::BlockShape;
using testing_attention::DebugLog;
using testing_attention::Refit;
using testing_attention::TrainingBlock;

struct ReuseCase {
  const char* name;
  std::function<void(TrainingBlock&)> change;  // applied between the two passes
  bool beta_inputs_kept;                       // the change leaves table, token leaves and masks alone
};

class ForwardReuseTest : public ::testing::TestWithParam<ReuseCase> {};

// A pass that may take beta from the cache the previous one filled must give
// exactly what a pass from scratch gives, whatever changed in between, with
// a cache of every sample or of the first few.
TEST_P(ForwardReuseTest, EqualsPassFromScratch) {
  for (const int64_t cached_rows : {60, 25}) {
    SCOPED_TRACE(cached_rows);
    BlockShape shape;
    shape.num_samples = 60;
    shape.num_tokens = 4;
    shape.token_leaf_count = 5;
    Config config = TrainingBlock::DefaultConfig();
    config.attn_mask = "feature_local";
    TrainingBlock block(shape, config);
    block.plan.attn_masks = {0b0011u, 0b0110u, 0b1100u, 0b1001u};
    block.work.beta_cache.rows = cached_rows;
    block.work.beta_cache.valid = false;
    block.work.beta_cache.beta.resize(static_cast<size_t>(cached_rows) * 2 * 4 * 4);
    block.Randomize(3, 1.0f);
    block.RunAll();

    GetParam().change(block);
    EXPECT_EQ(block.engine->BetaCacheCurrent(block.self_attn_lut, block.work), GetParam().beta_inputs_kept);
    const ForwardOpts opts{1, 1, 1, 1, 1, 0};
    BlockWork scratch = block.work;
    scratch.beta_cache.valid = false;
    std::fill(scratch.beta_cache.beta.begin(), scratch.beta_cache.beta.end(), 0.0f);
    block.Run(opts);
    block.engine->Forward(block.params, block.readout_lut, block.self_attn_lut, block.g, block.h, scratch, false, opts);

    EXPECT_TRUE(SameBits(block.work.beta_cache.beta, scratch.beta_cache.beta));
    EXPECT_TRUE(SameBits(block.work.mixed_values, scratch.mixed_values));
    EXPECT_TRUE(SameBits(block.work.output, scratch.output));
    EXPECT_TRUE(SameBits(block.work.value_weight, scratch.value_weight));
    const int32_t N = shape.num_samples;
    const size_t scores = static_cast<size_t>(N) * 2 * 4 * 4;  // N*H*P*P
    std::vector<float> kept(2 * scores), fresh(2 * scores);
    SelfAttnGradients(block.config, *block.engine, block.self_attn_lut, block.params, block.work, block.h)
        .Compute(0, N, kept.data(), kept.data() + scores);
    scratch.beta_cache.valid = false;
    SelfAttnGradients(block.config, *block.engine, block.self_attn_lut, block.params, scratch, block.h)
        .Compute(0, N, fresh.data(), fresh.data() + scores);
    EXPECT_TRUE(SameBits(kept, fresh));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Changes, ForwardReuseTest,
    ::testing::Values(
        ReuseCase{"Nothing", [](TrainingBlock&) {}, true},
        ReuseCase{"HeadWeights",
                  [](TrainingBlock& b) {
                    b.params.rho_a_logits[0] += 0.7f;
                    b.params.UpdateRhoA();
                  },
                  true},
        ReuseCase{"LeafValues", [](TrainingBlock& b) { b.params.leaf_values[1] += 0.25f; }, true},
        ReuseCase{"TokenLeafWithoutTableRebuild",
                  [](TrainingBlock& b) {
                    const int64_t at = 1LL * b.shape.num_samples + 7;  // token 1, sample 7
                    b.work.leaf_index[at] = static_cast<int16_t>((b.work.leaf_index[at] + 1) % 5);
                  },
                  false},
        ReuseCase{"SelfAttentionBias",
                  [](TrainingBlock& b) {
                    b.params.sa_bias[1][2][3] += 0.5f;
                    b.RebuildTables();
                  },
                  false},
        ReuseCase{"MaskWords", [](TrainingBlock& b) { b.plan.attn_masks[2] = 0b1111u; }, false}),
    [](const ::testing::TestParamInfo<ReuseCase>& info) { return info.param.name; });

// One refit step; returns the line search's debug lines.
std::string Step(Refit& fit) {
  DebugLog log;
  const double q0 = fit.refitter.EvaluateQ();
  fit.refitter.RefitValues();
  fit.search.SaveState();
  fit.refitter.RefitReadout();
  fit.refitter.RefitSelfAttn();
  fit.refitter.RefitHeads();
  fit.search.Check(q0);
  return log.Text();
}

Config OvershootingConfig() {
  Config config = TrainingBlock::DefaultConfig();
  config.lambda_ent = 0.01;
  config.lambda_q = config.lambda_k = 0.0;
  config.attn_step_clip = 0.0;
  return config;
}

BlockShape FiveTokens(uint32_t seed) {
  BlockShape shape;
  shape.num_samples = 60;
  shape.num_tokens = 5;  // four tokens side by side and one alone
  shape.token_leaf_count = 4;
  shape.seed = seed;
  return shape;
}

template <class T>
void Poison(std::vector<T>& values) {
  std::fill(values.begin(), values.end(), std::numeric_limits<T>::quiet_NaN());
}

// After a trial is accepted the final pass keeps the trial's attention
// weights, mixed values and output; everything must still equal a full pass.
TEST(LineSearchReuseTest, FinalPassAfterAcceptedTrialEqualsFullPass) {
  TrainingBlock block(FiveTokens(1), OvershootingConfig());
  block.Randomize(4, 0.3f);
  block.RunAll();
  Refit fit(block);
  fit.search.SaveState();
  const double q_saved = fit.refitter.EvaluateQ();
  // Attention pushed far off: the full step raises Q, short ones do not.
  for (float& x : block.params.sa_queries) x += 3.0f;
  for (float& x : block.params.gate_table) x -= 3.0f;
  block.params.rho_a_logits[0] += 2.0f;
  block.params.UpdateRhoA();
  block.RebuildTables();
  block.RunAll();
  const double q_cand = fit.refitter.EvaluateQ();
  ASSERT_GT(q_cand, q_saved);

  DebugLog log;
  EXPECT_TRUE(fit.search.Check(0.5 * (q_saved + q_cand)));
  const std::string text = log.Text();
  ASSERT_NE(text.find("LineSearch: backtrack "), std::string::npos) << text;

  BlockWork scratch = block.work;
  for (auto* buffer : {&scratch.alpha, &scratch.log_alpha, &scratch.readout_weight, &scratch.mixed_values,
                       &scratch.value_weight, &scratch.readout_grad, &scratch.readout_hess}) {
    Poison(*buffer);
  }
  block.engine->Forward(block.params, block.readout_lut, block.self_attn_lut, block.g, block.h, scratch, false,
                        ForwardOpts::Start());
  EXPECT_TRUE(SameBits(block.work.alpha, scratch.alpha));
  EXPECT_TRUE(SameBits(block.work.log_alpha, scratch.log_alpha));
  EXPECT_TRUE(SameBits(block.work.mixed_values, scratch.mixed_values));
  EXPECT_TRUE(SameBits(block.work.output, scratch.output));
  EXPECT_TRUE(SameBits(block.work.grad_target, scratch.grad_target));
  EXPECT_TRUE(SameBits(block.work.value_weight, scratch.value_weight));
  EXPECT_TRUE(SameBits(block.work.readout_grad, scratch.readout_grad));
  EXPECT_TRUE(SameBits(block.work.readout_hess, scratch.readout_hess));
}

// RefitSelfAttn computes its gradients from the state the RefitReadout pass
// leaves, with the diversity gradient that pass records: one poisoned after
// every step changes nothing.
TEST(LineSearchReuseTest, SelfAttentionGradientsBetweenStepsAreNeverRead) {
  std::string log;
  Config config = OvershootingConfig();
  config.lambda_div = 0.05;
  for (uint32_t seed : {1u, 2u, 3u}) {
    TrainingBlock clean(FiveTokens(seed), config);
    TrainingBlock poisoned(FiveTokens(seed), config);
    for (TrainingBlock* block : {&clean, &poisoned}) {
      block->Randomize(seed, 1.5f);
      block->RunAll();
      block->engine->RecomputeHeadStats(block->self_attn_lut, block->work);  // so that the gradients have a diversity term
      block->RunAll();
    }
    ASSERT_FALSE(poisoned.work.diversity_grad.empty());
    Refit clean_fit(clean);
    Refit poisoned_fit(poisoned);
    for (int32_t step = 0; step < 4; ++step) {
      Poison(poisoned.work.diversity_grad);
      log += Step(clean_fit);
      Step(poisoned_fit);
    }
    EXPECT_TRUE(SameBits(clean.params.leaf_values, poisoned.params.leaf_values)) << seed;
    EXPECT_TRUE(SameBits(clean.params.sa_queries, poisoned.params.sa_queries)) << seed;
    EXPECT_TRUE(SameBits(clean.params.sa_keys, poisoned.params.sa_keys)) << seed;
    EXPECT_TRUE(SameBits(clean.self_attn_lut.table, poisoned.self_attn_lut.table)) << seed;
    EXPECT_TRUE(SameBits(clean.work.output, poisoned.work.output)) << seed;
  }
  // Some steps must have gone through the line search's final pass.
  EXPECT_NE(log.find("LineSearch: Q increased"), std::string::npos) << log;
}

}  // namespace
}  // namespace quorvel
