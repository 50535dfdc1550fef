#include "quorvel/attention/line_search.h"

#include <cmath>

#include "quorvel/common/same_bits.h"
#include "quorvel/config/config.h"
#include "quorvel/common/log.h"

namespace quorvel {

namespace {

// to = saved + tau * (cand - saved), evaluated as saved * (1 - tau) + tau * cand.
void Blend(const std::vector<float>& saved, const std::vector<float>& cand, double tau, std::vector<float>& to) {
  for (size_t e = 0; e < to.size(); ++e) {
    to[e] = static_cast<float>(std::fma(static_cast<double>(saved[e]), 1.0 - tau, tau * static_cast<double>(cand[e])));
  }
}

void Blend(const std::vector<std::vector<float>>& saved, const std::vector<std::vector<float>>& cand, double tau,
           std::vector<std::vector<float>>& to) {
  for (size_t e = 0; e < to.size(); ++e) Blend(saved[e], cand[e], tau, to[e]);
}

void Blend(const std::vector<std::vector<std::vector<float>>>& saved,
           const std::vector<std::vector<std::vector<float>>>& cand, double tau,
           std::vector<std::vector<std::vector<float>>>& to) {
  for (size_t e = 0; e < to.size(); ++e) Blend(saved[e], cand[e], tau, to[e]);
}

// Equal on every parameter a trial pass reads: the pass and Q then come out
// the same bit for bit.
bool SameTrialParams(const BlockParams& a, const BlockParams& b) {
  return SameBits(a.leaf_values, b.leaf_values) && SameBits(a.gate_table, b.gate_table) && SameBits(a.keys, b.keys) &&
         SameBits(a.sa_queries, b.sa_queries) && SameBits(a.sa_keys, b.sa_keys) &&
         SameBits(a.readout_bias, b.readout_bias) && SameBits(a.rho_logits, b.rho_logits) &&
         SameBits(a.sa_bias, b.sa_bias) && SameBits(a.rho_a_logits, b.rho_a_logits) && SameBits(a.rho, b.rho) &&
         SameBits(a.rho_a, b.rho_a);
}

}  // namespace

LineSearch::LineSearch(const Config& config_, Refitter& refitter_, BlockParams& params_, BlockWork& work_,
                       const AttentionEngine& engine_, ReadoutLUT& readout_lut_, SelfAttnLUT& self_attn_lut_,
                       const std::vector<double>& grad_, const std::vector<double>& hess_, bool attention_frozen_)
    : config(config_),
      refitter(refitter_),
      params(params_),
      work(work_),
      engine(engine_),
      readout_lut(readout_lut_),
      self_attn_lut(self_attn_lut_),
      grad(grad_),
      hess(hess_),
      attention_frozen(attention_frozen_) {}

void LineSearch::SaveState() { saved = params; }

bool LineSearch::Check(double q0, const double* q1_known) {
  constexpr double kTolerance = 1e-12;
  q_current = false;
  const double q1 = q1_known != nullptr ? *q1_known : refitter.EvaluateQ();
  if (q1 <= q0 + kTolerance) {
    current_q = q1;
    q_current = true;
    return true;
  }
  Log(LogLevel::Debug, "LineSearch: Q increased %.6g -> %.6g, backtracking", q0, q1);

  const bool self_attention_table = work.tier > 1;
  auto rebuild_tables = [&]() {
    engine.BuildReadoutLUT(params, readout_lut);
    if (self_attention_table) engine.BuildSelfAttnLUT(params, self_attn_lut);
  };
  // Leaves value weights and readout gradients for the next step. The
  // self-attention gradients are left alone: the next step's RefitReadout
  // pass recomputes them before RefitSelfAttn reads any. After an accepted
  // trial, attention weights, mixed values and output are those the trial
  // just computed from the same parameters, so they are not redone.
  auto final_pass = [&](bool trial_state_current) {
    engine.Forward(params, readout_lut, self_attn_lut, grad, hess, work, attention_frozen,
                   ForwardOpts::SearchEnd(trial_state_current));
  };

  const BlockParams cand = params;
  // The parameters of the last trial run; its tables and pass are in place.
  BlockParams tried;
  bool any_tried = false;
  double tried_q = 0.0;
  for (int32_t k = 1; k <= config.max_backtrack; ++k) {
    const double tau = std::pow(config.beta_ls, k);
    // rho and rho_a follow their logits; they are not blended.
    Blend(saved.leaf_values, cand.leaf_values, tau, params.leaf_values);
    // A blend of two values in range may round a bit beyond it.
    params.BoundValues();
    Blend(saved.gate_table, cand.gate_table, tau, params.gate_table);
    Blend(saved.keys, cand.keys, tau, params.keys);
    Blend(saved.sa_queries, cand.sa_queries, tau, params.sa_queries);
    Blend(saved.sa_keys, cand.sa_keys, tau, params.sa_keys);
    Blend(saved.readout_bias, cand.readout_bias, tau, params.readout_bias);
    Blend(saved.rho_logits, cand.rho_logits, tau, params.rho_logits);
    Blend(saved.sa_bias, cand.sa_bias, tau, params.sa_bias);
    Blend(saved.rho_a_logits, cand.rho_a_logits, tau, params.rho_a_logits);
    // A blend that reproduces the last trial's parameters (cand equal to
    // saved, as in a frozen block) would repeat its rejection exactly; rho
    // and rho_a still hold the softmax of these logits.
    if (any_tried && SameTrialParams(params, tried)) continue;
    params.UpdateRho();
    params.UpdateRhoA();
    rebuild_tables();
    engine.Forward(params, readout_lut, self_attn_lut, grad, hess, work, attention_frozen,
                   ForwardOpts::SearchTrial());
    const double q = refitter.EvaluateQ();
    tried = params;
    any_tried = true;
    tried_q = q;
    // Written so that a NaN Q is never accepted.
    if (q0 + kTolerance >= q) {
      Log(LogLevel::Debug, "LineSearch: backtrack %d steps, Q=%.6g", k, q);
      final_pass(true);
      // The final pass recomputes what Q reads from the trial's parameters.
      current_q = q;
      q_current = true;
      return true;
    }
  }

  Log(LogLevel::Debug, "LineSearch: rollback to post-B1 state");
  params = saved;
  // Restoring the last trial's parameters leaves its tables and pass current.
  const bool trial_state_current = any_tried && SameTrialParams(params, tried);
  if (!trial_state_current) rebuild_tables();
  final_pass(trial_state_current);
  current_q = tried_q;
  q_current = trial_state_current;
  return false;
}

}  // namespace quorvel
