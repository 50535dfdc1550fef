/*
 * Computes a tree's training covers. Each row's weight is added into the leaf it reached. Each
 * node's cover is then filled, by recursion from the root, as the sum of its two children's
 * covers.
 */
#include "quorvel/tree/tree_covers.h"

#include <utility>
#include <vector>

namespace quorvel {

namespace {

// Post-order: both subtrees are filled before this node's cover is written.
double SumNode(Tree* tree, int32_t ref) {
  if (ref < 0) return tree->leaf_cover[~ref];
  const double cover = SumNode(tree, tree->left_child[ref]) + SumNode(tree, tree->right_child[ref]);
  tree->node_cover[ref] = cover;
  return cover;
}

}  // namespace

bool AddLeafCovers(int32_t num_leaves, const int16_t* leaf_of, int32_t num_rows, const float* weights,
                   double* leaf_cover) {
  for (int32_t i = 0; i < num_rows; ++i) {
    const int32_t leaf = leaf_of[i];
    // Stops at the first entry outside 0 .. num_leaves - 1; the weights of earlier rows stay
    // added.
    if (leaf < 0 || leaf >= num_leaves) return false;
    leaf_cover[leaf] += weights != nullptr ? static_cast<double>(weights[i]) : 1.0;
  }
  return true;
}

void SetLeafCovers(Tree* tree, std::vector<double> leaf_cover) {
  tree->leaf_cover = std::move(leaf_cover);
  tree->node_cover.assign(tree->split_feature.size(), 0.0);
  if (tree->NumNodes() > 0) SumNode(tree, 0);
}

bool SetCovers(Tree* tree, const int16_t* leaf_of, int32_t num_rows, const float* weights) {
  std::vector<double> leaf_cover(tree->num_leaves, 0.0);
  if (!AddLeafCovers(tree->num_leaves, leaf_of, num_rows, weights, leaf_cover.data())) {
    // Both are cleared so that HasCovers reports false.
    tree->node_cover.clear();
    tree->leaf_cover.clear();
    return false;
  }
  SetLeafCovers(tree, std::move(leaf_cover));
  return true;
}

}  // namespace quorvel
