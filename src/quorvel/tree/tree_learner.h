#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "quorvel/config/config.h"
#include "quorvel/tree/child_request.h"
#include "quorvel/tree/quantized_gradients.h"
#include "quorvel/tree/split.h"
#include "quorvel/tree/split_rules.h"
#include "quorvel/tree/tree.h"
#include "quorvel/tree/tree_constraints.h"

namespace quorvel {

namespace tree_internal {
struct BinLayout;
struct GrowBuffers;
struct MultiHist;
}  // namespace tree_internal

// Grows structure-only trees leaf by leaf from per-row gradients and Hessians
// over a dataset's binned columns. Immutable after construction; every call
// keeps its working state local.
//
// Histograms lay all candidate features end to end: feature position p of
// `features` owns entries offsets[p] .. offsets[p+1] - 1, one per bin, entry 0
// holding the missing rows. The row-level helpers take a leaf's rows as an
// ascending index list with their gradients gathered alongside
// (row_grad[i] belongs to rows[i]).
class TreeLearner {
 public:
  // `bins[f][r]` is the bin of row r in feature f. The learner keeps
  // references to `config` and `bins`: both must outlive it. Features whose
  // entry in `categorical` is set get category-set splits; the others (all
  // when it is empty) threshold splits. `constraints` limit every tree
  // grown; monotone ones hold for single-output trees, whose leaves' ranges
  // come with the tree (Tree::leaf_lower, leaf_upper).
  TreeLearner(const Config& config, const std::vector<std::vector<uint8_t>>& bins,
              int32_t num_data, int32_t num_features,
              const std::vector<bool>& categorical = {}, TreeConstraints constraints = {});
  ~TreeLearner();
  TreeLearner(const TreeLearner&) = delete;
  TreeLearner& operator=(const TreeLearner&) = delete;

  // Single output: grad and hess hold num_data values. `features` is ascending;
  // `row_mask` has num_data bits, or is empty for all rows. `leaf_of`, when
  // not null, receives the leaf of every row in the mask (num_data entries;
  // rows outside it are left alone), as routing the row would give.
  Tree Grow(const std::vector<double>& grad, const std::vector<double>& hess,
            const std::vector<int32_t>& features, int num_leaves,
            const std::vector<bool>& row_mask, int16_t* leaf_of = nullptr) const;

  // K outputs per row: grad and hess hold num_data * K values, row-major.
  // Equal to Grow when K is 1.
  Tree GrowMultiOutput(const std::vector<double>& grad, const std::vector<double>& hess, int K,
                       const std::vector<int32_t>& features, int num_leaves,
                       const std::vector<bool>& row_mask, int16_t* leaf_of = nullptr) const;

  // Grow (K = 1) or GrowMultiOutput (K > 1) from quantized gradients: the
  // histograms add the integers, and each bin is scaled back to gradient
  // units once, as the split search reads it.
  Tree GrowQuantized(const QuantizedGH& gh, const std::vector<int32_t>& features, int num_leaves,
                     const std::vector<bool>& row_mask, int16_t* leaf_of = nullptr) const;

  // Builds leaf 0's histogram into `hist` (zeroed here) and returns its best split.
  // Training across ranks, the histogram is summed over them and
  // `total_rows` is the leaf's rows on all ranks (-1: num_rows).
  SplitCandidate BuildRootAndSearch(const int32_t* rows, int32_t num_rows, double sum_grad,
                                    double sum_hess, const std::vector<int32_t>& features,
                                    const std::vector<int32_t>& offsets, const double* row_grad,
                                    const double* row_hess, HistEntry* hist,
                                    int64_t total_rows = -1) const;

  // A parent's histogram is the sum of its children's, so only the smaller
  // child's is built from rows and the larger child's is the parent's minus it.
  // Builds the requested split's smaller child into `smaller_hist` (one entry
  // longer than the features': it carries the child's sums) and subtracts it
  // in place from `parent_hist`, which becomes the larger child's. The
  // children's counts are the request's split's, their sums `sums`' (the
  // split's are not used). A side not searched gets no candidate.
  void EvalSplitChildren(const ChildRequest& request, HistEntry* parent_hist,
                         HistEntry* smaller_hist, ChildSums* sums, SplitCandidate* left_best,
                         SplitCandidate* right_best) const;

  // Best split of one feature of one leaf from its `num_entries` bins: a
  // threshold, or a category set for a categorical feature.
  // A leaf with `bounds` scores its sides within them (parent_term then
  // SplitRules::BoundedScore of the leaf).
  SplitCandidate SweepFeature(int32_t leaf, int32_t feature, const HistEntry* hist,
                              int32_t num_entries, double sum_grad, double sum_hess,
                              int64_t num_rows, double parent_term, const LeafBounds& bounds = {}) const;

