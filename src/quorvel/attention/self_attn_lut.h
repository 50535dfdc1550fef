#pragma once

#include <cstdint>
#include <vector>

namespace quorvel {

// Self-attention score of every (head, query token, key token, query leaf,
// key leaf), unmasked.
struct SelfAttnLUT {
  int32_t num_heads = 0;   // H
  int32_t num_tokens = 0;  // P
  int32_t max_leaves = 0;  // Lmax
  std::vector<int32_t> token_leaves;  // L_p
  std::vector<float> table;           // [(((h*P + j)*P + m)*Lmax + a)*Lmax + b]

  float Score(int32_t h, int32_t j, int32_t m, int32_t a, int32_t b) const {
    const int64_t row = (static_cast<int64_t>(h) * num_tokens + j) * num_tokens + m;
    return table[(row * max_leaves + a) * max_leaves + b];
  }
};

}  // namespace quorvel
