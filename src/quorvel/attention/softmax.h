#pragma once

#include <cmath>
#include <cstdint>

#include "quorvel/attention/exp_float.h"
#include "quorvel/attention/lanes.h"

namespace quorvel {

// Single-precision softmax over n > 0 scores: subtract the first maximum,
// divide by Z + 1e-15f. Writes log weights too when log_out is not null.
inline void Softmax(const float* scores, int32_t n, float* out, float* log_out = nullptr) {
  float max_score = scores[0];
  for (int32_t p = 1; p < n; ++p) {
    if (scores[p] > max_score) max_score = scores[p];
  }
  float z = 0.0f;
  for (int32_t p = 0; p < n; ++p) {
    out[p] = ExpFloat(scores[p] - max_score);
    z += out[p];
  }
  const float inv = 1.0f / (z + 1e-15f);
  for (int32_t p = 0; p < n; ++p) out[p] *= inv;
  if (log_out != nullptr) {
    const float log_z = std::log(z + 1e-15f);
    for (int32_t p = 0; p < n; ++p) log_out[p] = scores[p] - max_score - log_z;
  }
}

// Softmax (no log weights) of num_rows rows of n > 0 scores each, row r at
// scores[r*n]; gives exactly the bits of Softmax row by row. The elementwise
// steps run in lanes; scores is overwritten.
inline void SoftmaxRows(float* scores, int32_t num_rows, int32_t n, float* out) {
  for (int32_t row = 0; row < num_rows; ++row) {
    float* row_scores = scores + static_cast<int64_t>(row) * n;
    float* row_out = out + static_cast<int64_t>(row) * n;
    float max_score = row_scores[0];
    for (int32_t p = 1; p < n; ++p) max_score = row_scores[p] > max_score ? row_scores[p] : max_score;
    ForEachLanes(n, [&](int32_t p, auto lane) {
      using L = decltype(lane);
      L::Store(row_scores + p, L::Load(row_scores + p) - L::Splat(max_score));
    });
    float z = 0.0f;
    for (int32_t p = 0; p < n; ++p) {
      row_out[p] = ExpFloat(row_scores[p]);
      z += row_out[p];
    }
    const float inv = 1.0f / (z + 1e-15f);
    ForEachLanes(n, [&](int32_t p, auto lane) {
      using L = decltype(lane);
      L::Store(row_out + p, L::Load(row_out + p) * L::Splat(inv));
    });
  }
}

// Softmax with log weights of num_rows rows of n > 0 scores each, row r at
// scores[r*n]; gives exactly the bits of Softmax row by row, with the
// exponentials of all rows taken in one array pass.
inline void SoftmaxRowsWithLog(const float* scores, int32_t num_rows, int32_t n, float* out, float* log_out) {
  const int64_t total = static_cast<int64_t>(num_rows) * n;
  for (int32_t row = 0; row < num_rows; ++row) {
    const float* row_scores = scores + static_cast<int64_t>(row) * n;
    float max_score = row_scores[0];
    for (int32_t p = 1; p < n; ++p) {
      if (row_scores[p] > max_score) max_score = row_scores[p];
    }
    for (int32_t p = 0; p < n; ++p) out[row * n + p] = row_scores[p] - max_score;
  }
  for (int64_t e = 0; e < total; ++e) log_out[e] = out[e];
  ExpFloatArray(out, total);
  for (int32_t row = 0; row < num_rows; ++row) {
    float* row_out = out + static_cast<int64_t>(row) * n;
    float* row_log = log_out + static_cast<int64_t>(row) * n;
    float z = 0.0f;
    for (int32_t p = 0; p < n; ++p) z += row_out[p];
    const float inv = 1.0f / (z + 1e-15f);
    for (int32_t p = 0; p < n; ++p) row_out[p] *= inv;
    const float log_z = std::log(z + 1e-15f);
    for (int32_t p = 0; p < n; ++p) row_log[p] = row_log[p] - log_z;
  }
}

}  // namespace quorvel
