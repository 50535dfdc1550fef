/*
 * Computes one sample's attention column sums. The public entry sends blocks of exactly 8 tokens
 * to an AVX2 kernel when the machine has AVX2, and everything else to a lane kernel that runs
 * query tokens side by side. Both kernels widen each single-precision product to double and add it
 * in key-token order, so their results match.
 */
#include "quorvel/simd/beta_columns.h"

#include "quorvel/simd/cpu_features.h"
#include "quorvel/simd/lanes.h"
#include "quorvel/simd/transpose8.h"

namespace quorvel {

namespace {

// Lanes over query tokens, reading each beta column with a stride.
void BetaColumnSumsLanes(const float* beta, int32_t H, int32_t P, const float* values, int32_t value_stride,
                         const float* head_weights, double* sums) {
  // With head weights, each query token keeps one accumulator across all heads and key tokens, and
  // it is stored once at sums + j.
  if (head_weights != nullptr) {
    ForEachLanes(P, [&](int32_t j, auto lane) {
      using L = decltype(lane);
      typename L::D sum = L::SplatD(0.0);
      for (int32_t hd = 0; hd < H; ++hd) {
        const typename L::F head_weight = L::Splat(head_weights[hd]);
        // (hd * P + j) * P is the start of row j in head hd's block. A strided load with stride P
        // then reads rows j, j+1, … at column m. For example, with P = 8, hd = 1, j = 0 and m = 3,
        // it reads offsets 67, 75, 83, ….
        const float* beta_column = beta + (hd * P + j) * P;  // beta[hd][j..][m] at m, stride P
        for (int32_t m = 0; m < P; ++m) {
          sum += L::Widen(head_weight * L::LoadStrided(beta_column + m, P) * L::Splat(values[m * value_stride]));
        }
      }
      L::StoreD(sums + j, sum);
    });
    return;
  }
  // Without weights, each head writes its own P sums, so heads form the outer loop and each lane
  // group restarts from zero.
  for (int32_t hd = 0; hd < H; ++hd) {
    ForEachLanes(P, [&](int32_t j, auto lane) {
      using L = decltype(lane);
      const float* beta_column = beta + (hd * P + j) * P;
      typename L::D sum = L::SplatD(0.0);
      for (int32_t m = 0; m < P; ++m) {
        sum += L::Widen(L::LoadStrided(beta_column + m, P) * L::Splat(values[m * value_stride]));
      }
      L::StoreD(sums + hd * P + j, sum);
    });
  }
}

#if defined(__x86_64__)

// Each head's 8x8 block is 64 contiguous floats. Loading its 8 rows and transposing them puts
// beta[hd][j][m] in lane j of x[m], so one register covers all 8 query tokens.
QUORVEL_TARGET_AVX2 void BetaColumnSums8Avx2(const float* beta, int32_t num_heads, const float* values,
                                             int32_t value_stride, const float* head_weights, double* sums) {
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
      // The weight multiplies beta before the value does, the same order as the lane path, so each
      // rounded product is identical.
      if (head_weights != nullptr) column = _mm256_mul_ps(_mm256_set1_ps(head_weights[hd]), column);
      const __m256 product = _mm256_mul_ps(column, _mm256_set1_ps(values[m * value_stride]));
      // The eight float products widen into two four-double halves: lanes 0–3 go into low and
      // lanes 4–7 into high.
      low = _mm256_add_pd(low, _mm256_cvtps_pd(_mm256_castps256_ps128(product)));
      high = _mm256_add_pd(high, _mm256_cvtps_pd(_mm256_extractf128_ps(product, 1)));
    }
    // Per-head sums are stored and the accumulators cleared before the next head.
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

void BetaColumnSums(const float* beta, int32_t num_heads, int32_t num_tokens, const float* values,
                    int32_t value_stride, const float* head_weights, double* sums) {
#if defined(__x86_64__)
  if (num_tokens == 8 && CpuHasAvx2()) {
    return BetaColumnSums8Avx2(beta, num_heads, values, value_stride, head_weights, sums);
  }
#endif
  BetaColumnSumsLanes(beta, num_heads, num_tokens, values, value_stride, head_weights, sums);
}

}  // namespace quorvel
