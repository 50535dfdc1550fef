#pragma once

#include <cstdint>
#include <vector>

#include "quorvel/tree/tree.h"

namespace quorvel {

// Fills the tree's covers from the leaf each of `num_rows` rows reached
// (leaf_of[i]) and their weights (null: every row weighs 1). A node's cover
// is the sum of its children's. Returns false, leaving no covers, when some
// leaf_of entry is not a leaf of the tree.
bool SetCovers(Tree* tree, const int16_t* leaf_of, int32_t num_rows, const float* weights);

// SetCovers in two halves, for covers summed over rows held in several
// places: adds each row's weight, in row order, to `leaf_cover[leaf_of[i]]`
// (num_leaves values) and returns false when some leaf_of entry is not a
// leaf; then SetLeafCovers gives the tree those leaf covers and derives
// every node's as the sum of its children's.
bool AddLeafCovers(int32_t num_leaves, const int16_t* leaf_of, int32_t num_rows, const float* weights,
                   double* leaf_cover);
void SetLeafCovers(Tree* tree, std::vector<double> leaf_cover);

// Cover of child reference `ref` (a node when >= 0, leaf ~ref otherwise).
inline double CoverOf(const Tree& tree, int32_t ref) {
  return ref >= 0 ? tree.node_cover[ref] : tree.leaf_cover[~ref];
}

// The share of `parent`'s rows that child reference `child` receives. A node
// no training row reached splits its (empty) share evenly, so that every
// path keeps a defined weight.
inline double CoverFraction(const Tree& tree, int32_t parent, int32_t child) {
  const double total = tree.node_cover[parent];
  return total > 0.0 ? CoverOf(tree, child) / total : 0.5;
}

}  // namespace quorvel
