#include "quorvel/attention/self_attn_softmax.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "quorvel/common/limits.h"
#include "quorvel/simd/cpu_features.h"
#include "quorvel/simd/exp_float_avx2.h"
#include "quorvel/simd/softmax.h"
#include "quorvel/simd/transpose8.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace quorvel {

namespace {

constexpr float kMaskedScore = -1e30f;

bool Unmasked(const uint32_t* masks, int32_t j, int32_t m) { return (masks[j] >> m) & 1u; }

void SelfAttnSoftmaxPlain(const SelfAttnLUT& lut, const int16_t* leaf_index, int64_t N, const uint32_t* masks,
                          int64_t begin, int64_t end, float* beta) {
  const int32_t P = lut.num_tokens;
  const int32_t H = lut.num_heads;
  const int32_t HP = H * P;
  std::vector<int32_t> leaf(P);
  std::vector<float> scores(static_cast<size_t>(HP) * P);
  for (int64_t i = begin; i < end; ++i) {
    for (int32_t t = 0; t < P; ++t) leaf[t] = leaf_index[t * N + i];
    for (int32_t j = 0; j < P; ++j) {
      const float* query_row = lut.table.data() + lut.Index(0, j, 0, leaf[j], 0);
      for (int32_t m = 0; m < P; ++m) {
        // The heads of one (j, l_j, m, l_m) are adjacent in the table.
        const float* entry = query_row + lut.Index(0, 0, m, 0, leaf[m]);
        const bool unmasked = Unmasked(masks, j, m);
        for (int32_t hd = 0; hd < H; ++hd) scores[(hd * P + j) * P + m] = unmasked ? entry[hd] : kMaskedScore;
      }
    }
    SoftmaxRows(scores.data(), HP, P, beta + (i - begin) * HP * P);
  }
}

#if defined(__x86_64__)


constexpr int32_t kRowLanes = 8;
constexpr int32_t kMaxRows = kMaxTokens * kMaxHeads;

// Lanes are the (query token, head) rows of one sample, eight at a time, so
// the adjacent heads of a table entry land in adjacent lanes; the loop over
// key tokens m runs in the scalar order, so max, sum and quotient see the
// same operations as Softmax.
// kTokens > 0 fixes P at compile time for the common shape; 0 reads it.
template <int32_t kHeads, int32_t kTokens>
QUORVEL_TARGET_AVX2 void SelfAttnSoftmaxAvx2(const SelfAttnLUT& lut, const int16_t* leaf_index, int64_t N,
                                      const uint32_t* masks, int64_t begin, int64_t end, float* beta) {
  const int32_t P = kTokens > 0 ? kTokens : lut.num_tokens;
  const int32_t HP = kHeads * P;
  const int32_t chunks = (HP + kRowLanes - 1) / kRowLanes;
  const int32_t padded_rows = chunks * kRowLanes;
  bool any_masked = false;
  for (int32_t j = 0; j < P; ++j) {
    for (int32_t m = 0; m < P; ++m) any_masked = any_masked || !Unmasked(masks, j, m);
  }
  // Lane r holds query token r / kHeads, head r % kHeads: beta row out_row[r].
  int32_t out_row[kMaxRows];
  for (int32_t r = 0; r < HP; ++r) out_row[r] = (r % kHeads) * P + r / kHeads;
  // Scores of one sample, key token m's at scores_by_key[m]; masked entries
  // and padding lanes keep -1e30f.
  alignas(32) float scores_by_key[kMaxTokens][kMaxRows];
  for (int32_t m = 0; m < P; ++m) {
    for (int32_t r = 0; r < padded_rows; ++r) scores_by_key[m][r] = kMaskedScore;
  }
  const bool transpose_store = P == kRowLanes;
  alignas(32) float exps[kMaxTokens][kRowLanes];
  const float* query_row[kMaxTokens];  // row of (j, l_j)
  int64_t key_offset[kMaxTokens];       // of (m, l_m) within a row
  for (int64_t i = begin; i < end; ++i) {
#pragma GCC unroll 16
    for (int32_t t = 0; t < P; ++t) {
      const int32_t leaf = leaf_index[t * N + i];
      query_row[t] = lut.table.data() + lut.Index(0, t, 0, leaf, 0);
      key_offset[t] = lut.Index(0, 0, t, 0, leaf);
    }
    for (int32_t j = 0; j < P; ++j) {
      const float* row = query_row[j];
      if (any_masked) {
        for (int32_t m = 0; m < P; ++m) {
          if (!Unmasked(masks, j, m)) continue;
          std::memcpy(&scores_by_key[m][j * kHeads], row + key_offset[m], kHeads * sizeof(float));
        }
      } else {
#pragma GCC unroll 16
        for (int32_t m = 0; m < P; ++m) {
          std::memcpy(&scores_by_key[m][j * kHeads], row + key_offset[m], kHeads * sizeof(float));
        }
      }
    }
    float* beta_i = beta + (i - begin) * HP * P;
    for (int32_t c = 0; c < chunks; ++c) {
      __m256 scores[kMaxTokens];
#pragma GCC unroll 16
      for (int32_t m = 0; m < P; ++m) scores[m] = _mm256_load_ps(scores_by_key[m] + c * kRowLanes);
      // max_ps(a, b) is (a > b ? a : b), the scalar update.
      __m256 max_score = scores[0];
#pragma GCC unroll 16
      for (int32_t m = 1; m < P; ++m) max_score = _mm256_max_ps(scores[m], max_score);
      // ExpFloat in registers, then the sum in key order.
#pragma GCC unroll 16
      for (int32_t m = 0; m < P; ++m) scores[m] = exp_float_avx2::Exp8(_mm256_sub_ps(scores[m], max_score));
      __m256 z = _mm256_setzero_ps();
#pragma GCC unroll 16
      for (int32_t m = 0; m < P; ++m) z = _mm256_add_ps(z, scores[m]);
      const __m256 inv = _mm256_div_ps(_mm256_set1_ps(1.0f), _mm256_add_ps(z, _mm256_set1_ps(1e-15f)));
      const int32_t* rows = out_row + c * kRowLanes;
      if (transpose_store) {
        __m256 block[8];
#pragma GCC unroll 16
        for (int32_t m = 0; m < 8; ++m) block[m] = _mm256_mul_ps(scores[m], inv);
        Transpose8(block);
#pragma GCC unroll 16
        for (int32_t lane = 0; lane < kRowLanes; ++lane) _mm256_storeu_ps(beta_i + rows[lane] * P, block[lane]);
      } else {
        for (int32_t m = 0; m < P; ++m) _mm256_store_ps(exps[m], _mm256_mul_ps(scores[m], inv));
        const int32_t used = std::min(kRowLanes, HP - c * kRowLanes);
        for (int32_t lane = 0; lane < used; ++lane) {
          for (int32_t m = 0; m < P; ++m) beta_i[rows[lane] * P + m] = exps[m][lane];
        }
      }
    }
  }
}

#endif

}  // namespace

