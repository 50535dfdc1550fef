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

AttentionEngine::AttentionEngine(const Config& config_, int32_t num_samples_, const TokenPlan& token_plan_)
    : config(config_), num_samples(num_samples_), token_plan(token_plan_), attn_mask(config_.Mask()) {}

void AttentionEngine::Forward(const BlockParams& params, const ReadoutLUT& readout_lut,
                              const SelfAttnLUT& self_attn_lut, const std::vector<double>& g,
                              const std::vector<double>& h, BlockWork& work, bool attention_frozen,
                              const ForwardOpts& opts, const SampleRunHook& after_run) const {
  ++work.state_version;
  work.head_mix_terms_valid = false;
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
  const std::vector<uint32_t> masks = MaskWords(P);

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
  pass.head_terms = mix_tokens && opts.head_terms;
  if (pass.head_terms) pass.head_scratch = HeadMixScratch(H, P, V);

  // Samples in blocks, in parallel, each worker with its own pass scratch
  // and beta block (a sample writes only its own rows of work). beta comes
  // from the cache where it is current; otherwise the pass refills it.
  constexpr int32_t kBlock = 256;
  BetaCache& cache = work.beta_cache;
  const bool cache_current = needs_beta && BetaCacheCurrent(self_attn_lut, work);
  const bool refill_cache = needs_beta && !cache_current && cache.rows > 0;
  if (refill_cache) cache.valid = false;
  std::vector<SamplePass> passes(CurrentNumThreads(), pass);
  std::vector<std::vector<float>> betas(needs_beta ? passes.size() : 0,
                                        std::vector<float>(static_cast<size_t>(kBlock) * HP * P));
  // A hooked pass runs the samples in runs, in order, and keeps each run's beta for the hook.
  const bool hooked = after_run && needs_beta;
  const int64_t run_size = hooked ? kHookRun : N;
  std::vector<float> run_beta(hooked ? static_cast<size_t>(kHookRun) * HP * P : 0);
  for (int64_t run = 0; run < N; run += run_size) {
    const auto run_end = static_cast<int32_t>(std::min<int64_t>(N, run + run_size));
    ParallelFor((run_end - run + kBlock - 1) / kBlock, [&](int64_t b, int32_t worker) {
      const auto block = static_cast<int32_t>(run + b * kBlock);
      const int32_t block_end = std::min(run_end, block + kBlock);
      if (needs_beta) {
        float* scratch =
            hooked ? run_beta.data() + static_cast<int64_t>(block - run) * HP * P : betas[worker].data();
        const float* beta = Beta(self_attn_lut, work, cache_current, block, block_end, scratch);
        if (refill_cache && block < cache.rows) {
          const int64_t kept = std::min<int64_t>(block_end, cache.rows) - block;
          std::copy(beta, beta + kept * HP * P, cache.beta.begin() + static_cast<int64_t>(block) * HP * P);
        }
        if (beta != scratch && hooked) std::copy(beta, beta + static_cast<int64_t>(block_end - block) * HP * P, scratch);
        passes[worker].beta = beta;
        passes[worker].beta_begin = block;
      }
      run_samples(passes[worker], block, block_end);
    });
    if (hooked) after_run(run, run_end, run_beta.data());
  }
  work.head_mix_terms_valid = pass.head_terms;
  if (refill_cache) {
    cache.max_leaves = self_attn_lut.max_leaves;
    cache.table = self_attn_lut.table;
    cache.masks = masks;
    cache.leaf_index.resize(static_cast<size_t>(cache.rows) * P);
    for (int32_t t = 0; t < P; ++t) {
      const int16_t* leaves = work.leaf_index.data() + static_cast<int64_t>(t) * N;
      std::copy(leaves, leaves + cache.rows, cache.leaf_index.begin() + static_cast<int64_t>(t) * cache.rows);
    }
    cache.valid = true;
  }

  if (opts.self_attn && self_attention && opts.head_stats && config.lambda_div > 0.0 && H > 1) {
    RecomputeHeadStats(self_attn_lut, work);
  }
}

bool AttentionEngine::BetaCacheCurrent(const SelfAttnLUT& lut, const BlockWork& work) const {
  const BetaCache& cache = work.beta_cache;
  if (!cache.valid || cache.max_leaves != lut.max_leaves || !SameBits(cache.table, lut.table)) return false;
  if (!SameBits(cache.masks, MaskWords(lut.num_tokens))) return false;
  for (int32_t t = 0; t < lut.num_tokens; ++t) {
    const int16_t* leaves = work.leaf_index.data() + static_cast<int64_t>(t) * num_samples;
    if (!std::equal(leaves, leaves + cache.rows, cache.leaf_index.data() + t * cache.rows)) return false;
  }
  return true;
}

const float* AttentionEngine::Beta(const SelfAttnLUT& lut, const BlockWork& work, bool cache_current, int64_t begin,
                                   int64_t end, float* scratch) const {
  const int64_t stride = static_cast<int64_t>(lut.num_heads) * lut.num_tokens * lut.num_tokens;
  if (cache_current && end <= work.beta_cache.rows) return work.beta_cache.beta.data() + begin * stride;
  SelfAttnSoftmax(lut, work.leaf_index.data(), num_samples, MaskWords(lut.num_tokens).data(), begin, end, scratch);
  return scratch;
}

std::vector<uint32_t> AttentionEngine::MaskWords(int32_t P) const {
  const bool use_masks = attn_mask != AttnMask::kFull && token_plan.attn_masks.size() == static_cast<size_t>(P);
  std::vector<uint32_t> masks(P, ~0u);
  if (use_masks) std::copy(token_plan.attn_masks.begin(), token_plan.attn_masks.begin() + P, masks.begin());
  return masks;
}

}  // namespace quorvel
