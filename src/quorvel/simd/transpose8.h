#pragma once

#if defined(__x86_64__)
#include <immintrin.h>

#include <cstdint>

#include "quorvel/simd/cpu_features.h"

namespace quorvel {

// Rows of an 8 x 8 block of floats become its columns; for kernels built
// for AVX2 only.
QUORVEL_TARGET_AVX2 inline void Transpose8(__m256 (&x)[8]) {
  __m256 t[8], u[8];
#pragma GCC unroll 8
  for (int32_t k = 0; k < 8; k += 2) {
    t[k] = _mm256_unpacklo_ps(x[k], x[k + 1]);
    t[k + 1] = _mm256_unpackhi_ps(x[k], x[k + 1]);
  }
#pragma GCC unroll 8
  for (int32_t k = 0; k < 8; k += 4) {
    u[k] = _mm256_shuffle_ps(t[k], t[k + 2], 0x44);
    u[k + 1] = _mm256_shuffle_ps(t[k], t[k + 2], 0xee);
    u[k + 2] = _mm256_shuffle_ps(t[k + 1], t[k + 3], 0x44);
    u[k + 3] = _mm256_shuffle_ps(t[k + 1], t[k + 3], 0xee);
  }
#pragma GCC unroll 8
  for (int32_t k = 0; k < 4; ++k) {
    x[k] = _mm256_permute2f128_ps(u[k], u[k + 4], 0x20);
    x[k + 4] = _mm256_permute2f128_ps(u[k], u[k + 4], 0x31);
  }
}

}  // namespace quorvel

#endif
