#include "quorvel/attention/beta_columns.h"

#include "quorvel/attention/cpu_features.h"
#include "quorvel/attention/transpose8.h"

namespace quorvel {

namespace {

void BetaColumnSumsPlain(const float* beta, int32_t num_heads, const float* values, const float* head_weights,
                         double* sums) {
  for (int32_t j = 0; j < 8; ++j) {
    double sum = 0.0;
    for (int32_t hd = 0; hd < num_heads; ++hd) {
      if (head_weights == nullptr) sum = 0.0;
      for (int32_t m = 0; m < 8; ++m) {
        const float weight = beta[(hd * 8 + j) * 8 + m];
        sum += static_cast<double>(head_weights != nullptr ? head_weights[hd] * weight * values[m] : weight * values[m]);
      }
      if (head_weights == nullptr) sums[hd * 8 + j] = sum;
    }
    if (head_weights != nullptr) sums[j] = sum;
  }
}

#if defined(__x86_64__)

__attribute__((target("avx2,fma"))) void BetaColumnSumsAvx2(const float* beta, int32_t num_heads,
                                                            const float* values, const float* head_weights,
                                                            double* sums) {
  __m256d low = _mm256_setzero_pd();
  __m256d high = _mm256_setzero_pd();
  for (int32_t hd = 0; hd < num_heads; ++hd) {
    __m256 x[8];
#pragma GCC unroll 8
    for (int32_t k = 0; k < 8; ++k) x[k] = _mm256_loadu_ps(beta + hd * 64 + 8 * k);
    Transpose8(x);  // x[m] is column m
#pragma GCC unroll 8
    for (int32_t m = 0; m < 8; ++m) {
      __m256 column = x[m];
      if (head_weights != nullptr) column = _mm256_mul_ps(_mm256_set1_ps(head_weights[hd]), column);
      const __m256 product = _mm256_mul_ps(column, _mm256_set1_ps(values[m]));
      low = _mm256_add_pd(low, _mm256_cvtps_pd(_mm256_castps256_ps128(product)));
      high = _mm256_add_pd(high, _mm256_cvtps_pd(_mm256_extractf128_ps(product, 1)));
    }
    if (head_weights == nullptr) {
      _mm256_storeu_pd(sums + hd * 8, low);
      _mm256_storeu_pd(sums + hd * 8 + 4, high);
      low = _mm256_setzero_pd();
      high = _mm256_setzero_pd();
    }
  }
  if (head_weights != nullptr) {
    _mm256_storeu_pd(sums, low);
    _mm256_storeu_pd(sums + 4, high);
  }
}

#endif

}  // namespace

void BetaColumnSums8(const float* beta, int32_t num_heads, const float* values, const float* head_weights,
                     double* sums) {
#if defined(__x86_64__)
  if (CpuHasAvx2()) return BetaColumnSumsAvx2(beta, num_heads, values, head_weights, sums);
#endif
  BetaColumnSumsPlain(beta, num_heads, values, head_weights, sums);
}

}  // namespace quorvel
