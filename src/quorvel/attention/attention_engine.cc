#include "quorvel/attention/attention_engine.h"

#include <algorithm>
#include <cstdint>
#include <vector>

#include "quorvel/attention/diversity_gradient.h"
#include "quorvel/attention/frozen_pass.h"
#include "quorvel/attention/sample_forward.h"
#include "quorvel/attention/self_attn_softmax.h"
#include "quorvel/common/parallel.h"
#include "quorvel/common/same_bits.h"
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

// True when work.beta already holds the softmax of exactly these inputs.
bool BetaIsCurrent(const BetaSource& source, const SelfAttnLUT& lut, const BlockWork& work,
                   const std::vector<uint32_t>& masks, int32_t P, int32_t H) {
  return source.valid && source.num_tokens == P && source.num_heads == H && source.max_leaves == lut.max_leaves &&
         SameBits(source.masks, masks) && SameBits(source.table, lut.table) && SameBits(source.leaf_index, work.leaf_index);
}

}  // namespace

AttentionEngine::AttentionEngine(const Config& config_, int32_t num_samples_, const TokenPlan& token_plan_)
    : config(config_), num_samples(num_samples_), token_plan(token_plan_), attn_mask(config_.Mask()) {}

void AttentionEngine::Forward(const BlockParams& params, const ReadoutLUT& readout_lut,
                              const SelfAttnLUT& self_attn_lut, const std::vector<double>& g,
                              const std::vector<double>& h, BlockWork& work, bool attention_frozen,
                              const ForwardOpts& opts) const {
  if (attention_frozen) {
    ForwardFrozen(num_samples, params, g, h, work, opts);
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

  // The gradient of the head-diversity penalty, from the head statistics.
  const bool diversity = self_attention && opts.self_attn_grads && H > 1 && config.lambda_div > 0.0 &&
                         work.head_stats_valid;
  const std::vector<double> diversity_grad =
      diversity ? DiversityGradient(work.head_stats, H, P, config.lambda_div) : std::vector<double>();
  const double inv_samples = 1.0 / static_cast<double>(std::max(1, N));

  // Mixing needs beta; the softmax behind it is redone only when its inputs changed.
  const bool mix_tokens = self_attention && opts.self_attn;
  const std::vector<uint32_t> masks = MaskWords(token_plan, P, use_masks);
  const bool recompute_beta =
      mix_tokens && !BetaIsCurrent(work.beta_source, self_attn_lut, work, masks, P, H);
  if (recompute_beta) work.beta_source.valid = false;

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
                  inv_samples,
                  eps_damping,
                  self_attention,
                  mix_tokens,
                  diversity,
                  diversity_grad,
                  std::vector<int32_t>(P + 1),
                  std::vector<float>(static_cast<size_t>(HP)),
                  std::vector<float>(static_cast<size_t>(P) * V),
                  std::vector<double>(V),
                  std::vector<float>(static_cast<size_t>(V) * P),
                  std::vector<double>(static_cast<size_t>(HP) * V),
                  std::vector<double>(static_cast<size_t>(HP))};
  const SampleKernel run_samples = PickSampleKernel(P, H, V);

  // Samples in blocks whose beta is computed just before use, while it is
  // cached; blocks in parallel, each worker with its own pass scratch (a
  // sample writes only its own rows of work).
  constexpr int32_t kBlock = 256;
  std::vector<SamplePass> passes(CurrentNumThreads(), pass);
  ParallelFor((N + kBlock - 1) / kBlock, [&](int64_t b, int32_t worker) {
    const auto block = static_cast<int32_t>(b * kBlock);
    const int32_t block_end = std::min(N, block + kBlock);
    if (recompute_beta) {
      SelfAttnSoftmax(self_attn_lut, work.leaf_index.data(), N, masks.data(), block, block_end, work.beta.data());
    }
    run_samples(passes[worker], block, block_end);
  });

  if (recompute_beta) {
    BetaSource& source = work.beta_source;
    source.num_tokens = P;
    source.num_heads = H;
    source.max_leaves = self_attn_lut.max_leaves;
    source.table = self_attn_lut.table;
    source.leaf_index = work.leaf_index;
    source.masks = masks;
    source.valid = true;
  }

  if (opts.self_attn && self_attention && opts.head_stats && config.lambda_div > 0.0 && H > 1) {
    RecomputeHeadStats(work);
  }
}

}  // namespace quorvel
