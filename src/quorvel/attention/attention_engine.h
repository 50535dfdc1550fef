#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "quorvel/attention/block_params.h"
#include "quorvel/attention/block_work.h"
#include "quorvel/attention/readout_lut.h"
#include "quorvel/attention/self_attn_lut.h"
#include "quorvel/config/attention_modes.h"

namespace quorvel {

struct Config;
struct TokenPlan;

// Evaluates the block being fitted on every training sample and fills the
// per-sample buffers the refits need. Holds no state of its own.
// Defined by concept: initial_params.cc (InitParams), params_score_tables.cc
// (the two Build*LUT), attention_engine.cc (Forward), which runs
// frozen_pass.cc or the per-sample kernels of sample_forward.cc, and
// Beta; head_stats.cc (RecomputeHeadStats).
class AttentionEngine {
 public:
  AttentionEngine(const Config& config, int32_t num_samples, const TokenPlan& token_plan);

  // Newton start of the leaf values; in "qk_leaf" mode a small random start of
  // queries and keys, and at tier 2 of the self-attention queries and keys.
  void InitParams(BlockParams& params, const std::vector<double>& g, const std::vector<double>& h,
                  const BlockWork& work) const;
  void BuildReadoutLUT(const BlockParams& params, ReadoutLUT& lut) const;
  void BuildSelfAttnLUT(const BlockParams& params, SelfAttnLUT& lut) const;

  // Called by a pass with self-attention after each run of samples, in
  // ascending order: the pass's buffers of samples [begin, end) are final
  // and beta holds their weights, sample i at (i - begin) * H*P*P.
  using SampleRunHook = std::function<void(int64_t begin, int64_t end, const float* beta)>;

  // One pass over all samples; attention_frozen holds the readout uniform and
  // switches self-attention off.
  void Forward(const BlockParams& params, const ReadoutLUT& readout_lut, const SelfAttnLUT& self_attn_lut,
               const std::vector<double>& g, const std::vector<double>& h, BlockWork& work,
               bool attention_frozen, const ForwardOpts& opts, const SampleRunHook& after_run = nullptr) const;

  // Samples per run of a hooked pass: each run ends in a hand-off between
  // threads, so runs are long (their beta takes H*P*P floats a sample).
  static constexpr int64_t kHookRun = 4096;

  // True when work.beta_cache holds the beta of this table at the current
  // token leaves and mask words.
  bool BetaCacheCurrent(const SelfAttnLUT& lut, const BlockWork& work) const;

  // The self-attention weights beta of samples [begin, end) at the current
  // token leaves: sample i's H*P*P at (i - begin) * H*P*P, [(h*P + j)*P + m].
  // From work.beta_cache when cache_current (BetaCacheCurrent) and it holds
  // the range, else computed into scratch (room for end - begin samples).
  // Threads may call it at once with their own scratch.
  const float* Beta(const SelfAttnLUT& lut, const BlockWork& work, bool cache_current, int64_t begin, int64_t end,
                    float* scratch) const;

  // head_stats = chunked mean of beta (from lut) over all samples, and sets
  // head_stats_valid. The caller decides when (tier 2, lambda_div > 0, H > 1).
  void RecomputeHeadStats(const SelfAttnLUT& lut, BlockWork& work) const;

  // Mask word applied to each query token's keys: all bits set unless masks are used.
  std::vector<uint32_t> MaskWords(int32_t P) const;

  const Config& config;
  int32_t num_samples;  // N
  const TokenPlan& token_plan;  // only attn_masks is read
  AttnMask attn_mask;           // config.attn_mask, parsed once
};

}  // namespace quorvel
