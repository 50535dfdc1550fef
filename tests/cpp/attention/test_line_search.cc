/*
 * Tests the line search that follows a refit. SaveState records the accepted parameters, and
 * Check(q0) then decides what to keep. It accepts when q0 + 1e-12 >= Q. Otherwise it backtracks by
 * blending saved and candidate parameters at tau = beta_ls^k, and if no trial passes it rolls back
 * to the saved state. The tests pin the tolerance boundary, the geometric blend, rollback without
 * trials, frozen warm-up iterations, bit-for-bit agreement with a plain reference loop, and a
 * refit loop where Q must never rise. Each test builds a Refit, calls SaveState before disturbing
 * or refitting, and only then calls Check.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "training_block_fixture.h"
#include "quorvel/attention/line_search.h"
#include "quorvel/attention/refitter.h"
#include "quorvel/common/log.h"

namespace quorvel {
namespace {

using testing_attention::BlockShape;
using testing_attention::DebugLog;
using testing_attention::Refit;
using testing_attention::TrainingBlock;
using testing_attention::ReferenceOutput;

// Block of 60 samples, 3 tokens and 2 heads with V outputs, at the given tier and attention mode.
BlockShape SearchShape(int32_t tier, const char* mode = "qk_leaf", int32_t V = 1) {
  return testing_attention::Shape(60, 3, 2, V, tier, mode);
}

// Attention parameters pushed far from the saved state, leaf values kept.
void Disturb(BlockParams& params) {
  for (float& x : params.gate_table) x += 3.0f;
  // Even entries drop by 2 and odd ones rise by 2, so keys move in both directions rather than
  // shifting together.
  for (size_t e = 0; e < params.keys.size(); ++e) params.keys[e] += (e % 2 ? 2.0f : -2.0f);
  for (size_t e = 0; e < params.sa_queries.size(); ++e) params.sa_queries[e] += (e % 3 ? 1.5f : -2.5f);
  for (float& x : params.sa_keys) x -= 1.0f;
  params.readout_bias[0][1] += 4.0f;
  // Only blocks that have self-attention biases carry sa_bias, so the index is guarded.
  if (!params.sa_bias.empty()) params.sa_bias[1][0][2] -= 3.0f;
  params.rho_logits[0] += 2.0f;
  params.rho_a_logits[1] -= 1.0f;
  // rho and rho_a are derived from their logits, so they must be recomputed after the logits
  // change or the two would disagree.
  params.UpdateRho();
  params.UpdateRhoA();
}

TEST(LineSearchTest, AcceptsAtToleranceWithoutTouchingWork) {
  TrainingBlock block(SearchShape(2));
  Refit it(block, false);
  it.search.SaveState();
  // Q at the saved state, which the acceptance test compares against.
  const double q1 = it.refitter.EvaluateQ();
  // Smallest q0 with q0 + 1e-12 >= Q1, and the one just below it.
  double q0 = q1 - 1e-12;
  while (q0 + 1e-12 < q1) q0 = std::nextafter(q0, 1e300);
  while (std::nextafter(q0, -1e300) + 1e-12 >= q1) q0 = std::nextafter(q0, -1e300);
  // Poisoning the work buffer shows that acceptance at the boundary runs no forward pass.
  block.work.value_weight[0] = 12345.0f;  // must survive an immediate acceptance
  EXPECT_TRUE(it.search.Check(q0 + 0.0));
  EXPECT_EQ(block.work.value_weight[0], 12345.0f);

  // Restores a consistent work buffer before the failing call, which goes on to do passes.
  block.RunAll();
  DebugLog log;
  // One double below the boundary, q0 + 1e-12 < Q, so the saved state is rejected and the search
  // logs the rise and the rollback.
  EXPECT_FALSE(it.search.Check(std::nextafter(q0, -1e300)));
  const std::string text = log.Text();
  EXPECT_NE(text.find("LineSearch: Q increased"), std::string::npos) << text;
  EXPECT_NE(text.find("LineSearch: rollback to post-B1 state"), std::string::npos) << text;
}

// With beta_ls = 0.5 the trials blend at tau = 0.5, 0.25, 0.125; q0 is chosen
// so that only the third is accepted.
TEST(LineSearchTest, BacktracksGeometricallyAndAcceptsThirdTrial) {
  TrainingBlock block(SearchShape(2));
  // Random parameters followed by a full pass give the saved state real gradients to search from.
  block.Randomize(6, 0.3f);
  block.RunAll();
  Refit it(block, false);
  it.search.SaveState();
  const BlockParams saved = block.params;
  Disturb(block.params);
  const BlockParams cand = block.params;
  // Rebuilds a trial exactly as the search should, changing only the fields Disturb touched, as s
  // + tau * (c - s) in float.
  auto blended = [&](double tau) {
    BlockParams bp = cand;
    auto mix = [tau](float s, float c) { return s + static_cast<float>(tau) * (c - s); };
    for (size_t e = 0; e < bp.gate_table.size(); ++e) bp.gate_table[e] = mix(saved.gate_table[e], cand.gate_table[e]);
    for (size_t e = 0; e < bp.keys.size(); ++e) bp.keys[e] = mix(saved.keys[e], cand.keys[e]);
    for (size_t e = 0; e < bp.sa_queries.size(); ++e) bp.sa_queries[e] = mix(saved.sa_queries[e], cand.sa_queries[e]);
    for (size_t e = 0; e < bp.sa_keys.size(); ++e) bp.sa_keys[e] = mix(saved.sa_keys[e], cand.sa_keys[e]);
    bp.readout_bias[0][1] = mix(saved.readout_bias[0][1], cand.readout_bias[0][1]);
    bp.sa_bias[1][0][2] = mix(saved.sa_bias[1][0][2], cand.sa_bias[1][0][2]);
    bp.rho_logits[0] = mix(saved.rho_logits[0], cand.rho_logits[0]);
    bp.rho_a_logits[1] = mix(saved.rho_a_logits[1], cand.rho_a_logits[1]);
    bp.UpdateRho();
    bp.UpdateRhoA();
    return bp;
  };
  // Has a side effect: it leaves block.params at bp and the work buffer at that trial's pass.
  auto q_of = [&](const BlockParams& bp) {
    block.params = bp;
    block.RebuildTables();
    block.Run(ForwardOpts::SearchTrial());
    return it.refitter.EvaluateQ();
  };
  const double q_half = q_of(blended(0.5)), q_quarter = q_of(blended(0.25)), q_eighth = q_of(blended(0.125));
  // Evaluated last, so the block is left holding the candidate, which is the state Check blends
  // from.
  const double q_cand = q_of(cand);
  // Precondition for the scenario: the tau = 0.125 trial must beat both earlier trials and the
  // candidate itself.
  ASSERT_LT(q_eighth, std::min({q_half, q_quarter, q_cand}));
  // The midpoint lies below the first two trials and above the third. For example, q_eighth = 1.0
  // and min(q_half, q_quarter) = 2.0 give q0 = 1.5, so only the third trial passes.
  const double q0 = 0.5 * (q_eighth + std::min(q_half, q_quarter));

  DebugLog log;
  EXPECT_TRUE(it.search.Check(q0));
  const std::string text = log.Text();
  EXPECT_NE(text.find("LineSearch: backtrack 3 steps, Q="), std::string::npos) << text;
  const BlockParams expected = blended(0.125);
  for (size_t e = 0; e < expected.gate_table.size(); ++e) EXPECT_FLOAT_EQ(block.params.gate_table[e], expected.gate_table[e]);
  for (size_t e = 0; e < expected.keys.size(); ++e) EXPECT_FLOAT_EQ(block.params.keys[e], expected.keys[e]);
  for (size_t e = 0; e < expected.sa_queries.size(); ++e) EXPECT_FLOAT_EQ(block.params.sa_queries[e], expected.sa_queries[e]);
  EXPECT_FLOAT_EQ(block.params.readout_bias[0][1], expected.readout_bias[0][1]);
  EXPECT_FLOAT_EQ(block.params.sa_bias[1][0][2], expected.sa_bias[1][0][2]);
  EXPECT_FLOAT_EQ(block.params.rho_logits[0], expected.rho_logits[0]);
  EXPECT_FLOAT_EQ(block.params.rho[0], expected.rho[0]);
  EXPECT_FLOAT_EQ(block.params.rho_a[1], expected.rho_a[1]);
  // Backtracking blends attention parameters only; leaf values stay at their saved values.
  EXPECT_EQ(block.params.leaf_values, saved.leaf_values);
  // The final pass leaves fresh gradients at the accepted state.
  const std::vector<float> readout_grad = block.work.readout_grad;
  block.RebuildTables();
  block.RunAll();
  // If the search ended without a full pass at the accepted state, these gradients would differ
  // from a fresh pass.
  EXPECT_EQ(readout_grad, block.work.readout_grad);
}

TEST(LineSearchTest, NoBacktrackingRollsBackToSavedState) {
  Config config = TrainingBlock::DefaultConfig();
  // With zero backtracks allowed, a failed check must go straight to rollback without a single
  // trial.
  config.max_backtrack = 0;
  for (int32_t tier : {1, 2}) {
    TrainingBlock block(SearchShape(tier), config);
    Refit it(block, false);
    it.search.SaveState();
    const BlockParams saved = block.params;
    const double q_saved = it.refitter.EvaluateQ();
    Disturb(block.params);
    block.RebuildTables();
    block.RunAll();
    DebugLog log;
    // A target 1.0 below the saved Q cannot be met by the disturbed candidate, which forces
    // rejection.
    EXPECT_FALSE(it.search.Check(q_saved - 1.0));
    const std::string text = log.Text();
    EXPECT_EQ(text.find("backtrack "), std::string::npos) << text;
    EXPECT_NE(text.find("LineSearch: rollback to post-B1 state"), std::string::npos);
    EXPECT_EQ(block.params.gate_table, saved.gate_table);
    EXPECT_EQ(block.params.keys, saved.keys);
    EXPECT_EQ(block.params.sa_queries, saved.sa_queries);
    EXPECT_EQ(block.params.rho, saved.rho);
    // Rollback must reproduce the saved Q to a relative 1e-9, which shows the work buffer was
    // recomputed.
    EXPECT_NEAR(it.refitter.EvaluateQ(), q_saved, 1e-9 * std::fabs(q_saved));
    for (int32_t i = 0; i < block.shape.num_samples; ++i) {
      // Each output is checked against an independent reference forward pass of the restored
      // parameters.
      const double f = ReferenceOutput(block, i, false)[0];
      EXPECT_NEAR(block.work.output[i], f, 2e-6 * (1 + std::fabs(f))) << "tier " << tier;
    }
  }
}

// A warm-up iteration stays frozen through a rollback: the output remains the
// plain mean of the token values, not the unfitted starting attention.
TEST(LineSearchTest, FrozenIterationStaysPlainMean) {
  Config config = TrainingBlock::DefaultConfig();
  config.max_backtrack = 2;
  TrainingBlock block(SearchShape(2, "qk_leaf", 2), config);
  block.Randomize(10, 2.0f);
  // Frozen pass: attention stays at its starting state during warm-up.
  block.RunAll(true);
  Refit it(block, true);
  // Q before the value refit; the rollback must not end above it.
  const double q0 = it.refitter.EvaluateQ();
  it.refitter.RefitValues();
  it.search.SaveState();
  // No Q can satisfy -1e300 + 1e-12 >= Q, so every trial fails and the search rolls back.
  EXPECT_FALSE(it.search.Check(-1e300));  // forces the rise path
  for (int32_t i = 0; i < block.shape.num_samples; ++i) {
    const std::vector<double> mean = ReferenceOutput(block, i, true);
    for (int32_t k = 0; k < 2; ++k) EXPECT_NEAR(block.work.output[i * 2 + k], mean[k], 1e-6);
    // Attention stays uniform: each sample's first weight is exactly 1/3 over 3 tokens.
    EXPECT_EQ(block.work.alpha[i * 6], 1.0f / 3);
  }
  EXPECT_LE(it.refitter.EvaluateQ(), q0 + 1e-12);
}

// The search against its plain form, which runs every trial and redoes the
// whole pass after a rollback. In a frozen block cand equals saved and every
// blend at beta_ls = 0.5 reproduces it, so trials repeat the first one.
TEST(LineSearchTest, SameStateAsRunningEveryTrial) {
  // One scenario for the comparison. A q0 of 0.0 is a sentinel that means just below the
  // candidate's own Q (see the q0 computation below).
  struct Case {
    const char* name;
    BlockShape shape;
    bool frozen;
    double q0;  // -1e300 forces a rollback
  };
  BlockShape single = SearchShape(2, "qk_leaf", 1);
  // Degenerate block with one token and one head.
  single.num_tokens = 1;
  single.num_heads = 1;
  for (const Case& c : {Case{"frozen", SearchShape(2, "qk_leaf", 2), true, -1e300},
                        Case{"frozen single token", single, true, -1e300},
                        Case{"rollback", SearchShape(2), false, -1e300},
                        Case{"tier 1 accepted", SearchShape(1), false, 0.0}}) {
    SCOPED_TRACE(c.name);
    // The two blocks are built and randomized identically, so any later difference comes from the
    // search alone.
    TrainingBlock searched(c.shape), plain(c.shape);
    for (TrainingBlock* b : {&searched, &plain}) {
      b->Randomize(4, 0.5f);
      b->RunAll(c.frozen);
    }
    Refit it(searched, c.frozen);
    Refit ref(plain, c.frozen);
    it.refitter.RefitValues();
    ref.refitter.RefitValues();
    it.search.SaveState();
    // Saved is taken after the value refit, which is the state SaveState recorded on the searched
    // block.
    const BlockParams saved = plain.params;
    // Frozen cases skip the disturbance, so the candidate equals the saved state.
    if (!c.frozen) {
      Disturb(searched.params);
      Disturb(plain.params);
      searched.RebuildTables();
      plain.RebuildTables();
      searched.RunAll();
      plain.RunAll();
    }
    const double q0 = c.q0 == 0.0 ? it.refitter.EvaluateQ() - 1e-9 : c.q0;
    const bool accepted = it.search.Check(q0);

    const BlockParams cand = plain.params;
    bool ref_accepted = false;
    // Plain reference: try k = 1..max_backtrack with tau = beta_ls^k and stop at the first
    // acceptance.
    for (int32_t k = 1; k <= plain.config.max_backtrack && !ref_accepted; ++k) {
      const double tau = std::pow(plain.config.beta_ls, k);
      // Blends in double as s*(1 - tau) + tau*c through fma, then rounds to float. For example, s
      // = 1, c = 3, tau = 0.5 gives 2.
      auto blend = [tau](const std::vector<float>& s, const std::vector<float>& cv, std::vector<float>& to) {
        for (size_t e = 0; e < to.size(); ++e) to[e] = static_cast<float>(std::fma(static_cast<double>(s[e]), 1.0 - tau, tau * static_cast<double>(cv[e])));
      };
      BlockParams& p = plain.params;
      // Member pointers cover every vector field, leaf_values included, so the reference blends
      // them all.
      for (auto field : {&BlockParams::leaf_values, &BlockParams::gate_table, &BlockParams::keys, &BlockParams::sa_queries,
                         &BlockParams::sa_keys, &BlockParams::rho_logits, &BlockParams::rho_a_logits}) {
        blend(saved.*field, cand.*field, p.*field);
      }
      for (size_t hd = 0; hd < p.readout_bias.size(); ++hd) blend(saved.readout_bias[hd], cand.readout_bias[hd], p.readout_bias[hd]);
      for (size_t hd = 0; hd < p.sa_bias.size(); ++hd)
        for (size_t j = 0; j < p.sa_bias[hd].size(); ++j) blend(saved.sa_bias[hd][j], cand.sa_bias[hd][j], p.sa_bias[hd][j]);
      p.UpdateRho();
      p.UpdateRhoA();
      plain.RebuildTables();
      plain.Run(ForwardOpts::SearchTrial(), c.frozen);
      // Same acceptance rule and tolerance that Check uses.
      ref_accepted = q0 + 1e-12 >= ref.refitter.EvaluateQ();
    }
    if (ref_accepted) {
      // After acceptance the reference runs one more pass with these options on the accepted
      // parameters.
      plain.Run(ForwardOpts{0, 0, 1, 1, 0, 0}, c.frozen);
    } else {
      // On rejection the reference restores the saved parameters and reruns a starting pass over
      // the whole block.
      plain.params = saved;
      plain.RebuildTables();
      plain.Run(ForwardOpts::Start(), c.frozen);
    }
    EXPECT_EQ(accepted, ref_accepted);
    if (c.q0 == 0.0) EXPECT_TRUE(accepted);
    // A frozen rollback and an acceptance end on a trial's parameters, whose
    // Q the search keeps; the other rollback restores parameters never tried.
    EXPECT_EQ(it.search.QIsCurrent(), c.frozen || accepted);
    // Exact equality: the cached Q must be bit-identical to a fresh evaluation.
    if (it.search.QIsCurrent()) EXPECT_EQ(it.search.CurrentQ(), it.refitter.EvaluateQ());
    const BlockParams& a = searched.params;
    const BlockParams& b = plain.params;
    EXPECT_TRUE(a.leaf_values == b.leaf_values && a.gate_table == b.gate_table && a.keys == b.keys &&
                a.sa_queries == b.sa_queries && a.sa_keys == b.sa_keys && a.readout_bias == b.readout_bias &&
                a.sa_bias == b.sa_bias && a.rho == b.rho && a.rho_a == b.rho_a && a.rho_logits == b.rho_logits &&
                a.rho_a_logits == b.rho_a_logits);
    // Lookup tables and the whole work buffer must also match, not just the parameters.
    EXPECT_EQ(searched.readout_lut.table, plain.readout_lut.table);
    EXPECT_EQ(searched.self_attn_lut.table, plain.self_attn_lut.table);
    testing_attention::ExpectSameWork(searched.work, plain.work);
  }
}

// One parameterized case for the refit-loop test below.
struct StepCase {
  const char* name;
  BlockShape shape;
  bool frozen;
  bool undamped = false;  // no regularisers and no clip: steps that overshoot
};

class FullRefitStepTest : public ::testing::TestWithParam<StepCase> {};

// The block trainer's refit loop: no step ever leaves Q above its start.
TEST_P(FullRefitStepTest, NeverRaisesQ) {
  const StepCase& c = GetParam();
  Config config = TrainingBlock::DefaultConfig();
  // Diversity and entropy regularisers are enabled so they take part in Q.
  config.lambda_div = 0.01;
  config.lambda_ent = 0.01;
  if (c.undamped) {
    // Zeroing the step regularisers and the clip lets Newton steps overshoot, so the search has to
    // backtrack.
    config.lambda_q = config.lambda_k = config.lambda_z = 0.0;
    config.attn_step_clip = 0.0;
  }
  // One log spans all seeds, so the backtracking count below covers every run.
  DebugLog log;
  for (uint32_t seed : {1u, 2u, 3u}) {
    BlockShape shape = c.shape;
    shape.seed = seed;
    TrainingBlock block(shape, config);
    block.RunAll(c.frozen);
    Refit it(block, c.frozen);
    for (int32_t step = 0; step < 4; ++step) {
      const double q0 = it.refitter.EvaluateQ();
      it.refitter.RefitValues();
      it.search.SaveState();
      if (!c.frozen) {
        it.refitter.RefitReadout();
        // Self-attention exists only above tier 1.
        if (shape.tier > 1) it.refitter.RefitSelfAttn();
        it.refitter.RefitHeads();
      }
      it.search.Check(q0);
      const double q1 = it.refitter.EvaluateQ();
      // Q may end at most 1e-12 above where the step began.
      EXPECT_LE(q1, q0 + 1e-12) << "seed " << seed << " step " << step;
      // The trainer takes a current Q in place of the next step's EvaluateQ.
      if (it.search.QIsCurrent()) EXPECT_EQ(it.search.CurrentQ(), q1) << "seed " << seed << " step " << step;
      if (step == 0) {
        // The first step must make strict progress, not merely avoid a rise.
        EXPECT_LT(q1, q0) << "seed " << seed;
      }
    }
    if (!c.frozen && shape.tier > 1 && config.lambda_div > 0) {
      // After the refits, head statistics must still be recomputable and valid when the diversity
      // term is active.
      block.engine->RecomputeHeadStats(block.self_attn_lut, block.work);
      EXPECT_TRUE(block.work.head_stats_valid);
    }
  }
  const std::string text = log.Text();
  size_t backtracks = 0;
  // Counts every occurrence of "backtracking" in the log by restarting the search just past each
  // match.
  for (size_t at = text.find("backtracking"); at != std::string::npos; at = text.find("backtracking", at + 1)) ++backtracks;
  // The overshooting cases must have gone through the backtracking path.
  if (c.undamped) EXPECT_GT(backtracks, 0u);
}

// Test names come from each case's name field.
INSTANTIATE_TEST_SUITE_P(
    Blocks, FullRefitStepTest,
    ::testing::Values(StepCase{"Tier2QK", SearchShape(2), false}, StepCase{"Tier2ScoreTree", SearchShape(2, "score_tree"), false},
                      StepCase{"Tier1QK", SearchShape(1), false}, StepCase{"Tier2MultiOutput", SearchShape(2, "qk_leaf", 3), false},
                      StepCase{"Tier2Frozen", SearchShape(2), true},
                      StepCase{"Tier2Undamped", SearchShape(2), false, true},
                      StepCase{"Tier2ScoreTreeUndamped", SearchShape(2, "score_tree"), false, true}),
    [](const ::testing::TestParamInfo<StepCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quorvel
