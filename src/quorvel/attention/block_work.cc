/*
 * Sizes and zeroes the per-sample buffers of one block fit; at tier 2 or more it also splits the
 * cache budget, with beta taking its rows first and the gradient cache taking what is left.
 */
#include "quorvel/attention/block_work.h"

#include <algorithm>
#include <cstddef>

namespace quorvel {

void BlockWork::Allocate(int32_t N, int32_t P, int32_t H, int32_t V, int32_t config_tier, int64_t cache_bytes) {
  num_samples = N;
  num_tokens = P;
  num_heads = H;
  num_outputs = V;
  tier = config_tier;
  diversity_grad.clear();
  const size_t n = static_cast<size_t>(N);
  const size_t hp = static_cast<size_t>(H) * P;
  leaf_index.assign((static_cast<size_t>(P) + 1) * n, 0);
  alpha.assign(n * hp, 0.0f);
  log_alpha.assign(n * hp, 0.0f);
  readout_weight.assign(n * P, 0.0f);
  value_weight.assign(n * P, 0.0f);
  mixed_values.assign(n * P * V, 0.0f);
  output.assign(n * V, 0.0);
  grad_target.assign(n * V, 0.0);
  readout_grad.assign(n * hp, 0.0f);
  readout_hess.assign(n * hp, 0.0f);
  if (tier >= 2) {
    // beta first: every pass with self-attention reads it, the gradients
    // only the key sweep of RefitSelfAttn.
    const auto row_bytes = static_cast<int64_t>(hp * P * sizeof(float));
    // A negative budget counts as none, which gives both caches zero rows.
    const int64_t budget = std::max<int64_t>(0, cache_bytes);
    beta_cache = BetaCache();
    // Example: H = 2 and P = 4 give hp = 8 and row_bytes = 8*4*4 = 128; with a 1000-byte budget
    // and N = 10, beta keeps 7 rows.
    beta_cache.rows = std::min<int64_t>(N, budget / row_bytes);
    beta_cache.beta.assign(static_cast<size_t>(beta_cache.rows) * hp * P, 0.0f);
    sa_grad_cache = SelfAttnGradCache();
    // Each gradient row costs two row_bytes, one for grad and one for hess; in the example, 1000 -
    // 896 = 104 bytes are left, which buys 0 rows.
    sa_grad_cache.rows = std::min<int64_t>(N, (budget - beta_cache.rows * row_bytes) / (2 * row_bytes));
    sa_grad_cache.grad.assign(static_cast<size_t>(sa_grad_cache.rows) * hp * P, 0.0f);
    sa_grad_cache.hess.assign(sa_grad_cache.grad.size(), 0.0f);
    head_stats.assign(hp * P, 0.0);
    head_mix_terms.assign(n * 2 * H * V, 0.0);
    // Both flags are cleared because the buffers now hold zeros, not the results of a pass.
    head_mix_terms_valid = false;
    head_stats_valid = false;
  }
}

}  // namespace quorvel
