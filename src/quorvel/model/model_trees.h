#pragma once

#include <cstddef>

#include "quorvel/model/model.h"

namespace quorvel {

// Visits every tree of `model` in model order: per block its token trees,
// then its gate tree. Covers are handed around and stored in this order.
template <typename M, typename Visit>
void ForEachTree(M& model, const Visit& visit) {
  for (auto& block : model.blocks) {
    for (auto& tree : block.token_trees) visit(tree);
    visit(block.gate_tree);
  }
}

inline size_t NumTrees(const Model& model) {
  size_t count = 0;
  for (const AttentiveBlock& block : model.blocks) count += block.token_trees.size() + 1;
  return count;
}

// True when every tree carries its training covers.
inline bool HasAllCovers(const Model& model) {
  bool all = true;
  ForEachTree(model, [&](const Tree& tree) { all = all && tree.HasCovers(); });
  return all;
}

}  // namespace quorvel
