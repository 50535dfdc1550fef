#pragma once

#include <cstdint>
#include <vector>

namespace quorvel {

// Two heads whose mean self-attention matrices point the same way.
struct HeadPair {
  int32_t first = -1;   // lower head number, -1 when no pair was found
  int32_t second = -1;  // higher head number
};

// The first head pair (a < b, a outer) whose mean self-attention matrices,
// each centred on the uniform 1/P, have cosine similarity above 0.99 while
// both have squared norm above 1e-4. `head_stats` holds H matrices of P*P
// entries, head-major.
HeadPair FindNearIdenticalHeads(const std::vector<double>& head_stats, int32_t num_heads,
                                int32_t num_tokens);

}  // namespace quorvel