  // Multi-output histograms are three parallel arrays: K gradient sums and K
  // Hessian sums per entry (entry e, output k at e * K + k) and one count.
  SplitCandidate BuildRootAndSearchMO(const int32_t* rows, int32_t num_rows,
                                      const OutputSums& sums,
                                      const std::vector<int32_t>& features,
                                      const std::vector<int32_t>& offsets, int K,
                                      const double* row_grad, const double* row_hess,
                                      double* hist_grad, double* hist_hess,
                                      int64_t* hist_count, int64_t total_rows = -1) const;

  // EvalSplitChildren with K outputs: the children's per-output sums come
  // beside the request, whose split's row counts and leaf number are used.
  void EvalSplitChildrenMO(const ChildRequest& request, const OutputSums& left_sums,
                           const OutputSums& right_sums, tree_internal::MultiHist* parent,
                           tree_internal::MultiHist* smaller, SplitCandidate* left_best,
                           SplitCandidate* right_best) const;

  SplitCandidate SweepFeatureMO(int32_t leaf, int32_t feature, const double* hist_grad,
                                const double* hist_hess, const int64_t* hist_count,
                                int32_t num_entries, int K, const double* sum_grad,
                                const double* sum_hess, int64_t num_rows,
                                double parent_term) const;

  // 1, -1 or 0 (free) for `feature`.
  int8_t MonotoneOf(int32_t feature) const {
    return static_cast<size_t>(feature) < constraints_.monotone.size() ? constraints_.monotone[feature] : 0;
  }
  bool HasMonotone() const { return !constraints_.monotone.empty(); }

  // The interaction group of `feature`; -1 when groups limit nothing.
  int32_t GroupOf(int32_t feature) const {
    return static_cast<size_t>(feature) < constraints_.group_of.size() ? constraints_.group_of[feature] : -1;
  }

  // The ranges of the children of `split`, a split of a leaf with range `parent`.
  void SplitBounds(const SplitCandidate& split, const LeafBounds& parent, LeafBounds* left,
                   LeafBounds* right) const;

  bool IsCategoricalFeature(int32_t feature) const {
    return static_cast<size_t>(feature) < categorical_.size() && categorical_[feature];
  }

  // Histogram width of each feature: max(2, 1 + largest bin present), at most 256.
  const std::vector<int32_t>& NumBins() const { return num_bins_; }

  // Score of one side: T(g)^2 / (h + lambda_v), T the L1 soft threshold.
  double LeafScore(double sum_grad, double sum_hess) const { return rules_.LeafScore(sum_grad, sum_hess); }

  // LeafScore of a side whose value must stay within `bounds`.
  double BoundedLeafScore(double sum_grad, double sum_hess, const LeafBounds& bounds) const {
    return rules_.BoundedScore(sum_grad, sum_hess, bounds);
  }

  // With every gradient zero every split's raw gain is zero, so none beats
  // a non-negative min_gain_to_split: Grow returns one leaf.
  bool ZeroGradientsGiveOneLeaf() const { return rules_.min_gain >= 0.0; }

  // max(h_min, min_sum_hessian_in_leaf).
  double MinHess() const { return rules_.min_hess; }

  // offsets[p] .. offsets[p+1] - 1 are the histogram entries of features[p].
  std::vector<int32_t> HistOffsets(const std::vector<int32_t>& features) const;

 private:
  tree_internal::BinLayout Layout() const;

  // A one-leaf tree's leaf_of: 0 for every row in the mask (none when null).
  void WriteOneLeaf(const std::vector<bool>& row_mask, int16_t* leaf_of) const;

  // Hands a Grow call buffers an earlier call returned, or new ones; the call
  // returns them when done. Concurrent calls on one learner (trees grown on
  // several threads) each get their own and keep them for later calls.
  std::unique_ptr<tree_internal::GrowBuffers> TakeBuffers() const;
  void ReturnBuffers(std::unique_ptr<tree_internal::GrowBuffers> buffers) const;

  const Config& config_;
  tree_internal::SplitRules rules_;
  const std::vector<std::vector<uint8_t>>& bins_;
  int32_t num_data_;
  int32_t num_features_;
  std::vector<int32_t> num_bins_;
  std::vector<bool> categorical_;
  TreeConstraints constraints_;
  // The same bins row-major (row r, feature f at r * num_features + f): a
  // leaf's scattered rows read one row's bins from one place.
  std::vector<uint8_t> row_bins_;
  mutable std::mutex spare_mutex_;
  mutable std::vector<std::unique_ptr<tree_internal::GrowBuffers>> spare_buffers_;
};

}  // namespace quorvel
