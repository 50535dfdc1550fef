#pragma once

#include <cstdint>
#include <vector>

namespace quorvel {

// Self-attention score of every (head, query token, key token, query leaf,
// key leaf), unmasked. Ordered so that one sample's lookups touch few cache
// lines: heads innermost, and the scores of query token j in leaf a together.
struct SelfAttnLUT {
  int32_t num_heads = 0;   // H
  int32_t num_tokens = 0;  // P
  int32_t max_leaves = 0;  // Lmax
  std::vector<int32_t> token_leaves;  // L_p
  std::vector<float> table;           // [(((j*Lmax + a)*P + m)*Lmax + b)*H + h]

  int64_t Index(int32_t h, int32_t j, int32_t m, int32_t a, int32_t b) const {
    return (((static_cast<int64_t>(j) * max_leaves + a) * num_tokens + m) * max_leaves + b) * num_heads + h;
  }
  float Score(int32_t h, int32_t j, int32_t m, int32_t a, int32_t b) const { return table[Index(h, j, m, a, b)]; }
};

}  // namespace quorvel
