#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

#include "quorvel/attention/attention_engine.h"
#include "quorvel/attention/block_work.h"
#include "quorvel/attention/self_attn_lut.h"
#include "quorvel/common/chunked_sum.h"

namespace quorvel {

// One worker's beta for a sum over samples in the fixed chunked order: the
// weights of a run of samples, from the cache or recomputed when a sample
// falls outside the run. A run stops at the end of its chunk, where another
// worker may take over. cache_current: AttentionEngine::BetaCacheCurrent.
class BetaBlock {
 public:
  static constexpr int64_t kSamples = 256;

  BetaBlock(int64_t stride, bool cache_current)
      : stride_(stride), cache_current_(cache_current), beta_(static_cast<size_t>(kSamples * stride)) {}

  // Sample i's H*P*P weights.
  const float* At(const AttentionEngine& engine, const SelfAttnLUT& lut, const BlockWork& work, int64_t i) {
    if (i < begin_ || i >= end_) {
      const int64_t n = work.num_samples;
      int c = static_cast<int>(i * kNumSumChunks / n);
      while (c + 1 < kNumSumChunks && ChunkBegin(c + 1, n) <= i) ++c;
      while (c > 0 && ChunkBegin(c, n) > i) --c;
      begin_ = i;
      end_ = std::min(ChunkBegin(c + 1, n), i + kSamples);
      run_ = engine.Beta(lut, work, cache_current_, begin_, end_, beta_.data());
    }
    return run_ + (i - begin_) * stride_;
  }

 private:
  int64_t stride_;
  bool cache_current_;
  std::vector<float> beta_;
  const float* run_ = nullptr;
  int64_t begin_ = 0;
  int64_t end_ = 0;
};

}  // namespace quorvel
