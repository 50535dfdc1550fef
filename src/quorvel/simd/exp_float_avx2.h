#pragma once

// ExpFloat eight lanes at a time with AVX2, inline so that a kernel can run
// it on values it holds in registers (exp_float.cc runs it over arrays).

#if defined(__x86_64__)

#include <immintrin.h>

#include <cstdint>
#include <limits>

#include "quorvel/simd/cpu_features.h"
#include "quorvel/simd/exp_float.h"

namespace quorvel {
namespace exp_float_avx2 {

// ExpFloat of lanes outside [kUnderflow, kOverflow]: NaN stays NaN, +inf above, +0 below.
QUORVEL_TARGET_AVX2 inline __m256 OutOfRangeExp(__m256 x) {
  const __m256 is_nan = _mm256_cmp_ps(x, x, _CMP_UNORD_Q);
  const __m256 beyond = _mm256_and_ps(_mm256_cmp_ps(x, _mm256_setzero_ps(), _CMP_GT_OQ),
                                      _mm256_set1_ps(std::numeric_limits<float>::infinity()));
  return _mm256_blendv_ps(beyond, _mm256_add_ps(x, x), is_nan);
}

// ExpFloat lane by lane: the steps of ExpFloat on two halves of four doubles.
// Inlined into its loop, which then keeps the constants in registers.
QUORVEL_TARGET_AVX2 inline __attribute__((always_inline)) __m256 Exp8(__m256 x) {
  using namespace exp_float;
  const __m256d inv_ln2n = _mm256_set1_pd(kInvLn2N);
  const __m256d shift = _mm256_set1_pd(kShift);
  const __m256d xd[2] = {_mm256_cvtps_pd(_mm256_castps256_ps128(x)), _mm256_cvtps_pd(_mm256_extractf128_ps(x, 1))};
  __m256d kd[2], r[2];
  __m256i ki[2];
  for (int32_t half = 0; half < 2; ++half) {
    kd[half] = _mm256_fmadd_pd(inv_ln2n, xd[half], shift);
    ki[half] = _mm256_castpd_si256(kd[half]);
    kd[half] = _mm256_sub_pd(kd[half], shift);
    r[half] = _mm256_fmsub_pd(inv_ln2n, xd[half], kd[half]);
  }
  // The table entry of each lane, gathered by its ki's low five bits.
  const long long* table = reinterpret_cast<const long long*>(kTable);
  __m256i entries[2];
  for (int32_t half = 0; half < 2; ++half)
    entries[half] = _mm256_i64gather_epi64(table, _mm256_and_si256(ki[half], _mm256_set1_epi64x(31)), 8);
  __m128 y_half[2];
  for (int32_t half = 0; half < 2; ++half) {
    const __m256i t = _mm256_add_epi64(entries[half], _mm256_slli_epi64(ki[half], 47));
    const __m256d r2 = _mm256_mul_pd(r[half], r[half]);
    const __m256d low = _mm256_fmadd_pd(_mm256_set1_pd(kC2), r[half], _mm256_set1_pd(1.0));
    const __m256d high = _mm256_fmadd_pd(_mm256_set1_pd(kC0), r[half], _mm256_set1_pd(kC1));
    y_half[half] = _mm256_cvtpd_ps(_mm256_mul_pd(_mm256_fmadd_pd(high, r2, low), _mm256_castsi256_pd(t)));
  }
  __m256 y = _mm256_set_m128(y_half[1], y_half[0]);
  const __m256 in_range = _mm256_and_ps(_mm256_cmp_ps(x, _mm256_set1_ps(kOverflow), _CMP_LE_OQ),
                                        _mm256_cmp_ps(x, _mm256_set1_ps(kUnderflow), _CMP_GE_OQ));
  if (_mm256_movemask_ps(in_range) != 0xff) y = _mm256_blendv_ps(OutOfRangeExp(x), y, in_range);
  return y;
}

}  // namespace exp_float_avx2
}  // namespace quorvel

#endif
