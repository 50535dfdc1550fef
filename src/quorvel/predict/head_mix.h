#pragma once

#include <array>
#include <cmath>
#include <cstdint>

#include "quorvel/common/limits.h"
#include "quorvel/simd/softmax.h"

namespace quorvel {

// A row's readout weights from its per-head scores alpha[h][p]: each head's
// scores through Softmax, then w[p] = sum over heads in order of
// rho[h] * alpha[h][p], one fused step per head. The table builder's shared
// gate-leaf weights stand in for the evaluator's per-row weights, so both
// take them from here; the evaluator's vector lanes repeat these steps lane
// by lane. Leaves the softmax weights in `alpha`.
inline void MixHeads(const std::array<float, kMaxHeads>& rho, float (*alpha)[kMaxTokens], int32_t H,
                     int32_t P, float* weight) {
  for (int32_t h = 0; h < H; ++h) Softmax(alpha[h], P, alpha[h]);
  for (int32_t p = 0; p < P; ++p) {
    weight[p] = 0.0f;
    for (int32_t h = 0; h < H; ++h) weight[p] = std::fmaf(rho[h], alpha[h][p], weight[p]);
  }
}

}  // namespace quorvel
