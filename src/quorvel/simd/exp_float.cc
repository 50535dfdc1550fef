/*
 * Applies ExpFloat in place to a float array. The caller's max_vector_bits chooses the widest
 * allowed path among AVX-512, AVX2 and plain. The vector paths handle whole groups of eight
 * floats, and the scalar ExpFloat finishes the remaining elements. Every path follows ExpFloat's
 * steps, so each element gets the same bits.
 */
#include "quorvel/simd/exp_float.h"

#include <limits>

#include "quorvel/simd/cpu_features.h"
#include "quorvel/simd/exp_float_avx2.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace quorvel {

namespace {

#if defined(__x86_64__)


using exp_float_avx2::Exp8;
using exp_float_avx2::OutOfRangeExp;

QUORVEL_TARGET_AVX2 void ExpArrayAvx2(float* x, int64_t count) {
  // count is the number of eight-float groups, not the number of floats.
  for (int64_t v = 0; v < count; ++v) _mm256_storeu_ps(x + v * 8, Exp8(_mm256_loadu_ps(x + v * 8)));
}

// GCC 12 flags the undefined upper halves inside its own AVX-512 conversions.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

// The steps of ExpFloat on eight doubles; the table is four registers of
// eight entries, looked up by two-register permutes.
QUORVEL_TARGET_AVX512 void ExpArrayAvx512(float* x, int64_t count) {
  using namespace exp_float;
  const __m512d inv_ln2n = _mm512_set1_pd(kInvLn2N);
  const __m512d shift = _mm512_set1_pd(kShift);
  // The 32 table entries of 64 bits each fill exactly four 512-bit registers of eight entries.
  const __m512i* table = reinterpret_cast<const __m512i*>(kTable);
  const __m512d table_parts[4] = {_mm512_castsi512_pd(_mm512_loadu_si512(table)),
                                  _mm512_castsi512_pd(_mm512_loadu_si512(table + 1)),
                                  _mm512_castsi512_pd(_mm512_loadu_si512(table + 2)),
                                  _mm512_castsi512_pd(_mm512_loadu_si512(table + 3))};
  for (int64_t v = 0; v < count; ++v) {
    const __m256 xf = _mm256_loadu_ps(x + v * 8);
    const __m512d xd = _mm512_cvtps_pd(xf);
    // Adding the shift leaves k, the value rounded to an integer, in the low bits of kd, and ki
    // reads those bits.
    __m512d kd = _mm512_fmadd_pd(inv_ln2n, xd, shift);
    const __m512i ki = _mm512_castpd_si512(kd);
    kd = _mm512_sub_pd(kd, shift);
    const __m512d r = _mm512_fmsub_pd(inv_ln2n, xd, kd);
    // Bits 0-3 of ki pick among 16 entries, bit 4 between the two halves.
    const __m512d entry_low = _mm512_permutex2var_pd(table_parts[0], ki, table_parts[1]);
    const __m512d entry_high = _mm512_permutex2var_pd(table_parts[2], ki, table_parts[3]);
    const __mmask8 high = _mm512_test_epi64_mask(ki, _mm512_set1_epi64(16));
    // Shifting ki left by 47 moves k's bits above the low five into the exponent field. Because
    // the table entry has (i << 47) taken out, the sum is 2^(k/32) as double bits.
    const __m512i t = _mm512_add_epi64(_mm512_castpd_si512(_mm512_mask_blend_pd(high, entry_low, entry_high)),
                                       _mm512_slli_epi64(ki, 47));
    const __m512d r2 = _mm512_mul_pd(r, r);
    const __m512d low_terms = _mm512_fmadd_pd(_mm512_set1_pd(kC2), r, _mm512_set1_pd(1.0));
    const __m512d high_terms = _mm512_fmadd_pd(_mm512_set1_pd(kC0), r, _mm512_set1_pd(kC1));
    // Evaluates (kC0·r + kC1)·r² + (kC2·r + 1) with ExpFloat's grouping, scales the result by t,
    // and rounds it to float.
    __m256 y = _mm512_cvtpd_ps(_mm512_mul_pd(_mm512_fmadd_pd(high_terms, r2, low_terms), _mm512_castsi512_pd(t)));
    const __m256 in_range = _mm256_and_ps(_mm256_cmp_ps(xf, _mm256_set1_ps(kOverflow), _CMP_LE_OQ),
                                          _mm256_cmp_ps(xf, _mm256_set1_ps(kUnderflow), _CMP_GE_OQ));
    // Lanes outside the range, NaN included since it fails both compares, take OutOfRangeExp. The
    // blend is skipped when all eight lanes are in range.
    if (_mm256_movemask_ps(in_range) != 0xff) y = _mm256_blendv_ps(OutOfRangeExp(xf), y, in_range);
    _mm256_storeu_ps(x + v * 8, y);
  }
}
#pragma GCC diagnostic pop

#endif

}  // namespace

void ExpFloatArray(float* x, int64_t n, int32_t max_vector_bits) {
  int64_t done = 0;
#if defined(__x86_64__)
  // For n = 20, two groups cover 16 floats, and the scalar loop below handles elements 16 to 19.
  if (max_vector_bits >= 512 && CpuHasAvx512()) {
    ExpArrayAvx512(x, n / 8);
    done = n / 8 * 8;
  } else if (max_vector_bits >= 256 && CpuHasAvx2()) {
    ExpArrayAvx2(x, n / 8);
    done = n / 8 * 8;
  }
#else
  (void)max_vector_bits;
#endif
  for (int64_t e = done; e < n; ++e) x[e] = ExpFloat(x[e]);
}

}  // namespace quorvel
