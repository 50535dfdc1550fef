#pragma once

#include <cstdint>
#include <vector>

namespace quorvel {

// One histogram bin of one feature over one leaf's rows.
struct HistEntry {
  double sum_grad = 0.0;  // sum of gradients of the rows in this bin
  double sum_hess = 0.0;  // sum of Hessians of the rows in this bin
  int64_t count = 0;      // number of rows in this bin
};

// The best split found for one leaf and the two children it makes. With K
// outputs the child sums are totals over the outputs; the per-output sums
// travel beside the record. The grower restates the sums from the children's
// rows once the split is applied, so a leaf's sums always add its rows in row
// order.
struct SplitCandidate {
  double gain = -1e18;          // split gain; -1e18 when there is no candidate
  int32_t leaf = 0;             // leaf number the split applies to
  int32_t feature = -1;         // feature index; -1 when there is no candidate
  int32_t threshold = 0;        // bins 1 .. threshold go left; 0 for a category set
  int32_t default_left = 0;     // 1 if missing values (bin 0) go left
  bool is_categorical = false;  // true for a category-set split
  uint64_t cat_mask = 0;        // category-set split: bit v set means bin v goes left
  std::vector<uint64_t> cat_high;  // category-set split: its bins past 63 (TreeNode::cat_high)
  double left_sum_grad = 0.0;   // gradient sum of the left child's rows
  double left_sum_hess = 0.0;   // Hessian sum of the left child's rows
  int64_t left_count = 0;       // number of rows of the left child
  double right_sum_grad = 0.0;  // gradient sum of the right child's rows
  double right_sum_hess = 0.0;  // Hessian sum of the right child's rows
  int64_t right_count = 0;      // number of rows of the right child
};

// Whether a split's left child is the smaller one, whose histogram is built
// from rows: the right child only when it has fewer rows.
inline bool SmallerIsLeft(const SplitCandidate& split) {
  return !(split.right_count < split.left_count);
}

// A split's parent sums and its smaller child's, single output: the child's
// are this rank's going into EvalSplitChildren and all ranks' coming out.
struct ChildSums {
  double parent_grad = 0.0;
  double parent_hess = 0.0;
  double smaller_grad = 0.0;
  double smaller_hess = 0.0;
};

// One leaf's gradient and Hessian sums with K outputs, one sum per output.
struct OutputSums {
  std::vector<double> grad;  // K sums
  std::vector<double> hess;  // K sums
};

// Keeps the earlier candidate among equal gains: thresholds are offered in
// ascending order, so ties go to the lowest threshold. `left` and `right`
// hold each child's sums with the missing rows on their side. A category-set
// split has `is_categorical` set, threshold 0 and its left bins in `cat_mask`.
inline void OfferSplit(double gain, int32_t leaf, int32_t feature, int32_t threshold,
                       bool is_categorical, uint64_t cat_mask, bool missing_left,
                       const HistEntry& left, const HistEntry& right, SplitCandidate* best) {
  if (!(gain > best->gain)) return;
  best->gain = gain;
  best->leaf = leaf;
  best->feature = feature;
  best->threshold = threshold;
  best->default_left = missing_left ? 1 : 0;
  best->is_categorical = is_categorical;
  best->cat_mask = cat_mask;
  best->left_sum_grad = left.sum_grad;
  best->left_sum_hess = left.sum_hess;
  best->left_count = left.count;
  best->right_sum_grad = right.sum_grad;
  best->right_sum_hess = right.sum_hess;
  best->right_count = right.count;
}

inline void OfferNumericalSplit(double gain, int32_t leaf, int32_t feature, int32_t threshold,
                                bool missing_left, const HistEntry& left, const HistEntry& right,
                                SplitCandidate* best) {
  OfferSplit(gain, leaf, feature, threshold, false, 0, missing_left, left, right, best);
}

// Keeps the earlier candidate among equal gains: features are searched in
// ascending position, so ties go to the earliest feature.
inline void KeepBetter(const SplitCandidate& candidate, SplitCandidate* best) {
  if (candidate.feature >= 0 && candidate.gain > best->gain) *best = candidate;
}

}  // namespace quorvel
