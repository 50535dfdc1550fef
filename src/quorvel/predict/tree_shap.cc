/*
 * Computes each leaf's share of the tree by multiplying CoverFraction along the path from the
 * root.
 */
#include "quorvel/predict/tree_shap.h"

namespace quorvel {

namespace {

// A negative ref is a leaf numbered ~ref, so ref -1 is leaf 0.
void Descend(const Tree& tree, int32_t ref, double share, std::vector<double>* out) {
  if (ref < 0) {
    (*out)[~ref] = share;
    return;
  }
  Descend(tree, tree.left_child[ref], share * CoverFraction(tree, ref, tree.left_child[ref]), out);
  Descend(tree, tree.right_child[ref], share * CoverFraction(tree, ref, tree.right_child[ref]), out);
}

}  // namespace

void LeafShares(const Tree& tree, std::vector<double>* share) {
  share->assign(tree.num_leaves, 0.0);
  // A one-leaf tree gives its single leaf the whole share without reading child arrays.
  if (tree.num_leaves <= 1) {
    (*share)[0] = 1.0;
    return;
  }
  Descend(tree, 0, 1.0, share);
}

}  // namespace quorvel
