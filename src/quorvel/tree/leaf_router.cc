#include "quorvel/tree/leaf_router.h"

#include <algorithm>
#include <cstddef>

namespace quorvel {

LeafRouter::LeafRouter(const Tree& tree, const std::vector<std::vector<uint8_t>>& bins) : tree_(tree) {
  if (tree.num_leaves <= 1) return;
  const int32_t num_nodes = tree.NumNodes();
  goes_right_.resize(static_cast<size_t>(num_nodes) * 256);
  children_.resize(static_cast<size_t>(num_nodes) * 2);
  column_.resize(num_nodes);
  for (int32_t node = 0; node < num_nodes; ++node) {
    uint8_t* goes_right = goes_right_.data() + static_cast<size_t>(node) * 256;
    tree.GoesLeftTable(node, goes_right);
    for (int32_t bin = 0; bin < 256; ++bin) goes_right[bin] ^= 1;
    children_[2 * node] = tree.left_child[node];
    children_[2 * node + 1] = tree.right_child[node];
    column_[node] = bins[tree.split_feature[node]].data();
  }
  // Nodes are appended after their parent, so one pass in order finds every depth.
  std::vector<int32_t> depth(num_nodes, 1);
  for (int32_t node = 0; node < num_nodes; ++node) {
    for (const int32_t child : {tree.left_child[node], tree.right_child[node]}) {
      if (child > node) depth[child] = std::max(depth[child], depth[node] + 1);
    }
    depth_ = std::max(depth_, depth[node]);
  }
}

void LeafRouter::Route(int64_t begin, int64_t end, int16_t* leaf, int64_t stride) const {
  if (tree_.num_leaves <= 1) {
    for (int64_t r = begin; r < end; ++r) leaf[r * stride] = 0;
    return;
  }
  const uint8_t* goes_right = goes_right_.data();
  const uint8_t* const* column = column_.data();
  const int32_t* children = children_.data();
  // A group of rows steps down together, one level a pass, so the rows'
  // chains of dependent loads overlap; a row already in a leaf stays there.
  constexpr int64_t kGroup = 16;
  int32_t node[kGroup];
  for (int64_t first = begin; first < end; first += kGroup) {
    const int64_t count = std::min(kGroup, end - first);
    for (int64_t j = 0; j < count; ++j) node[j] = 0;
    for (int32_t pass = 0; pass < depth_; ++pass) {
      int32_t inner = 0;  // negative while a row is at an internal node
      for (int64_t j = 0; j < count; ++j) {
        const int32_t at = node[j];
        const int32_t safe = at < 0 ? 0 : at;
        // The child comes from a load, not a choice between two: a compiler
        // would turn the choice into a branch that the data mispredicts.
        const uint8_t bin = column[safe][first + j];
        const int32_t next = children[2 * safe + goes_right[static_cast<size_t>(safe) * 256 + bin]];
        node[j] = at < 0 ? at : next;
        inner |= ~node[j];
      }
      if (inner >= 0) break;
    }
    for (int64_t j = 0; j < count; ++j) leaf[(first + j) * stride] = static_cast<int16_t>(~node[j]);
  }
}

}  // namespace quorvel
