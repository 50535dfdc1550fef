#pragma once

#include <cstdint>
#include <vector>

#include "quorvel/common/limits.h"
#include "quorvel/tree/tree.h"
#include "quorvel/tree/tree_covers.h"

namespace quorvel {

// 1/n for every n a path of a tree with at most kMaxTreeLeaves leaves meets,
// so that TreeShap's inner loops multiply instead of dividing.
struct PathInverseTable {
  double of[kMaxTreeLeaves + 4];
  constexpr PathInverseTable() : of() {
    for (int32_t n = 1; n < kMaxTreeLeaves + 4; ++n) of[n] = 1.0 / n;
  }
};
inline constexpr PathInverseTable kPathInverse{};

// Path-dependent TreeSHAP (Lundberg, Erion and Lee, "Consistent
// individualized feature attribution for tree ensembles", Algorithm 2): the
// Shapley values of one tree's output on one row, where a feature left out
// of a coalition is integrated out by sending the row down both children in
// proportion to their training covers. One pass over the tree costs
// O(leaves * depth^2).
//
// The tree's leaf values stay with the caller: Run reports, for every leaf
// and every feature on the path to it, the coefficient c such that the
// feature's Shapley value gains c * value(leaf). Summed over features, the
// coefficients of a leaf are 1 for the row's own leaf minus the leaf's share
// (LeafShares), so the values add up to the row's leaf value minus the tree's
// expected output. The tree must carry covers (Tree::HasCovers).
class TreeShap {
 public:
  // `emit(feature, coefficient, leaf)`; `bin_of(feature)` gives the row's bin.
  template <typename BinOf, typename Emit>
  void Run(const Tree& tree, const BinOf& bin_of, const Emit& emit) {
    if (tree.num_leaves <= 1 || tree.num_leaves > kMaxTreeLeaves) return;
    const size_t depth = static_cast<size_t>(tree.num_leaves);
    const size_t need = (depth + 2) * (depth + 3) / 2;
    if (path_.size() < need) path_.resize(need);
    Recurse(tree, bin_of, LeafCoefficients<Emit>{emit}, 0, path_.data(), 0, 1.0, 1.0, -1);
  }

  // As Run, and at each leaf, for every two features i != j on its path,
  // `emit_pair(i, j, coefficient, leaf)`: j's coefficient in the game where
  // i always follows the row minus the one where i is always integrated out
  // by covers. Half of it, times value(leaf), is the Shapley interaction
  // value of i with j. Both games share the path without i, whose weights
  // come from unwinding i; i's own splits let through one_fraction of the
  // row in the first and zero_fraction in the second. O(depth^3) per leaf.
  template <typename BinOf, typename Emit, typename EmitPair>
  void RunWithPairs(const Tree& tree, const BinOf& bin_of, const Emit& emit, const EmitPair& emit_pair) {
    if (tree.num_leaves <= 1 || tree.num_leaves > kMaxTreeLeaves) return;
    const size_t depth = static_cast<size_t>(tree.num_leaves);
    const size_t need = (depth + 2) * (depth + 3) / 2;
    if (path_.size() < need) path_.resize(need);
    if (without_.size() < depth + 2) without_.resize(depth + 2);
    Recurse(tree, bin_of, LeafPairs<Emit, EmitPair>{emit, emit_pair, without_.data()}, 0, path_.data(), 0, 1.0,
            1.0, -1);
  }

 private:
  struct PathElement {
    int32_t feature;       // -1 for the root's placeholder
    double zero_fraction;  // share of rows passing when the feature is left out
    double one_fraction;   // 1 when the row itself passes, else 0
    double weight;         // permutation weight of the subsets of this size
  };

  // The path grows by one element; the weights of every subset size update.
  static void Extend(PathElement* path, int32_t length, double zero_fraction, double one_fraction,
                     int32_t feature) {
    const double* inv = kPathInverse.of;
    path[length] = PathElement{feature, zero_fraction, one_fraction, length == 0 ? 1.0 : 0.0};
    const double scale = inv[length + 1];
    for (int32_t i = length - 1; i >= 0; --i) {
      path[i + 1].weight += one_fraction * path[i].weight * (i + 1) * scale;
      path[i].weight = zero_fraction * path[i].weight * (length - i) * scale;
    }
  }

  // Undoes Extend of element `index` (last element at `last`). A one
  // fraction is 0 or 1: the row either passes or not.
  static void Unwind(PathElement* path, int32_t last, int32_t index) {
    const double* inv = kPathInverse.of;
    const bool one = path[index].one_fraction != 0.0;
    const double zero = path[index].zero_fraction;
    double next = path[last].weight;
    if (one) {
      const double zero_scaled = zero * inv[last + 1];
      for (int32_t j = last - 1; j >= 0; --j) {
        const double kept = path[j].weight;
        path[j].weight = next * (last + 1) * inv[j + 1];
        next = kept - path[j].weight * zero_scaled * (last - j);
      }
    } else {
      const double scale = (last + 1) / zero;
      for (int32_t j = last - 1; j >= 0; --j) path[j].weight = path[j].weight * scale * inv[last - j];
    }
    for (int32_t j = index; j < last; ++j) {
      path[j].feature = path[j + 1].feature;
      path[j].zero_fraction = path[j + 1].zero_fraction;
      path[j].one_fraction = path[j + 1].one_fraction;
    }
  }

