#pragma once

#include <cmath>
#include <cstdint>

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
    out[p] = std::exp(scores[p] - max_score);
    z += out[p];
  }
  const float inv = 1.0f / (z + 1e-15f);
  for (int32_t p = 0; p < n; ++p) out[p] *= inv;
  if (log_out != nullptr) {
    const float log_z = std::log(z + 1e-15f);
    for (int32_t p = 0; p < n; ++p) log_out[p] = scores[p] - max_score - log_z;
  }
}

}  // namespace quorvel
