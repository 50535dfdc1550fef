#include "quorvel/attention/block_work.h"

#include <algorithm>
#include <cstddef>

namespace quorvel {

void BlockWork::Allocate(int32_t N, int32_t P, int32_t H, int32_t V, int32_t config_tier) {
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
    beta_cache = BetaCache();
    beta_cache.rows = std::min<int64_t>(N, BetaCache::kBudgetBytes / static_cast<int64_t>(hp * P * sizeof(float)));
    beta_cache.beta.assign(static_cast<size_t>(beta_cache.rows) * hp * P, 0.0f);
    head_stats.assign(hp * P, 0.0);
    head_mix_terms.assign(n * 2 * H * V, 0.0);
    head_mix_terms_valid = false;
    head_stats_valid = false;
  }
}

}  // namespace quorvel
