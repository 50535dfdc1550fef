#pragma once

#include <vector>

#include "quorvel/attention/attention_engine.h"
#include "quorvel/attention/block_params.h"
#include "quorvel/attention/block_work.h"
#include "quorvel/attention/readout_lut.h"
#include "quorvel/attention/refitter.h"
#include "quorvel/attention/self_attn_lut.h"

namespace quorvel {

struct Config;

// Accepts a refit step only if Q did not rise; otherwise shrinks the attention
// changes geometrically toward the state saved after the value refit, and
// restores that state if no shrink helps. One per boosting iteration.
class LineSearch {
 public:
  // attention_frozen is the iteration's flag: every Forward this search runs
  // uses it, so a warm-up block stays a plain mean of its token values.
  LineSearch(const Config& config, Refitter& refitter, BlockParams& params, BlockWork& work,
             const AttentionEngine& engine, ReadoutLUT& readout_lut, SelfAttnLUT& self_attn_lut,
             const std::vector<double>& grad, const std::vector<double>& hess, bool attention_frozen);

  void SaveState();

  // q0: EvaluateQ() at the start of the refit step. True when the (possibly
  // shrunk) step is accepted, false after a rollback. `q1`, when given, is
  // EvaluateQ() of the state to check, known already.
  bool Check(double q0, const double* q1 = nullptr);

  // Whether the last Check left work and params as its last EvaluateQ saw
  // them, so that CurrentQ() is what EvaluateQ() would return now.
  bool QIsCurrent() const { return q_current; }
  double CurrentQ() const { return current_q; }

 private:
  const Config& config;
  Refitter& refitter;
  BlockParams& params;
  BlockWork& work;
  const AttentionEngine& engine;
  ReadoutLUT& readout_lut;
  SelfAttnLUT& self_attn_lut;
  const std::vector<double>& grad;
  const std::vector<double>& hess;
  bool attention_frozen;
  BlockParams saved;  // empty until the first SaveState
  bool q_current = false;
  double current_q = 0.0;
};

}  // namespace quorvel
