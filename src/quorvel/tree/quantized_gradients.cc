/*
 * Stochastically rounds each row's gradients and Hessians to small signed integers, one scale per
 * output. QuantizeGradients first finds every output's largest magnitude, takes the maximum over
 * all ranks, and turns it into a scale and its inverse. It then rounds every value in parallel
 * using two uniform draws that DrawsFromKey derives from TreeKey's per-tree key and the row's
 * global index.
 */
#include "quorvel/tree/quantized_gradients.h"

#include <algorithm>
#include <cmath>

#include "quorvel/common/collective.h"
#include "quorvel/common/parallel.h"
#include "quorvel/common/random.h"

namespace quorvel {

namespace {

uint64_t TreeKey(const QuantizeDraw& draw) {
  uint64_t key = SplitMix64(draw.seed + kGolden64);
  // The iteration and tree are cast through uint32_t so negative values widen without sign
  // extension; the tree is offset by one so that tree 0 still changes the key.
  key = SplitMix64(key ^ (static_cast<uint64_t>(static_cast<uint32_t>(draw.iteration)) * kGolden64));
  return SplitMix64(key ^ (static_cast<uint64_t>(static_cast<uint32_t>(draw.tree)) + 1) * 0xD1B54A32D192ED03ULL);
}

// One 64-bit word per row and output: its halves are the two draws.
void DrawsFromKey(uint64_t tree_key, int64_t row, int K, int k, double* grad_u, double* hess_u) {
  const uint64_t index = static_cast<uint64_t>(row) * static_cast<uint64_t>(K) + static_cast<uint64_t>(k);
  // index + 1 keeps row 0, output 0 from adding nothing to the key.
  const uint64_t word = SplitMix64(tree_key + (index + 1) * kGolden64);
  *grad_u = static_cast<double>(word >> 32) * 0x1.0p-32;
  *hess_u = static_cast<double>(word & 0xFFFFFFFFULL) * 0x1.0p-32;
}

// The bound keeps a value whose division rounded just past the top level in range.
int8_t RoundOne(double value, double inverse, double u, double levels) {
  // With inverse 10 (largest 12.7, levels 127), 0.35 gives floor(3.5 + u): 4 when u >= 0.5 and 3
  // otherwise, so 3.5 on average. An inverse of 0 always gives floor(u) = 0.
  const double q = std::floor(value * inverse + u);
  return static_cast<int8_t>(std::min(levels, std::max(-levels, q)));
}

}  // namespace

void QuantizeGradients(const std::vector<double>& grad, const std::vector<double>& hess, int K,
                       int32_t levels, const QuantizeDraw& draw, QuantizedGH* out) {
  const size_t num_values = grad.size();
  const int64_t num_rows = static_cast<int64_t>(num_values / K);
  out->K = K;
  out->levels = levels;
  out->grad.resize(num_values);
  out->hess.resize(num_values);
  // The largest magnitudes of every output: max is exact in any order.
  std::vector<double> largest(2 * static_cast<size_t>(K), 0.0);
  for (size_t i = 0; i < num_values; ++i) {
    // Values are row-major, so i % K is the output of value i.
    const size_t k = i % K;
    largest[k] = std::max(largest[k], std::fabs(grad[i]));
    largest[K + k] = std::max(largest[K + k], std::fabs(hess[i]));
  }
  // Every rank then shares one scale per output, so integers from different ranks add in the same
  // units.
  AllReduceMax(largest.data(), largest.size());
  out->grad_scale.assign(K, 0.0);
  out->hess_scale.assign(K, 0.0);
  std::vector<double> grad_inverse(K, 0.0), hess_inverse(K, 0.0);
  for (int k = 0; k < K; ++k) {
    // An output whose values are all zero keeps scale and inverse 0, so each of its integers
    // rounds to 0.
    if (largest[k] > 0) {
      out->grad_scale[k] = largest[k] / levels;
      grad_inverse[k] = levels / largest[k];
    }
    if (largest[K + k] > 0) {
      out->hess_scale[k] = largest[K + k] / levels;
      hess_inverse[k] = levels / largest[K + k];
    }
  }
  const uint64_t tree_key = TreeKey(draw);
  const double top = static_cast<double>(levels);
  ParallelForRange(num_rows, kRowGrain, [&](int64_t begin, int64_t end, int32_t) {
    for (int64_t r = begin; r < end; ++r) {
      for (int k = 0; k < K; ++k) {
        const size_t at = static_cast<size_t>(r) * K + k;
        double grad_u, hess_u;
        // first_row + r makes the row index global, so the draws do not depend on how rows are
        // split across ranks.
        DrawsFromKey(tree_key, draw.first_row + r, K, k, &grad_u, &hess_u);
        out->grad[at] = RoundOne(grad[at], grad_inverse[k], grad_u, top);
        out->hess[at] = RoundOne(hess[at], hess_inverse[k], hess_u, top);
      }
    }
  });
}

}  // namespace quorvel
