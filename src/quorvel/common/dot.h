#pragma once

#include <cstdint>

namespace quorvel {

// Single-precision dot product of two n-vectors, accumulated in index order:
// the attention scores of training and prediction depend on this order.
inline float Dot(const float* a, const float* b, int32_t n) {
  float sum = 0.0f;
  for (int32_t m = 0; m < n; ++m) sum += a[m] * b[m];
  return sum;
}

}  // namespace quorvel
