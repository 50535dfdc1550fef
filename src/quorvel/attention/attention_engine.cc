#include "quorvel/attention/attention_engine.h"

#include <algorithm>
#include <cstdint>
#include <vector>

#include "quorvel/attention/diversity_gradient.h"
#include "quorvel/attention/frozen_pass.h"
#include "quorvel/attention/sample_forward.h"
#include "quorvel/attention/self_attn_softmax.h"
#include "quorvel/common/parallel.h"
#include "quorvel/config/config.h"
#include "quorvel/data/token_plan.h"

namespace quorvel {

namespace {

// Mask word applied to each query token's keys: all bits set unless masks are used.
std::vector<uint32_t> MaskWords(const TokenPlan& plan, int32_t P, bool use_masks) {
  std::vector<uint32_t> masks(P, ~0u);
  if (use_masks) std::copy(plan.attn_masks.begin(), plan.attn_masks.begin() + P, masks.begin());
  return masks;
}

}  // namespace

AttentionEngine::AttentionEngine(const Config& config_, int32_t num_samples_, const TokenPlan& token_plan_)
    : config(config_), num_samples(num_samples_), token_plan(token_plan_), attn_mask(config_.Mask()) {}

void AttentionEngine::Forward(const BlockParams& params, const ReadoutLUT& readout_lut,
                              const SelfAttnLUT& self_attn_lut, const std::vector<double>& g,
                              const std::vector<double>& h, BlockWork& work, bool attention_frozen,
                              const ForwardOpts& opts) const {
  if (attention_frozen) {
    ForwardFrozen(num_samples, params, g, h, work, opts.value_weights);
    return;
  }
  const int32_t N = num_samples;
  const int32_t P = params.num_tokens;
  const int32_t H = params.num_heads;
  const int32_t V = params.num_outputs;
  const int32_t HP = H * P;
  const double eta = config.eta_attn;
  const double lambda_ent = config.lambda_ent;
  const float eps_damping = static_cast<float>(config.eps_damping);
  const bool self_attention = work.tier >= 2 && !attention_frozen;
  const bool use_masks = attn_mask != AttnMask::kFull && token_plan.attn_masks.size() == static_cast<size_t>(P);

  // The gradient of the head-diversity penalty, from the head statistics as
  // they are now; the self-attention gradients are computed from this pass's
  // state when a refit asks for them.
  if (opts.self_attn_grads) {
    const bool diversity = self_attention && H > 1 && config.lambda_div > 0.0 && work.head_stats_valid;
    work.diversity_grad =
        diversity ? DiversityGradient(work.head_stats, H, P, config.lambda_div) : std::vector<double>();
  }

  // Mixing and the value weights need beta; it is recomputed for each block
  // of samples just before use, while it is cached, and not kept.
  const bool mix_tokens = self_attention && opts.self_attn;
  const bool needs_beta = self_attention && (opts.self_attn || opts.value_weights);
  const std::vector<uint32_t> masks = MaskWords(token_plan, P, use_masks);

  SamplePass pass{params,
                  readout_lut,
                  g,
                  h,
                  work,
                  opts,
                  N,
                  P,
                  H,
                  V,
                  eta,
                  lambda_ent,
                  eps_damping,
                  self_attention,
                  mix_tokens,
                  std::vector<int32_t>(P + 1),
                  std::vector<float>(static_cast<size_t>(HP)),
                  std::vector<float>(static_cast<size_t>(P) * V),
                  std::vector<double>(V),
                  std::vector<double>(static_cast<size_t>(HP))};
  const SampleKernel run_samples = PickSampleKernel(P, H, V);

  // Samples in blocks, in parallel, each worker with its own pass scratch
  // and beta block (a sample writes only its own rows of work).
  constexpr int32_t kBlock = 256;
  std::vector<SamplePass> passes(CurrentNumThreads(), pass);
  std::vector<std::vector<float>> betas(needs_beta ? passes.size() : 0,
                                        std::vector<float>(static_cast<size_t>(kBlock) * HP * P));
  ParallelFor((N + kBlock - 1) / kBlock, [&](int64_t b, int32_t worker) {
    const auto block = static_cast<int32_t>(b * kBlock);
    const int32_t block_end = std::min(N, block + kBlock);
    if (needs_beta) {
      SelfAttnSoftmax(self_attn_lut, work.leaf_index.data(), N, masks.data(), block, block_end, betas[worker].data());
      passes[worker].beta = betas[worker].data();
      passes[worker].beta_begin = block;
    }
    run_samples(passes[worker], block, block_end);
  });

  if (opts.self_attn && self_attention && opts.head_stats && config.lambda_div > 0.0 && H > 1) {
    RecomputeHeadStats(self_attn_lut, work);
  }
}

void AttentionEngine::SelfAttnWeights(const SelfAttnLUT& lut, const BlockWork& work, int64_t begin, int64_t end,
                                      float* beta) const {
  const int32_t P = lut.num_tokens;
  const bool use_masks = attn_mask != AttnMask::kFull && token_plan.attn_masks.size() == static_cast<size_t>(P);
  const std::vector<uint32_t> masks = MaskWords(token_plan, P, use_masks);
  SelfAttnSoftmax(lut, work.leaf_index.data(), num_samples, masks.data(), begin, end, beta);
}

}  // namespace quorvel