  // Sum of the weights Unwind(index) would leave, without changing the path.
  static double UnwoundSum(const PathElement* path, int32_t last, int32_t index) {
    const double* inv = kPathInverse.of;
    const double zero = path[index].zero_fraction;
    double total = 0.0;
    if (path[index].one_fraction != 0.0) {
      const double zero_scaled = zero * inv[last + 1];
      double next = path[last].weight;
      for (int32_t j = last - 1; j >= 0; --j) {
        const double w = next * (last + 1) * inv[j + 1];
        total += w;
        next = path[j].weight - w * zero_scaled * (last - j);
      }
    } else {
      for (int32_t j = last - 1; j >= 0; --j) total += path[j].weight * inv[last - j];
      total *= (last + 1) / zero;
    }
    return total;
  }

  // What Run does at a leaf: every path feature's coefficient.
  template <typename Emit>
  struct LeafCoefficients {
    const Emit& emit;
    void operator()(const PathElement* path, int32_t last, int32_t leaf) const {
      for (int32_t i = 1; i <= last; ++i) {
        const double w = UnwoundSum(path, last, i);
        emit(path[i].feature, w * (path[i].one_fraction - path[i].zero_fraction), leaf);
      }
    }
  };

  // What RunWithPairs does at a leaf: the coefficients, then for each path
  // feature i those of the others on the path unwound without i.
  template <typename Emit, typename EmitPair>
  struct LeafPairs {
    const Emit& emit;
    const EmitPair& emit_pair;
    PathElement* without;
    void operator()(const PathElement* path, int32_t last, int32_t leaf) const {
      LeafCoefficients<Emit>{emit}(path, last, leaf);
      for (int32_t i = 1; i <= last; ++i) {
        const double gate = path[i].one_fraction - path[i].zero_fraction;
        for (int32_t k = 0; k <= last; ++k) without[k] = path[k];
        Unwind(without, last, i);
        for (int32_t j = 1; j < last; ++j) {
          const double w = UnwoundSum(without, last - 1, j);
          emit_pair(path[i].feature, without[j].feature,
                    w * (without[j].one_fraction - without[j].zero_fraction) * gate, leaf);
        }
      }
    }
  };

  // `parent` holds `length` elements; this level works on a copy just after them.
  template <typename BinOf, typename AtLeaf>
  void Recurse(const Tree& tree, const BinOf& bin_of, const AtLeaf& at_leaf, int32_t ref, PathElement* parent,
               int32_t length, double zero_fraction, double one_fraction, int32_t feature) {
    PathElement* path = parent + length;
    for (int32_t i = 0; i < length; ++i) path[i] = parent[i];
    Extend(path, length, zero_fraction, one_fraction, feature);
    int32_t last = length;
    if (ref < 0) {
      at_leaf(path, last, ~ref);
      return;
    }
    const int32_t split = tree.split_feature[ref];
    const bool left = tree.GoesLeft(ref, bin_of(split));
    const int32_t hot = left ? tree.left_child[ref] : tree.right_child[ref];
    const int32_t cold = left ? tree.right_child[ref] : tree.left_child[ref];
    // A feature met again on the path enters once, with both fractions multiplied.
    double incoming_zero = 1.0;
    double incoming_one = 1.0;
    for (int32_t k = 1; k <= last; ++k) {
      if (path[k].feature != split) continue;
      incoming_zero = path[k].zero_fraction;
      incoming_one = path[k].one_fraction;
      Unwind(path, last, k);
      --last;
      break;
    }
    // A branch no row takes, with or without the feature, adds nothing (and
    // would divide by its zero fractions when unwound).
    const double hot_zero = incoming_zero * CoverFraction(tree, ref, hot);
    if (hot_zero != 0.0 || incoming_one != 0.0)
      Recurse(tree, bin_of, at_leaf, hot, path, last + 1, hot_zero, incoming_one, split);
    const double cold_zero = incoming_zero * CoverFraction(tree, ref, cold);
    if (cold_zero != 0.0) Recurse(tree, bin_of, at_leaf, cold, path, last + 1, cold_zero, 0.0, split);
  }

  std::vector<PathElement> path_;
  std::vector<PathElement> without_;  // RunWithPairs: a leaf's path without one feature
};

// Each leaf's share of the tree's rows (the product of cover fractions on
// its path); the tree's expected output is the share-weighted sum of its leaf
// values. `share` receives num_leaves values.
void LeafShares(const Tree& tree, std::vector<double>* share);

}  // namespace quorvel
