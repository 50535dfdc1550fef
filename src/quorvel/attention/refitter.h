#pragma once

#include <cstdint>
#include <vector>

#include "quorvel/attention/attention_engine.h"
#include "quorvel/attention/block_params.h"
#include "quorvel/attention/block_work.h"
#include "quorvel/attention/leaf_csr.h"
#include "quorvel/attention/newton_steps.h"
#include "quorvel/attention/readout_lut.h"
#include "quorvel/attention/self_attn_lut.h"
#include "quorvel/simd/size_aligned.h"

namespace quorvel {

struct Config;

// Block-coordinate Newton and Gauss-Newton steps on the second-order
// objective Q of the block being fitted. Lives for one boosting iteration;
// everything it reads and writes, the leaf index included, belongs to the
// block trainer.
// Q, values and heads in refitter.cc; the score parameters (readout and
// self-attention) in refit_scores.cc; the step maths in newton_steps.h.
class Refitter {
 public:
  Refitter(const Config& config, const std::vector<double>& grad, const std::vector<double>& hess,
           BlockWork& work, BlockParams& params, const AttentionEngine& engine, ReadoutLUT& readout_lut,
           SelfAttnLUT& self_attn_lut, LeafCSR& csr);

  // Needs work.leaf_index filled; run once before any refit.
  void BuildCSR();

  // Q = sum(g*f + h*f^2/2) + lambda_ent*sum(alpha*log alpha) + the L2 terms.
  double EvaluateQ() const;

  // One Gauss-Seidel sweep of per-leaf Newton steps; output and grad_target
  // follow incrementally, the other buffers stay stale until the next Forward.
  // `q_after`, when given, receives EvaluateQ() of the state it leaves.
  void RefitValues(double* q_after = nullptr);

  // Gauss-Newton steps on gate_table, keys and readout_bias, then a Forward.
  void RefitReadout();

  // Tier 2 only: steps on sa_queries, sa_keys and sa_bias, then a Forward.
  void RefitSelfAttn();

  // Diagonal Newton steps on rho_logits (and rho_a_logits), then a Forward.
  void RefitHeads();

 private:
  // Q's sum over samples in its fixed order; before_sample(i) runs on
  // sample i just before its terms are added.
  template <class BeforeSample>
  double SumSampleTerms(BeforeSample&& before_sample) const;
  // q plus the L2 terms of the parameters, added in Q's order.
  double AddRegularization(double q) const;

  void RefitReadoutScoreTree();
  void RefitReadoutQK();
  void ReadoutBiasStep();
  void ResetSelfAttnQueries();  // pending query systems and bias partials at their start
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
  LeafCSR& csr;
  int32_t num_samples;  // N
  // The self-attention query systems and bias partials that the pass ending
  // RefitReadout gathers at tier 2 while it has beta, for RefitSelfAttn;
  // current while work.state_version is pending_version.
  std::vector<VectorSystem> pending_query_systems;
  // Written by token ranges in parallel: aligned so that ranges of whole
  // 64-byte lines (8 tokens: 256 bytes) share none.
  std::vector<double, CacheLineAligned<double>> pending_bias_partials;
  int64_t pending_version = -1;
};

}  // namespace quorvel
