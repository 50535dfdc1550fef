#pragma once

// Internal to the tree learner: the leaf-wise growth loop shared by the
// single- and multi-output learners. Not part of the public interface.

#include <algorithm>
#include <cstdint>
#include <queue>
#include <vector>

#include "quorvel/common/collective.h"
#include "quorvel/tree/row_partition.h"
#include "quorvel/tree/split.h"
#include "quorvel/tree/tree.h"
#include "quorvel/tree/tree_constraints.h"

namespace quorvel {
namespace tree_internal {

// Queue order: true when `a` is taken after `b`.
struct CandidateLess {
  bool operator()(const SplitCandidate& a, const SplitCandidate& b) const {
    // The greatest gain first.
    if (a.gain != b.gain) return a.gain < b.gain;
    // Among equal gains the lower feature index.
    if (a.feature != b.feature) return a.feature > b.feature;
    // Then the lower threshold.
    if (a.threshold != b.threshold) return a.threshold > b.threshold;
    // The leaf number only makes the order total, so the heap never depends
    // on insertion history.
    return a.leaf > b.leaf;
  }
};

using CandidateQueue =
    std::priority_queue<SplitCandidate, std::vector<SplitCandidate>, CandidateLess>;

// Histogram buffers are recycled: a leaf keeps one only while its candidate
// waits in the queue, so memory follows the queue length, not the budget.
// The free list outlives the call (GrowBuffers).
template <typename Hist>
class HistPool {
 public:
  HistPool(size_t num_entries, int K, std::vector<Hist>* free)
      : num_entries_(num_entries), K_(K), free_(*free) {}

  Hist Acquire() {
    if (free_.empty()) return Hist(num_entries_, K_);
    Hist hist = std::move(free_.back());
    free_.pop_back();
    hist.Resize(num_entries_, K_);
    return hist;
  }
  void Release(Hist&& hist) {
    if (!hist.Empty()) free_.push_back(std::move(hist));
    hist = Hist();
  }

