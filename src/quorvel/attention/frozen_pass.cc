#include "quorvel/attention/frozen_pass.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "quorvel/common/parallel.h"

namespace quorvel {

namespace {

// Copies row (n floats) into count consecutive rows of out, through a block
// of rows small enough to stay cached.
void RepeatRow(const std::vector<float>& row, int64_t count, float* out) {
  const int64_t n = static_cast<int64_t>(row.size());
  if (n == 0 || count <= 0) return;
  const int64_t block_rows = std::max<int64_t>(1, 2048 / n);
  std::vector<float> block(static_cast<size_t>(block_rows * n));
  for (int64_t r = 0; r < block_rows; ++r) std::copy(row.begin(), row.end(), block.begin() + r * n);
  const int64_t total = n * count;
  for (int64_t at = 0; at < total; at += static_cast<int64_t>(block.size())) {
    const int64_t len = std::min<int64_t>(static_cast<int64_t>(block.size()), total - at);
    std::memcpy(out + at, block.data(), static_cast<size_t>(len) * sizeof(float));
  }
}

// The per-sample part of the frozen pass: mixed values are the leaf values,
// f and gt follow. kOutputs > 0 fixes V at compile time, 0 reads it from V.
template <int32_t kOutputs>
void FrozenSamples(int32_t N, int32_t P, int32_t V, const float* const* token_values,
                   const int16_t* const* token_leaves, const float* w, const double* g, const double* h,
                   float* mixed, double* f, double* gt) {
  if (kOutputs > 0) V = kOutputs;
  for (int32_t i = 0; i < N; ++i, mixed += P * V, f += V, gt += V, g += V, h += V) {
    for (int32_t p = 0; p < P; ++p) {
      const float* leaf_value = token_values[p] + static_cast<int64_t>(token_leaves[p][i]) * V;
      for (int32_t k = 0; k < V; ++k) mixed[p * V + k] = leaf_value[k];
    }
    for (int32_t k = 0; k < V; ++k) {
      double sum = 0.0;
      for (int32_t p = 0; p < P; ++p) sum += static_cast<double>(w[p] * mixed[p * V + k]);
      f[k] = sum;
      gt[k] = g[k] + h[k] * sum;
    }
  }
}

}  // namespace

void ForwardFrozen(int32_t N, const BlockParams& params, const std::vector<double>& g, const std::vector<double>& h,
                   BlockWork& work, const ForwardOpts& opts) {
  const int32_t P = params.num_tokens;
  const int32_t H = params.num_heads;
  const int32_t V = params.num_outputs;
  // alpha, log_alpha and w are the same for every sample: computed once, copied.
  const std::vector<float> alpha(static_cast<size_t>(H) * P, 1.0f / static_cast<float>(P));
  const std::vector<float> log_alpha(alpha.size(), -std::log(static_cast<float>(P)));
  // The scalar form of Forward's lane sums: the same operations in the same order.
  std::vector<float> w(P, 0.0f);
  for (int32_t p = 0; p < P; ++p) {
    for (int32_t hd = 0; hd < H; ++hd) w[p] += params.rho[hd] * alpha[hd * P + p];
  }
  if (opts.value_weights) RepeatRow(w, N, work.value_weight.data());
  if (!opts.readout && !opts.self_attn) return;
  RepeatRow(alpha, N, work.alpha.data());
  RepeatRow(log_alpha, N, work.log_alpha.data());
  RepeatRow(w, N, work.readout_weight.data());

  std::vector<const float*> token_values(P);
  std::vector<const int16_t*> token_leaves(P);
  for (int32_t p = 0; p < P; ++p) {
    token_values[p] = params.leaf_values.data() + params.value_offsets[p];
    token_leaves[p] = work.leaf_index.data() + static_cast<int64_t>(p) * N;
  }
  auto samples = V == 1 ? FrozenSamples<1> : FrozenSamples<0>;
  // Samples in parallel ranges; each writes only its own rows.
  ParallelForRange(N, kRowGrain, [&](int64_t begin, int64_t end, int32_t) {
    std::vector<const int16_t*> leaves(P);
    for (int32_t p = 0; p < P; ++p) leaves[p] = token_leaves[p] + begin;
    samples(static_cast<int32_t>(end - begin), P, V, token_values.data(), leaves.data(), w.data(), g.data() + begin * V,
            h.data() + begin * V, work.mixed_values.data() + begin * P * V, work.output.data() + begin * V,
            work.grad_target.data() + begin * V);
  });
}

}  // namespace quorvel
