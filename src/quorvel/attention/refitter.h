#pragma once

#include <cstdint>
#include <vector>

#include "quorvel/attention/attention_engine.h"
#include "quorvel/attention/block_params.h"
#include "quorvel/attention/block_work.h"
#include "quorvel/attention/leaf_csr.h"
#include "quorvel/attention/readout_lut.h"
#include "quorvel/attention/self_attn_lut.h"

namespace quorvel {

struct Config;

// Block-coordinate Newton and Gauss-Newton steps on the second-order
// objective Q of the block being fitted. Lives for one boosting iteration and
// owns only the leaf index; everything else belongs to the block trainer.
// Q, values and heads in refitter.cc; the score parameters (readout and
// self-attention) in refit_scores.cc; the step maths in newton_steps.h.
class Refitter {
 public:
  Refitter(const Config& config, const std::vector<double>& grad, const std::vector<double>& hess,
           BlockWork& work, BlockParams& params, const AttentionEngine& engine, ReadoutLUT& readout_lut,
           SelfAttnLUT& self_attn_lut);

  // Needs work.leaf_index filled; run once before any refit.
  void BuildCSR();

  // Q = sum(g*f + h*f^2/2) + lambda_ent*sum(alpha*log alpha) + the L2 terms.
  double EvaluateQ() const;

  // One Gauss-Seidel sweep of per-leaf Newton steps; output and grad_target
  // follow incrementally, the other buffers stay stale until the next Forward.
  void RefitValues();

  // Gauss-Newton steps on gate_table, keys and readout_bias, then a Forward.
  void RefitReadout();

  // Tier 2 only: steps on sa_queries, sa_keys and sa_bias, then a Forward.
  void RefitSelfAttn();

  // Diagonal Newton steps on rho_logits (and rho_a_logits), then a Forward.
  void RefitHeads();

 private:
  void RefitReadoutScoreTree();
  void RefitReadoutQK();
  void ReadoutBiasStep();
  // Rows of each leaf of token tree `token`, over all ranks.
  std::vector<int64_t> LeafRowsOverRanks(int32_t token, int32_t num_leaves) const;

  const Config& config;
  const std::vector<double>& grad;  // g, N*V sample-major
  const std::vector<double>& hess;  // h, N*V sample-major
  BlockWork& work;
  BlockParams& params;
  const AttentionEngine& engine;
  ReadoutLUT& readout_lut;
  SelfAttnLUT& self_attn_lut;
  LeafCSR csr;
  int32_t num_samples;  // N
};

}  // namespace quorvel
