#pragma once

#include <cstdint>
#include <vector>

#include "quorvel/data/bin_mapper.h"
#include "quorvel/tree/tree.h"

namespace quorvel {

// Trees restated on raw feature values, so that rows are routed without
// binning them. Each node's test is derived from Tree::GoesLeft and the
// feature's numerical mapper: MapValue is nondecreasing in x for non-NaN x,
// so the non-missing bins going left must form a prefix 1..k, and
// bin(x) <= k exactly when x <= upper_bounds[k-1] (0 < k < bins). A tree
// with a node where this does not hold (bounds not strictly increasing, more
// bins than 8 bits hold, a category set on a numerical mapper that is not a
// prefix) is not added.
//
// A feature with a categorical mapper (given at construction) is routed by its
// bin: the row holds MapValue(x) in a key column of its own, and a node on it
// keeps the set of bins that go left, 256 bits.
//
// Values are compared as ordered integer keys (RowKeys), each feature twice:
// with NaN below every value for nodes that send it left, above every value
// for the others, so every test is one comparison. Children of a node are
// adjacent (left, then right) and a leaf routes to itself, so rows can be
// stepped in lockstep without a branch on the row.
class ValueTrees {
 public:
  // Without mappers no feature is routed by category bins.
  explicit ValueTrees(int32_t num_features = 0) : num_features_(num_features) {}
  explicit ValueTrees(const std::vector<BinMapper>& mappers);

  // Appends `tree`, routed as with bins from `mappers` (num_features of
  // them); returns its index, or -1 when it cannot be restated (nothing is
  // added then).
  int32_t Add(const Tree& tree, const std::vector<BinMapper>& mappers);

  // Keys per row.
  int32_t KeyWidth() const {
    return 2 * num_features_ + static_cast<int32_t>(category_features_.size());
  }

  // The KeyWidth() keys of the num_features values x: key c at
  // keys[c * key_stride].
  void RowKeys(const float* x, int32_t* keys, int32_t key_stride = 1) const;

  // RowKeys of rows [0, num_rows) of the row-major matrix X (num_features
  // values a row): key c of row r at keys[c * key_stride + r]. Eight rows
  // at a time in vector lanes where the machine has them, unless
  // `vector_lanes` is false; the keys are the same.
  void BatchKeys(const float* X, int32_t num_rows, int32_t* keys, int32_t key_stride, bool vector_lanes = true) const;

  // leaf[r * leaf_stride] = leaf of tree `index` for row r, whose key c is
  // at keys[c * key_stride + r], r in [0, count). `node` is scratch for
  // `count` entries. Rows run in vector lanes where the machine has them,
  // unless `vector_lanes` is false; the leaves are the same.
  void Leaves(int32_t index, const int32_t* keys, int32_t key_stride, int32_t count, int32_t* node, int16_t* leaf,
              int32_t leaf_stride, bool vector_lanes = true) const;

 private:
  struct Node {
    int32_t column;       // key read from the row
    int32_t bound;        // key <= bound goes left; a category bin column: its first word in left_bins_
    int32_t first_child;  // left child; the right one follows. A leaf: its own index - 1
  };

  // A node's test for routing by exclusion: a row whose key exceeds the
  // bound goes right, which rules out every leaf of the left subtree
  // (bits of leaf positions, left to right). The row's leaf is the leftmost
  // one no test rules out. Stored as what the vector step compares and
  // keeps: a row goes left when `above` > key (above = bound + 1, which
  // does not wrap: bounds stay below INT32_MAX), and a row going right
  // keeps only the positions in `kept` (every bit but the left subtree's).
  struct Test {
    int32_t column;
    int32_t above;
    uint32_t kept;
  };

  template <bool kCategoryBins>
  void Step(int32_t index, const int32_t* keys, int32_t key_stride, int32_t count, int32_t* node) const;
  // Fills tests_ and leaf_at_ for the tree just added at `root` when it has
  // no category-bin node and at most 32 leaves.
  void AddTests(int32_t root);

  int32_t num_features_;
  std::vector<Node> nodes_;
  std::vector<int16_t> leaf_;   // per node: leaf number, in leaves
  std::vector<int32_t> root_;   // per tree
  std::vector<int32_t> depth_;  // per tree: steps from the root to its deepest leaf
  std::vector<int8_t> counts_bounds_;  // per feature: mapper fit for value tests (1), not (0), unknown (-1)
  std::vector<int32_t> category_features_;    // features routed by bin, in key column order
  std::vector<BinMapper> category_mappers_;   // their mappers
  std::vector<int32_t> category_column_;      // per feature: its bin key column, or -1
  std::vector<uint64_t> left_bins_;           // per category node, 4 words: bit b set when bin b goes left
  std::vector<uint8_t> has_category_bins_;    // per tree: whether a node reads a bin column
  std::vector<Test> tests_;                   // per tree with tests: one per internal node
  std::vector<uint8_t> leaf_at_;              // per tree with tests: leaf number of each of 32 positions
  std::vector<int32_t> first_test_;           // per tree: its first test, or -1 without tests
  std::vector<int32_t> num_tests_;            // per tree
  std::vector<int32_t> first_position_;       // per tree: its leaf_at_ entries
};

}  // namespace quorvel
