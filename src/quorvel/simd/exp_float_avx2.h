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

// The table's 64-bit entries split into low and high 32-bit halves, eight
// entries per register, looked up by in-register permutes: a gather costs
// several times as much here.
struct ExpTableHalves {
  alignas(32) int32_t low[32];
  alignas(32) int32_t high[32];
  ExpTableHalves() {
    for (int32_t e = 0; e < 32; ++e) {
      low[e] = static_cast<int32_t>(exp_float::kTable[e] & 0xffffffffu);
      high[e] = static_cast<int32_t>(exp_float::kTable[e] >> 32);
    }
  }
};
inline const ExpTableHalves kExpHalves;

// Lanes of if_set where sign has its top bit set, else of if_clear.
QUORVEL_TARGET_AVX2 inline __m256i Pick(__m256i if_clear, __m256i if_set, __m256i sign) {
  return _mm256_castps_si256(
      _mm256_blendv_ps(_mm256_castsi256_ps(if_clear), _mm256_castsi256_ps(if_set), _mm256_castsi256_ps(sign)));
}

QUORVEL_TARGET_AVX2 inline __m256i Permute8(const int32_t* entries, __m256i index) {
  return _mm256_permutevar8x32_epi32(_mm256_load_si256(reinterpret_cast<const __m256i*>(entries)), index);
}

// Entry index[lane] (0..31) of a 32-entry table of 32-bit values.
QUORVEL_TARGET_AVX2 inline __m256i Lookup32(const int32_t* table, __m256i index) {
  const __m256i bit3 = _mm256_slli_epi32(index, 28);  // bit 3 to the sign, which blendv reads
  const __m256i bit4 = _mm256_slli_epi32(index, 27);
  return Pick(Pick(Permute8(table, index), Permute8(table + 8, index), bit3),
              Pick(Permute8(table + 16, index), Permute8(table + 24, index), bit3), bit4);
}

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
  // Low 32 bits of the eight ki, lane order kept, then the table entry of each.
  const __m256i low_words = _mm256_blend_epi32(
      _mm256_permutevar8x32_epi32(ki[0], _mm256_setr_epi32(0, 2, 4, 6, 0, 2, 4, 6)),
      _mm256_permutevar8x32_epi32(ki[1], _mm256_setr_epi32(0, 2, 4, 6, 0, 2, 4, 6)), 0xf0);
  const __m256i index = _mm256_and_si256(low_words, _mm256_set1_epi32(31));
  const __m256i entry_low = Lookup32(kExpHalves.low, index);
  const __m256i entry_high = Lookup32(kExpHalves.high, index);
  const __m256i pairs_a = _mm256_unpacklo_epi32(entry_low, entry_high);  // entries 0, 1, 4, 5
  const __m256i pairs_b = _mm256_unpackhi_epi32(entry_low, entry_high);  // entries 2, 3, 6, 7
  const __m256i entries[2] = {_mm256_permute2x128_si256(pairs_a, pairs_b, 0x20),
                              _mm256_permute2x128_si256(pairs_a, pairs_b, 0x31)};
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
