#pragma once

#include <cmath>
#include <cstdint>

#include "quorvel/simd/exp_float.h"

namespace quorvel {

// Single-precision softmax of num_rows rows of n > 0 scores, row r at
// scores[r*n]: subtract the row's first maximum, ExpFloat, divide by
// Z + 1e-15f with Z summed in order. Writes log weights (score - max -
// log(Z + 1e-15f)) when log_out is not null. out may be scores itself. The
// exponentials of all rows are taken in one array pass.
inline void SoftmaxRows(const float* scores, int32_t num_rows, int32_t n, float* out, float* log_out = nullptr) {
  const int64_t total = static_cast<int64_t>(num_rows) * n;
  for (int32_t row = 0; row < num_rows; ++row) {
    const float* row_scores = scores + static_cast<int64_t>(row) * n;
    float* row_out = out + static_cast<int64_t>(row) * n;
    float max_score = row_scores[0];
    for (int32_t p = 1; p < n; ++p) {
      if (row_scores[p] > max_score) max_score = row_scores[p];
    }
    for (int32_t p = 0; p < n; ++p) row_out[p] = row_scores[p] - max_score;
  }
  if (log_out != nullptr) {
    for (int64_t e = 0; e < total; ++e) log_out[e] = out[e];
  }
  ExpFloatArray(out, total);
  for (int32_t row = 0; row < num_rows; ++row) {
    float* row_out = out + static_cast<int64_t>(row) * n;
    float z = 0.0f;
    for (int32_t p = 0; p < n; ++p) z += row_out[p];
    const float inv = 1.0f / (z + 1e-15f);
    for (int32_t p = 0; p < n; ++p) row_out[p] *= inv;
    if (log_out != nullptr) {
      float* row_log = log_out + static_cast<int64_t>(row) * n;
      const float log_z = std::log(z + 1e-15f);
      for (int32_t p = 0; p < n; ++p) row_log[p] = row_log[p] - log_z;
    }
  }
}

// One row of SoftmaxRows.
inline void Softmax(const float* scores, int32_t n, float* out, float* log_out = nullptr) {
  SoftmaxRows(scores, 1, n, out, log_out);
}

}  // namespace quorvel
