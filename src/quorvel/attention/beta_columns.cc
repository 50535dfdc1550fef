#include "quorvel/attention/beta_columns.h"

#include <cstdint>

#include "quorvel/attention/cpu_features.h"
#include "quorvel/attention/transpose8.h"

namespace quorvel {

namespace {

void AddBetaColumnsPlain(const float* block, const float* values, const float* weight, double* sums) {
  for (int32_t j = 0; j < 8; ++j) {
    double sum = sums[j];
    for (int32_t m = 0; m < 8; ++m) {
      const float beta = block[j * 8 + m];
      sum += static_cast<double>(weight != nullptr ? *weight * beta * values[m] : beta * values[m]);
    }
    sums[j] = sum;
  }
}

#if defined(__x86_64__)

__attribute__((target("avx2,fma"))) void AddBetaColumnsAvx2(const float* block, const float* values,
                                                            const float* weight, double* sums) {
  __m256 x[8];
#pragma GCC unroll 8
  for (int32_t k = 0; k < 8; ++k) x[k] = _mm256_loadu_ps(block + 8 * k);
  Transpose8(x);  // x[m] is column m
  __m256d low = _mm256_loadu_pd(sums);
  __m256d high = _mm256_loadu_pd(sums + 4);
#pragma GCC unroll 8
  for (int32_t m = 0; m < 8; ++m) {
    __m256 column = x[m];
    if (weight != nullptr) column = _mm256_mul_ps(_mm256_set1_ps(*weight), column);
    const __m256 product = _mm256_mul_ps(column, _mm256_set1_ps(values[m]));
    low = _mm256_add_pd(low, _mm256_cvtps_pd(_mm256_castps256_ps128(product)));
    high = _mm256_add_pd(high, _mm256_cvtps_pd(_mm256_extractf128_ps(product, 1)));
  }
  _mm256_storeu_pd(sums, low);
  _mm256_storeu_pd(sums + 4, high);
}

#endif

}  // namespace

void AddBetaColumns8(const float* block, const float* values, const float* weight, double* sums) {
#if defined(__x86_64__)
  if (CpuHasAvx2()) return AddBetaColumnsAvx2(block, values, weight, sums);
#endif
  AddBetaColumnsPlain(block, values, weight, sums);
}

}  // namespace quorvel
