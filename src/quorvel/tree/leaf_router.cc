#include "quorvel/tree/leaf_router.h"

#include <cstddef>

namespace quorvel {

LeafRouter::LeafRouter(const Tree& tree, const std::vector<std::vector<uint8_t>>& bins) : tree_(tree) {
  if (tree.num_leaves <= 1) return;
  const int32_t num_nodes = tree.NumNodes();
  goes_left_.resize(static_cast<size_t>(num_nodes) * 256);
  column_.resize(num_nodes);
  for (int32_t node = 0; node < num_nodes; ++node) {
    tree.GoesLeftTable(node, goes_left_.data() + static_cast<size_t>(node) * 256);
    column_[node] = bins[tree.split_feature[node]].data();
  }
}

void LeafRouter::Route(int64_t begin, int64_t end, int16_t* leaf, int64_t stride) const {
  if (tree_.num_leaves <= 1) {
    for (int64_t r = begin; r < end; ++r) leaf[r * stride] = 0;
    return;
  }
  const uint8_t* goes_left = goes_left_.data();
  const uint8_t* const* column = column_.data();
  const int32_t* left = tree_.left_child.data();
  const int32_t* right = tree_.right_child.data();
  for (int64_t r = begin; r < end; ++r) {
    int32_t node = 0;
    do {
      const bool to_left = goes_left[static_cast<size_t>(node) * 256 + column[node][r]] != 0;
      node = to_left ? left[node] : right[node];
    } while (node >= 0);
    leaf[r * stride] = static_cast<int16_t>(~node);
  }
}

}  // namespace quorvel
