#pragma once

#include <cstdint>
#include <vector>

namespace quorvel {

// Readout score of every (head, token, gate leaf, token leaf), so the forward
// pass does one lookup instead of a d-dimensional dot product.
struct ReadoutLUT {
  int32_t num_heads = 0;    // H
  int32_t num_tokens = 0;   // P
  int32_t gate_leaves = 0;  // G
  int32_t max_leaves = 0;   // Lmax = largest L_p
  std::vector<int32_t> token_leaves;  // L_p
  std::vector<float> table;           // [((h*P + p)*G + g)*Lmax + l]; l >= L_p unused

  float Score(int32_t h, int32_t p, int32_t g, int32_t l) const {
    return table[((static_cast<int64_t>(h) * num_tokens + p) * gate_leaves + g) * max_leaves + l];
  }
};

}  // namespace quorvel
