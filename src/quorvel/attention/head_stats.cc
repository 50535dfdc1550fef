// Mean self-attention of each head over the samples.
#include <algorithm>
#include <vector>

#include "quorvel/attention/attention_engine.h"
#include "quorvel/attention/beta_block.h"
#include "quorvel/common/chunked_partials.h"
#include "quorvel/common/parallel.h"

namespace quorvel {

void AttentionEngine::RecomputeHeadStats(const SelfAttnLUT& lut, BlockWork& work) const {
  const int64_t stride = static_cast<int64_t>(work.num_heads) * work.num_tokens * work.num_tokens;
  std::vector<double> totals(stride, 0.0);
  // Each worker gets its own BetaBlock, chosen by the worker index the callback receives, so
  // threads share no beta scratch.
  std::vector<BetaBlock> blocks(CurrentNumThreads(), BetaBlock(stride, BetaCacheCurrent(lut, work)));
  // Each entry sums beta over the samples, in double precision.
  ChunkedAccumulateOverRanks(num_samples, totals, [&](int64_t i, double* partials, int32_t worker) {
    const float* beta = blocks[worker].At(*this, lut, work, i);
    for (int64_t e = 0; e < stride; ++e) partials[e] += static_cast<double>(beta[e]);
  });
  // Divides by the sample count from GlobalSum, floored at 1, so zero samples give zero means
  // rather than NaN; for example, totals of 3.0 over 4 samples give 0.75.
  const double inv_samples =
      1.0 / static_cast<double>(std::max<int64_t>(1, GlobalSum(static_cast<int64_t>(num_samples))));
  work.head_stats.resize(stride);
  for (int64_t e = 0; e < stride; ++e) work.head_stats[e] = totals[e] * inv_samples;
  work.head_stats_valid = true;
}

}  // namespace quorvel
