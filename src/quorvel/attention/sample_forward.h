#pragma once

#include <cstdint>
#include <vector>

#include "quorvel/attention/block_params.h"
#include "quorvel/attention/block_work.h"
#include "quorvel/attention/head_mix_terms.h"
#include "quorvel/attention/readout_lut.h"

namespace quorvel {

// Everything the per-sample part of a pass reads, and its scratch.
struct SamplePass {
  const BlockParams& params;
  const ReadoutLUT& readout_lut;
  const std::vector<double>& g;
  const std::vector<double>& h;
  BlockWork& work;
  const ForwardOpts& opts;
  int32_t N, P, H, V;
  double eta, lambda_ent;
  float eps_damping;
  bool self_attention, mix_tokens;
  std::vector<int32_t> leaf;
  std::vector<float> scores;  // readout scores of one sample, [h*P + p]
  std::vector<float> values;
  std::vector<double> z;
  std::vector<double> column_sums;  // one output's mixed sums, [j]
  const float* beta = nullptr;      // beta of samples from beta_begin on, when the pass needs it
  int32_t beta_begin = 0;
  bool head_terms = false;  // also work.head_mix_terms
  HeadMixScratch head_scratch{};
};

// Runs samples [begin, end) of a pass.
using SampleKernel = void (*)(SamplePass&, int32_t, int32_t);

// The kernel for this shape: compiled for the tuned shape when it is that,
// else reading the shape from the pass; the arithmetic is the same.
SampleKernel PickSampleKernel(int32_t P, int32_t H, int32_t V);

}  // namespace quorvel
