#pragma once

#include <cstdint>
#include <vector>

#include "quorvel/attention/attention_engine.h"
#include "quorvel/attention/block_params.h"
#include "quorvel/attention/block_work.h"

namespace quorvel {

struct Config;

// Derivative of Q with respect to every self-attention score of a sample,
// and its curvature plus eps_damping, at [(h*P + j)*P + m]. Computed on
// demand, a block of samples at a time, from what the last pass left in
// work (readout weights, grad_target), beta (AttentionEngine::Beta),
// the current leaf values and the diversity gradient that pass recorded:
// per-sample buffers of H*P*P scores would dominate a fit's memory, and their
// only consumers are sums.
class SelfAttnGradients {
 public:
  SelfAttnGradients(const Config& config, const AttentionEngine& engine, const SelfAttnLUT& lut,
                    const BlockParams& params, const BlockWork& work, const std::vector<double>& h);

  // Samples [begin, end) into grad and hess, sample i at (i - begin) * H*P*P.
  // Threads may call it at once on disjoint outputs.
  void Compute(int32_t begin, int32_t end, float* grad, float* hess) const;
  // The same with the samples' beta given, sample i at (i - begin) * H*P*P.
  void Compute(int32_t begin, int32_t end, const float* beta, float* grad, float* hess) const;

 private:
  const AttentionEngine& engine;
  const SelfAttnLUT& lut;
  const BlockParams& params;
  const BlockWork& work;
  const std::vector<double>& h;
  bool cache_current;  // AttentionEngine::BetaCacheCurrent at construction
  double eta, inv_samples;
  float eps_damping;
};

}  // namespace quorvel