 private:
  size_t num_entries_;
  int K_;
  std::vector<Hist>& free_;
};

// Leaf-wise growth shared by Grow, GrowMultiOutput and GrowQuantized over the
// bagged rows of `row_mask`, with ops.K() gradients and Hessians per row
// (doubles, or quantized integers). `Ops` supplies the output-specific parts,
// reading a leaf's rows with their gathered gradients (`gh`):
//   Sums SumRows(const GatheredGH&, count)   this rank's sums, in row order
//   void ReduceSums(Sums*)                   over all ranks
//   Sums Minus(const Sums& parent, const Sums& child)
//   SplitCandidate SearchRoot(rows, count, all ranks' count, const GatheredGH&,
//                             const Sums&, Hist*)
//   void SplitBounds(const SplitCandidate&, const LeafBounds& parent,
//                    LeafBounds* left, LeafBounds* right)
//   bool TracksBounds()                      whether the tree carries its leaves' ranges
//   void EvalChildren(const SplitCandidate& split, right leaf, parent Sums,
//                     Sums* smaller, smaller rows, their count, const GatheredGH&,
//                     search_left, search_right, left and right LeafBounds,
//                     Hist* parent, Hist* smaller,
//                     SplitCandidate* left, SplitCandidate* right)
//     `split` carries the children's row counts over all ranks; the smaller
//     child is the one SmallerIsLeft names. `smaller` holds this rank's sums
//     of it on entry and all ranks' on return (EvalChildren may sum them
//     over the ranks with the histogram, saving a call).
// Row counts that decide the tree are summed over the ranks of a collective
// (CurrentCollective); the local ones only address this rank's rows.
// `leaf_of`, when not null, receives the leaf of each bagged row (num_data
// entries, others untouched): the partition knows it, so no row is routed.
template <typename Ops, typename Value>
Tree GrowLeafWise(const Ops& ops, const std::vector<Value>& grad,
                  const std::vector<Value>& hess, int32_t num_data,
                  const std::vector<bool>& row_mask, GrowBuffers* buffers, int num_leaves,
                  const std::vector<std::vector<uint8_t>>& bins, int64_t min_data,
                  int32_t max_depth, int16_t* leaf_of = nullptr) {
  using Hist = typename Ops::Hist;
  using Sums = typename Ops::Sums;
  struct Leaf {
    int32_t begin = 0;         // first row of the leaf in the partition
    int32_t count = 0;         // number of rows
    int64_t total = 0;         // number of rows over all ranks
    Sums sums;                 // gradient and Hessian sums
    int32_t parent_node = -1;  // -1 for the root leaf
    bool is_left = false;      // side of the parent node
    int32_t depth = 0;
    LeafBounds bounds;         // range of the leaf's value
    Hist hist;                 // empty unless a candidate of this leaf is queued
  };

  RowPartition partition(num_data, row_mask, buffers);
  GatheredValues<Value> gh(grad, hess, ops.K(), buffers);
  Tree tree;
  const int32_t num_rows = partition.NumRows();
  const int64_t total_rows = GlobalSum(static_cast<int64_t>(num_rows));
  if (num_leaves < 2 || total_rows < 2 * min_data) {
    if (leaf_of != nullptr) partition.WriteLeaf(0, num_rows, 0, leaf_of);
    return tree;
  }

  HistPool<Hist> pool(ops.HistEntries(), ops.K(),
                      &buffers->FreeHists(static_cast<const Hist*>(nullptr)));
  std::vector<Leaf> leaves(1);
  leaves[0].count = num_rows;
  leaves[0].total = total_rows;
  if (partition.AllRows()) {
    gh.UseAllRows();
  } else {
    gh.Gather(partition.Rows(0), num_rows);
  }
  leaves[0].sums = ops.SumRows(gh, num_rows);
  ops.ReduceSums(&leaves[0].sums);
  leaves[0].hist = pool.Acquire();

  CandidateQueue queue;
  {
    const SplitCandidate root =
        ops.SearchRoot(partition.Rows(0), num_rows, total_rows, gh, leaves[0].sums,
                       &leaves[0].hist);
    if (root.gain > 0) {
      queue.push(root);
    } else {
      pool.Release(std::move(leaves[0].hist));
    }
  }

  while (!queue.empty() && tree.num_leaves < num_leaves) {
    SplitCandidate best = queue.top();
    queue.pop();
    if (best.gain <= 0 || best.feature < 0) break;
    const int32_t x = best.leaf;
    if (leaves[x].total < 2 * min_data) {
      pool.Release(std::move(leaves[x].hist));
      continue;
    }

    const int32_t y = tree.num_leaves;
    TreeNode node;
    node.split_feature = best.feature;
    node.threshold_bin = static_cast<uint8_t>(best.threshold);
    node.default_left = static_cast<uint8_t>(best.default_left);
    node.left_child = ~x;
    node.right_child = ~y;
    node.is_categorical = best.is_categorical ? 1 : 0;
    node.cat_mask = best.cat_mask;
    node.cat_high = best.cat_high.data();
    node.num_cat_high = static_cast<uint32_t>(best.cat_high.size());

    // The node's routing rule tabled once per bin value, so the per-row test
    // is a single lookup.
    uint8_t goes_left[256];
    node.GoesLeftTable(goes_left);
    const uint8_t* column = bins[best.feature].data();
    const int32_t begin = leaves[x].begin;
    const int32_t count = leaves[x].count;
    const int32_t num_left = partition.Partition(begin, begin + count, column, goes_left);
    const int32_t num_right = count - num_left;
    // The search counted each side's rows in the leaf's histogram, which holds
    // exactly the rows just partitioned (over all ranks): no sum is needed.
    const int64_t total_left = best.left_count;
    const int64_t total_right = leaves[x].total - total_left;
    if (total_left < min_data || total_right < min_data) {
      // Leaf x is never searched again, so its rows may stay as partitioned.
      pool.Release(std::move(leaves[x].hist));
      continue;
    }
    const int32_t k = tree.AddNode(node);
    tree.split_gain.push_back(best.gain);
    ++tree.num_leaves;
    if (leaves[x].parent_node >= 0) {
      auto& link = leaves[x].is_left ? tree.left_child : tree.right_child;
      link[leaves[x].parent_node] = k;
    }

    best.right_count = total_right;
    const bool smaller_is_left = SmallerIsLeft(best);
    const int32_t smaller_begin = smaller_is_left ? begin : begin + num_left;
    const int32_t smaller_count = smaller_is_left ? num_left : num_right;
    const int32_t* smaller_rows = partition.Rows(smaller_begin);
    gh.Gather(smaller_rows, smaller_count);
    Sums smaller_sums = ops.SumRows(gh, smaller_count);

    const int32_t depth = leaves[x].depth + 1;
    const bool depth_allows = max_depth < 0 || depth < max_depth;
    const bool search_left = depth_allows && total_left >= 2 * min_data;
    const bool search_right = depth_allows && total_right >= 2 * min_data;

    Leaf left;
    left.begin = begin;
    left.count = num_left;
    left.total = total_left;
    left.parent_node = k;
    left.is_left = true;
    left.depth = depth;
    Leaf right;
    right.begin = begin + num_left;
    right.count = num_right;
    right.total = total_right;
    right.parent_node = k;
    right.is_left = false;
    right.depth = depth;
    ops.SplitBounds(best, leaves[x].bounds, &left.bounds, &right.bounds);

    SplitCandidate left_best;
    SplitCandidate right_best;
    if (search_left || search_right) {
      Hist parent_hist = std::move(leaves[x].hist);
      Hist smaller_hist = pool.Acquire();
      ops.EvalChildren(best, y, leaves[x].sums, &smaller_sums, smaller_rows, smaller_count, gh,
                       search_left, search_right, left.bounds, right.bounds, &parent_hist,
                       &smaller_hist, &left_best, &right_best);
      // The parent's buffer now holds the larger child's histogram.
      left.hist = smaller_is_left ? std::move(smaller_hist) : std::move(parent_hist);
      right.hist = smaller_is_left ? std::move(parent_hist) : std::move(smaller_hist);
    } else {
      ops.ReduceSums(&smaller_sums);
      pool.Release(std::move(leaves[x].hist));
    }
    const Sums larger_sums = ops.Minus(leaves[x].sums, smaller_sums);
    left.sums = smaller_is_left ? smaller_sums : larger_sums;
    right.sums = smaller_is_left ? larger_sums : smaller_sums;

    leaves[x] = std::move(left);
    leaves.push_back(std::move(right));
    if (left_best.gain > 0 && left_best.feature >= 0) {
      queue.push(left_best);
    } else {
      pool.Release(std::move(leaves[x].hist));
    }
    if (right_best.gain > 0 && right_best.feature >= 0) {
      queue.push(right_best);
    } else {
      pool.Release(std::move(leaves[y].hist));
    }
  }
  // Leaves still queued when the budget ran out hand their buffers back.
  for (Leaf& leaf : leaves) pool.Release(std::move(leaf.hist));
  if (ops.TracksBounds()) {
    for (const Leaf& leaf : leaves) {
      tree.leaf_lower.push_back(leaf.bounds.lower);
      tree.leaf_upper.push_back(leaf.bounds.upper);
    }
  }
  // A leaf's range holds its rows (in row order unless a dropped split left
  // them partitioned, which changes nothing here).
  if (leaf_of != nullptr) {
    for (size_t l = 0; l < leaves.size(); ++l) {
      partition.WriteLeaf(leaves[l].begin, leaves[l].count, static_cast<int16_t>(l), leaf_of);
    }
  }
  return tree;
}

}  // namespace tree_internal
}  // namespace quorvel
