#pragma once

#include <cstdint>
#include <vector>

#include "quorvel/tree/tree.h"

namespace quorvel {

// Routes many rows of feature-major bins through one tree. The routing rule
// is tabled per node and bin value, so a step down is three loads with no
// branch on the data. Expects nodes stored after their
// parent, as the learner and the model file keep them. Refers to the tree and the bins, which
// must outlive it.
class LeafRouter {
 public:
  LeafRouter(const Tree& tree, const std::vector<std::vector<uint8_t>>& bins);

  // leaf[r * stride] = Tree::LeafOfColumns(bins, r) for rows r in [begin, end).
  void Route(int64_t begin, int64_t end, int16_t* leaf, int64_t stride) const;

 private:
  const Tree& tree_;
  std::vector<uint8_t> goes_right_;       // node * 256 + bin: 0 left, 1 right
  std::vector<int32_t> children_;         // node * 2: left child, then right child
  std::vector<const uint8_t*> column_;    // each node's bin column
  int32_t depth_ = 0;                     // nodes on the longest path from the root
};

}  // namespace quorvel
