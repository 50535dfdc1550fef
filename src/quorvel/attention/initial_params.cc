// The start of each iteration's parameters.
#include <cstdint>
#include <vector>

#include "quorvel/attention/attention_engine.h"
#include "quorvel/common/collective.h"
#include "quorvel/common/random.h"
#include "quorvel/config/config.h"

namespace quorvel {

namespace {

// Uniform in [-0.01, 0.01): the small random start of a query or key entry.
float SmallUniform(Xorshift128Plus& rng) { return static_cast<float>((rng.NextDouble() - 0.5) * 0.02); }

}  // namespace

// Gives each leaf value a damped Newton start, -sum(g)/(lambda_v + sum(h)) over the leaf's
// samples, moved into its bounds. It then draws small random starts for the query and key tables
// the mode uses.
void AttentionEngine::InitParams(BlockParams& params, const std::vector<double>& g, const std::vector<double>& h,
                                 const BlockWork& work) const {
  const int32_t N = num_samples;
  const int32_t V = params.num_outputs;
  std::vector<double> sum_grad;
  std::vector<double> sum_hess;
  std::vector<int64_t> leaf_count;
  for (int32_t p = 0; p < params.num_tokens; ++p) {
    const int32_t num_leaves = params.token_leaves[p];
    sum_grad.assign(static_cast<size_t>(num_leaves) * V, 0.0);
    sum_hess.assign(static_cast<size_t>(num_leaves) * V, 0.0);
    leaf_count.assign(num_leaves, 0);
    const int16_t* leaves = work.leaf_index.data() + static_cast<int64_t>(p) * N;
    for (int32_t i = 0; i < N; ++i) {
      const int32_t l = leaves[i];
      // Samples whose leaf falls outside the tree's leaf range add nothing to the sums.
      if (l < 0 || l >= num_leaves) continue;
      ++leaf_count[l];
      for (int32_t k = 0; k < V; ++k) {
        sum_grad[l * V + k] += g[static_cast<size_t>(i) * V + k];
        sum_hess[l * V + k] += h[static_cast<size_t>(i) * V + k];
      }
    }
    // The sums are reduced before the step, so each value comes from the reduced totals rather
    // than from this process's share alone.
    AllReduceSum(sum_grad.data(), sum_grad.size());
    AllReduceSum(sum_hess.data(), sum_hess.size());
    AllReduceSum(leaf_count.data(), leaf_count.size());
    for (int32_t l = 0; l < num_leaves; ++l) {
      // A leaf with no samples keeps the value it already had.
      if (leaf_count[l] == 0) continue;
      for (int32_t k = 0; k < V; ++k) {
        // Example: sum_grad = -4, sum_hess = 3 and lambda_v = 1 give den = 4 and a value of 1.0,
        // before Bounded clamps it.
        const double den = config.lambda_v + sum_hess[l * V + k];
        // A non-positive curvature gives no Newton step: keep the value.
        if (!(den > 0.0)) continue;
        const int64_t e = params.value_offsets[p] + l * V + k;
        params.leaf_values[e] = params.Bounded(e, static_cast<float>(-sum_grad[l * V + k] / den));
      }
    }
  }

  const bool qk_leaf = params.attention_mode == AttentionMode::kQkLeaf;
  const bool self_attention = !params.sa_queries.empty();
  // With neither qk-leaf tables nor self-attention, there is nothing random to draw.
  if (!qk_leaf && !self_attention) return;
  // The generator's state depends on config.seed alone, so the same seed draws the same starts.
  const uint64_t s0 = SplitMix64(config.seed + 0x9E3779B97F4A7C17ULL);
  const uint64_t s1 = SplitMix64(s0 + 0x9E3779B97F4A7C16ULL);
  Xorshift128Plus rng(s0, s1);
  if (qk_leaf) {
    const int32_t H = params.num_heads;
    const int32_t d = params.d_attn;
    // Each of the G*H gate rows gets d random entries in row order, followed by every key; this
    // draw order decides which number lands where.
    for (int32_t gh = 0; gh < params.gate_leaves * H; ++gh) {
      for (int32_t m = 0; m < d; ++m) params.gate_table[static_cast<size_t>(gh) * params.query_dim + m] = SmallUniform(rng);
    }
    for (float& key : params.keys) key = SmallUniform(rng);
  }
  // From zero, self-attention queries and keys would stay zero for good (the
  // step of each is proportional to the other).
  for (float& query : params.sa_queries) query = SmallUniform(rng);
  for (float& key : params.sa_keys) key = SmallUniform(rng);
}

}  // namespace quorvel