void SelfAttnSoftmax(const SelfAttnLUT& lut, const int16_t* leaf_index, int64_t num_samples, const uint32_t* masks,
                     int64_t begin, int64_t end, float* beta, bool vector_lanes) {
#if defined(__x86_64__)
  if (vector_lanes && CpuHasAvx2() && lut.num_tokens <= kMaxTokens) {
    using Kernel = void (*)(const SelfAttnLUT&, const int16_t*, int64_t, const uint32_t*, int64_t, int64_t, float*);
    constexpr Kernel kKernels[] = {SelfAttnSoftmaxAvx2<1, 0>, SelfAttnSoftmaxAvx2<2, 0>, SelfAttnSoftmaxAvx2<3, 0>,
                                   SelfAttnSoftmaxAvx2<4, 0>};
    static_assert(sizeof(kKernels) / sizeof(kKernels[0]) == kMaxHeads, "one kernel per head count");
    if (lut.num_tokens == kTunedTokens && lut.num_heads == kTunedHeads) {
      SelfAttnSoftmaxAvx2<kTunedHeads, kTunedTokens>(lut, leaf_index, num_samples, masks, begin, end, beta);
      return;
    }
    if (lut.num_heads >= 1 && lut.num_heads <= kMaxHeads) {
      kKernels[lut.num_heads - 1](lut, leaf_index, num_samples, masks, begin, end, beta);
      return;
    }
  }
#endif
  SelfAttnSoftmaxPlain(lut, leaf_index, num_samples, masks, begin, end, beta);
}

}  // namespace quorvel
