#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

namespace quorvel {

// The largest leaf count among a block's token trees (`leaf_counts`, one per
// tree), which sizes the per-leaf score tables; at least 1, as every tree has
// a leaf.
inline int32_t MaxLeaves(const std::vector<int32_t>& leaf_counts) {
  int32_t max_leaves = 1;
  for (const int32_t leaves : leaf_counts) max_leaves = std::max(max_leaves, leaves);
  return max_leaves;
}

}  // namespace quorvel
