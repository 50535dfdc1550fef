#pragma once

#include <cmath>
#include <cstdint>

#include "quorvel/simd/cpu_features.h"
#include "quorvel/simd/exp_float.h"

#if defined(__x86_64__)
#include <immintrin.h>

#include "quorvel/simd/exp_float_avx2.h"
#include "quorvel/simd/transpose8.h"
#endif

namespace quorvel {

// Independent rows side by side: lane q of every value belongs to row
// first + q, so a formula written once on these types runs on one row
// (PlainRows) or eight (Avx2Rows) with the same operations, order and
// rounding in every lane. Arrays hold a row's values at consecutive rows:
// element q of a load or store is p[q].
//
// Only fused steps are fused (Fma, AddScaledProduct); Max(s, m) is
// s > m ? s : m, NaN and signed zeros included; Exp is ExpFloat. D holds
// one double per row.
//
// LoadRows(base, row, n, out): stores base[row[q] * n + e] in lane q of
// out[e * kWidth ..], for e < n; base must be readable for kRowPadding
// floats past the last row.
inline constexpr int32_t kRowPadding = 8;

struct PlainRows {
  static constexpr int32_t kWidth = 1;
  using F = float;    // one float per row
  using I = int32_t;  // one index per row

  static F Splat(float x) { return x; }
  static F Load(const float* p) { return *p; }
  static void Store(float* p, F x) { *p = x; }
  static I LoadIndex(const int16_t* p) { return *p; }
  static I MulAdd(I x, int32_t scale, I offset) { return x * scale + offset; }
  static I Mul(I x, int32_t scale) { return x * scale; }
  static F Gather(const float* base, I index) { return base[index]; }
  static void LoadRows(const float* base, const int16_t* row, int32_t n, float* out) {
    const float* values = base + static_cast<int64_t>(*row) * n;
    for (int32_t e = 0; e < n; ++e) out[e] = values[e];
  }
  static F Fma(F a, F b, F c) { return std::fmaf(a, b, c); }
  static F Max(F s, F m) { return s > m ? s : m; }
  static F Exp(F x) { return ExpFloat(x); }
  using D = double;
  static D LoadScores(const double* p) { return *p; }
  static void StoreScores(double* p, D s) { *p = s; }
  // Lane q: fma(scale * (double)a[q], (double)b[q], s[q]).
  static D AddScaledProduct(D s, double scale, F a, F b) {
    return std::fma(scale * static_cast<double>(a), static_cast<double>(b), s);
  }
};

#if defined(__x86_64__)

// Every member is built for AVX2 and FMA: call them only from code built for
// them (RunOnAvx2).
struct Avx2Rows {
  static constexpr int32_t kWidth = 8;
  using F = __m256;
  using I = __m256i;

  QUORVEL_TARGET_AVX2 static F Splat(float x) { return _mm256_set1_ps(x); }
  QUORVEL_TARGET_AVX2 static F Load(const float* p) { return _mm256_loadu_ps(p); }
  QUORVEL_TARGET_AVX2 static void Store(float* p, F x) { _mm256_storeu_ps(p, x); }
  QUORVEL_TARGET_AVX2 static I LoadIndex(const int16_t* p) {
    return _mm256_cvtepi16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
  }
  QUORVEL_TARGET_AVX2 static I MulAdd(I x, int32_t scale, I offset) {
    return _mm256_add_epi32(_mm256_mullo_epi32(x, _mm256_set1_epi32(scale)), offset);
  }
  QUORVEL_TARGET_AVX2 static I Mul(I x, int32_t scale) { return _mm256_mullo_epi32(x, _mm256_set1_epi32(scale)); }
  QUORVEL_TARGET_AVX2 static F Gather(const float* base, I index) { return _mm256_i32gather_ps(base, index, 4); }
  // Eight floats of each lane's row at a time, turned into eight lane vectors.
  QUORVEL_TARGET_AVX2 static void LoadRows(const float* base, const int16_t* row, int32_t n, float* out) {
    const float* values[kWidth];
#pragma GCC unroll 8
    for (int32_t q = 0; q < kWidth; ++q) values[q] = base + static_cast<int64_t>(row[q]) * n;
    for (int32_t first = 0; first < n; first += kWidth) {
      __m256 x[kWidth];
#pragma GCC unroll 8
      for (int32_t q = 0; q < kWidth; ++q) x[q] = _mm256_loadu_ps(values[q] + first);
      Transpose8(x);
      if (n - first >= kWidth) {
#pragma GCC unroll 8
        for (int32_t e = 0; e < kWidth; ++e) _mm256_storeu_ps(out + (first + e) * kWidth, x[e]);
      } else {
        for (int32_t e = 0; e < n - first; ++e) _mm256_storeu_ps(out + (first + e) * kWidth, x[e]);
      }
    }
  }
  QUORVEL_TARGET_AVX2 static F Fma(F a, F b, F c) { return _mm256_fmadd_ps(a, b, c); }
  // max_ps returns its second operand unless the first is greater.
  QUORVEL_TARGET_AVX2 static F Max(F s, F m) { return _mm256_max_ps(s, m); }
  QUORVEL_TARGET_AVX2 static F Exp(F x) { return exp_float_avx2::Exp8(x); }
  struct D {  // lanes 0-3 and 4-7
    __m256d low, high;
  };
  QUORVEL_TARGET_AVX2 static D LoadScores(const double* p) { return {_mm256_loadu_pd(p), _mm256_loadu_pd(p + 4)}; }
  QUORVEL_TARGET_AVX2 static void StoreScores(double* p, D s) {
    _mm256_storeu_pd(p, s.low);
    _mm256_storeu_pd(p + 4, s.high);
  }
  QUORVEL_TARGET_AVX2 static D AddScaledProduct(D s, double scale, F a, F b) {
    const __m256d k = _mm256_set1_pd(scale);
    return {_mm256_fmadd_pd(_mm256_mul_pd(k, _mm256_cvtps_pd(_mm256_castps256_ps128(a))),
                            _mm256_cvtps_pd(_mm256_castps256_ps128(b)), s.low),
            _mm256_fmadd_pd(_mm256_mul_pd(k, _mm256_cvtps_pd(_mm256_extractf128_ps(a, 1))),
                            _mm256_cvtps_pd(_mm256_extractf128_ps(b, 1)), s.high)};
  }
};

#endif

}  // namespace quorvel
