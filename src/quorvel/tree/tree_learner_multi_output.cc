// The multi-output learner: K gradients and Hessians per row, one shared tree.

#include <algorithm>

#include "quorvel/common/collective.h"
#include "quorvel/tree/bin_blocks.h"
#include "quorvel/tree/category_split.h"
#include "quorvel/tree/feature_search.h"
#include "quorvel/tree/group_slice.h"
#include "quorvel/tree/histogram.h"
#include "quorvel/tree/leaf_wise_grower.h"
#include "quorvel/tree/output_sums.h"
#include "quorvel/tree/tree_learner.h"

namespace quorvel {

namespace {

using tree_internal::BestOverRanks;
using tree_internal::BuildHistogramMO;
using tree_internal::FeatureShare;
using tree_internal::GatheredGH;
using tree_internal::GroupSlice;
using tree_internal::MultiHist;
using tree_internal::ReduceHistogramMO;
using tree_internal::SearchFeatures;
using tree_internal::ShareFeatures;
using tree_internal::SliceOfGroup;
using tree_internal::SubtractHistogramMO;

// Supplies the per-leaf steps that GrowLeafWise is given for a K-output tree: summing gathered
// rows, reducing and subtracting sums, searching the root and evaluating both children of a split.
// Each step forwards to the TreeLearner MO methods together with the feature list and histogram
// offsets it holds. Leaf bounds are never tracked.
class MultiOutputOps {
 public:
  using Hist = MultiHist;
  using Sums = OutputSums;

  // The offsets are computed once here, while features_ is only a reference, so the vector passed
  // in must outlive this object.
  MultiOutputOps(const TreeLearner& learner, const std::vector<int32_t>& features, int K)
      : learner_(learner), features_(features), offsets_(learner.HistOffsets(features)), K_(K) {}

  // offsets_ ends at the total bin count over all features. Each bin then holds K gradient and K
  // Hessian doubles but a single row count.
  size_t HistEntries() const { return static_cast<size_t>(offsets_.back()); }
  int K() const { return K_; }

  // Adds up the K gradient and K Hessian values of the first count gathered rows, one total per
  // output.
  Sums SumRows(const GatheredGH& gh, int32_t count) const {
    return tree_internal::SumOutputs<Sums>(gh.Grad(), gh.Hess(), count, K_);
  }
  // Reduces the sums in place. EvalChildren calls this on the smaller child's sums before
  // subtracting them from the parent's.
  void ReduceSums(Sums* sums) const { tree_internal::ReduceOutputs(sums); }
  // The larger child's sums come from parent minus smaller, so only the smaller child's rows ever
  // need a pass.
  Sums Minus(const Sums& parent, const Sums& child) const { return tree_internal::MinusOutputs(parent, child); }

  // Hands the raw arrays of hist to BuildRootAndSearchMO, which fills them. A negative total_rows
  // is replaced there by count.
  SplitCandidate SearchRoot(const int32_t* rows, int32_t count, int64_t total_rows,
                            const GatheredGH& gh, const Sums& sums, Hist* hist) const {
    return learner_.BuildRootAndSearchMO(rows, count, sums, features_, offsets_, K_, gh.Grad(),
                                         gh.Hess(), hist->grad.data(), hist->hess.data(),
                                         hist->count.data(), total_rows);
  }

  // Monotone constraints are single-output only: every leaf keeps the whole range.
  void SplitBounds(const SplitCandidate&, const LeafBounds&, LeafBounds*, LeafBounds*) const {}
  // Always false, which matches the empty SplitBounds above.
  bool TracksBounds() const { return false; }

  // Only the smaller child's rows are given. Its histogram and sums are built, and the larger
  // child is derived from the parent by subtraction. Both bound arguments are ignored.
  void EvalChildren(const SplitCandidate& split, int32_t right_leaf, const Sums& parent_sums,
                    Sums* smaller_sums, const int32_t* smaller_rows, int32_t smaller_rows_count,
                    const GatheredGH& gh, bool search_left, bool search_right, const LeafBounds&,
                    const LeafBounds&, Hist* parent, Hist* smaller, SplitCandidate* left_best,
                    SplitCandidate* right_best) const {
    ReduceSums(smaller_sums);
    const Sums larger_sums = Minus(parent_sums, *smaller_sums);
    // Which child had its rows gathered decides how the smaller and larger sums map onto left and
    // right.
    const bool smaller_is_left = SmallerIsLeft(split);
    const Sums& left_sums = smaller_is_left ? *smaller_sums : larger_sums;
    const Sums& right_sums = smaller_is_left ? larger_sums : *smaller_sums;
    // The request stores pointers to features_ and offsets_, so it is valid only for the length of
    // this call.
    learner_.EvalSplitChildrenMO(ChildRequest{split, right_leaf, smaller_rows, smaller_rows_count, search_left,
                                              search_right, &features_, &offsets_, K_, gh.Grad(), gh.Hess()},
                                 left_sums, right_sums, parent, smaller, left_best, right_best);
  }

 private:
  const TreeLearner& learner_;
  const std::vector<int32_t>& features_;
  std::vector<int32_t> offsets_;
  int K_;
};

}  // namespace

// Scans one numeric feature's bins for the best threshold across K outputs. Entry 0 is the missing
// bin, and entries are laid out entry-major, so output k of bin i sits at i*K + k. Bins 1..i go
// left, the rest go right, and the missing rows join one side. The gain is half the summed left
// and right LeafScore over all outputs minus parent_term, less min_gain.
SplitCandidate TreeLearner::SweepFeatureMO(int32_t leaf, int32_t feature, const double* hist_grad,
                                           const double* hist_hess, const int64_t* hist_count,
                                           int32_t num_entries, int K, const double* sum_grad,
                                           const double* sum_hess, int64_t num_rows,
                                           double parent_term) const {
  // Categorical features are swept by SweepCategories under the same rules and sums.
  if (IsCategoricalFeature(feature)) {
    return tree_internal::SweepCategories(rules_, {leaf, sum_grad, sum_hess, num_rows, parent_term}, feature,
                                          hist_grad, hist_hess, hist_count, num_entries, K);
  }
  SplitCandidate best;
  // With fewer than 3 entries the loop below cannot run, because there is no bin to put right of a
  // threshold. With exactly 3, only i = 1 is tried: bin 1 goes left and bin 2 goes right.
  if (num_entries < 3) return best;
  const int64_t min_data = rules_.min_data;
  const double min_hess = rules_.min_hess;
  // The missing bin's K values start at the front of the histogram arrays.
  const double* missing_grad = hist_grad;
  const double* missing_hess = hist_hess;
  const int64_t missing_count = hist_count[0];
  std::vector<double> left_grad(K, 0.0);
  std::vector<double> left_hess(K, 0.0);
  // Fully rewritten on each threshold, so it needs no zeroing.
  std::vector<double> right_hess(K);
  int64_t left_rows = 0;
  // The last bin is never a threshold, so the right side always keeps it. For example, num_entries
  // = 5 tries i = 1, 2 and 3.
  for (int32_t i = 1; i <= num_entries - 2; ++i) {
    for (int k = 0; k < K; ++k) {
      left_grad[k] += hist_grad[static_cast<size_t>(i) * K + k];
      left_hess[k] += hist_hess[static_cast<size_t>(i) * K + k];
    }
    left_rows += hist_count[i];
    double total_left_hess = 0.0;
    for (int k = 0; k < K; ++k) total_left_hess += left_hess[k];
    // A threshold is dropped when the value bins left of it alone fall under min_hess, whatever
    // the missing rows would add.
    if (total_left_hess < min_hess) continue;
    double total_right_hess = 0.0;
    for (int k = 0; k < K; ++k) {
      // The right side is what remains of the leaf after the left bins and the missing bin are
      // taken away.
      right_hess[k] = sum_hess[k] - left_hess[k] - missing_hess[k];
      total_right_hess += right_hess[k];
    }
    // Missing rows join the side with the smaller total Hessian; ties go left.
    const bool missing_left = total_right_hess >= total_left_hess;
    const int64_t left_count = left_rows + (missing_left ? missing_count : 0);
    // num_rows must count every row of the leaf, missing ones included, because the right count is
    // the rest of it.
    const int64_t right_count = num_rows - left_count;
    if (left_count < min_data || right_count < min_data) continue;
    double total_hl = 0.0;
    double total_hr = 0.0;
    for (int k = 0; k < K; ++k) {
      total_hl += missing_left ? left_hess[k] + missing_hess[k] : left_hess[k];
      total_hr += missing_left ? right_hess[k] : right_hess[k] + missing_hess[k];
    }
    // Checked again once the missing rows are placed, because moving them can raise one side above
    // min_hess.
    if (total_hl < min_hess || total_hr < min_hess) continue;
    double scores = 0.0;
    for (int k = 0; k < K; ++k) {
      const double gr = sum_grad[k] - left_grad[k] - missing_grad[k];
      double gl_side, hl_side, gr_side, hr_side;
      if (missing_left) {
        gl_side = left_grad[k] + missing_grad[k];
        hl_side = left_hess[k] + missing_hess[k];
        gr_side = gr;
        hr_side = right_hess[k];
      } else {
        gl_side = left_grad[k];
        hl_side = left_hess[k];
        gr_side = gr + missing_grad[k];
        hr_side = right_hess[k] + missing_hess[k];
      }
      scores += LeafScore(gl_side, hl_side) + LeafScore(gr_side, hr_side);
    }
    // For example, scores 10, parent_term 6 and min_gain 1 give 0.5 * 4 - 1 = 1.
    const double gain = 0.5 * (scores - parent_term) - rules_.min_gain;
    // The negated comparison also rejects a NaN gain. An equal gain keeps the earlier, lower
    // threshold.
    if (!(gain > best.gain)) continue;
    // The gradient totals only for a kept candidate, outside the scan's hot loop.
    double total_gl = 0.0;
    double total_gr = 0.0;
    for (int k = 0; k < K; ++k) {
      const double gr = sum_grad[k] - left_grad[k] - missing_grad[k];
      total_gl += missing_left ? left_grad[k] + missing_grad[k] : left_grad[k];
      total_gr += missing_left ? gr : gr + missing_grad[k];
    }
    // The K outputs are folded into one gradient, Hessian and count per side for the candidate
    // record.
    OfferNumericalSplit(gain, leaf, feature, i, missing_left,
                        HistEntry{total_gl, total_hl, left_count},
                        HistEntry{total_gr, total_hr, right_count}, &best);
  }
  return best;
}

namespace {

// The K-output leaf term is the sum of LeafScore over the outputs, with K taken from the size of
// the sums.
double ParentTermMO(const TreeLearner& learner, const OutputSums& sums) {
  double term = 0.0;
  for (size_t k = 0; k < sums.grad.size(); ++k) term += learner.LeafScore(sums.grad[k], sums.hess[k]);
  return term;
}

}  // namespace

// Builds the root histogram over every feature and reduces it. The rank then sweeps only its share
// of features as leaf 0, and BestOverRanks picks one candidate across ranks.
SplitCandidate TreeLearner::BuildRootAndSearchMO(
    const int32_t* rows, int32_t num_rows, const OutputSums& sums,
    const std::vector<int32_t>& features, const std::vector<int32_t>& offsets, int K,
    const double* row_grad, const double* row_hess, double* hist_grad, double* hist_hess,
    int64_t* hist_count, int64_t total_rows) const {
  const double parent_term = ParentTermMO(*this, sums);
  BuildHistogramMO(Layout(), features, offsets, K, rows, num_rows, row_grad, row_hess, hist_grad,
                   hist_hess, hist_count);
  // The share is a position range [first, last) into features. The reduction is told about it as
  // well.
  const FeatureShare share = ShareFeatures(offsets);
  ReduceHistogramMO(hist_grad, hist_hess, hist_count, offsets, K, share);
  if (total_rows < 0) total_rows = num_rows;
  SplitCandidate best;
  // One result slot per feature. The entry count times K is passed as the work size.
  SearchFeatures(share.last - share.first, static_cast<int64_t>(offsets[share.last] - offsets[share.first]) * K,
                 &best, 1, [&](size_t i, SplitCandidate* found) {
    const size_t p = share.first + i;
    // Gradient and Hessian pointers step by offset*K, while counts step by offset alone because
    // each bin has one count.
    const size_t offset = offsets[p];
    found[0] = SweepFeatureMO(0, features[p], hist_grad + offset * K, hist_hess + offset * K, hist_count + offset,
                              offsets[p + 1] - offsets[p], K, sums.grad.data(), sums.hess.data(), total_rows,
                              parent_term);
  });
  BestOverRanks(&best, 1, share);
  return best;
}

// Builds the smaller child's histogram, then subtracts it from parent in place, so that parent's
// buffer ends up holding the larger child's bins for each searched feature. Both children are then
// swept with their own sums, row counts and leaf terms. Only features in the split feature's group
// are searched.
void TreeLearner::EvalSplitChildrenMO(const ChildRequest& request, const OutputSums& left_sums,
                                      const OutputSums& right_sums, tree_internal::MultiHist* parent,
                                      tree_internal::MultiHist* smaller, SplitCandidate* left_best,
                                      SplitCandidate* right_best) const {
  const SplitCandidate& split = request.split;
  const std::vector<int32_t>& features = *request.features;
  const std::vector<int32_t>& offsets = *request.offsets;
  const int K = request.K;
  double* parent_grad = parent->grad.data();
  double* parent_hess = parent->hess.data();
  int64_t* parent_count = parent->count.data();
  double* smaller_grad = smaller->grad.data();
  double* smaller_hess = smaller->hess.data();
  int64_t* smaller_count = smaller->count.data();
  // Each child's own sums give the term that its gains are measured against.
  const double left_term = ParentTermMO(*this, left_sums);
  const double right_term = ParentTermMO(*this, right_sums);
  const bool smaller_is_left = SmallerIsLeft(split);
  *left_best = SplitCandidate{};
  *right_best = SplitCandidate{};
  // Below a split every split keeps to the group of its feature.
  const int32_t group = GroupOf(split.feature);
  const FeatureShare share = ShareFeatures(offsets);
  // With no groups configured, every feature's bins are built and reduced straight into smaller.
  if (constraints_.group_of.empty()) {
    BuildHistogramMO(Layout(), features, offsets, K, request.smaller_rows, NumSmallerRows(request),
                     request.row_grad, request.row_hess, smaller_grad, smaller_hess, smaller_count);
    ReduceHistogramMO(smaller_grad, smaller_hess, smaller_count, offsets, K, share);
  } else {
    // Only the group's features are built and reduced (whole on every rank),
    // then put in their places; the rank still searches only its share.
    const GroupSlice slice = SliceOfGroup(*this, features, group);
    // The slice has its own compact offsets, so this is the bin count of the group's features
    // only.
    const size_t own_entries = static_cast<size_t>(slice.offsets.back());
    tree_internal::MultiHist own(own_entries, K);
    BuildHistogramMO(Layout(), slice.features, slice.offsets, K, request.smaller_rows, NumSmallerRows(request),
                     request.row_grad, request.row_hess, own.grad.data(), own.hess.data(), own.count.data());
    // A share of [0, size) makes every rank hold the whole group after the reduction.
    ReduceHistogramMO(own.grad.data(), own.hess.data(), own.count.data(), slice.offsets, K,
                      FeatureShare{0, slice.features.size(), {}});
    // slice.positions maps each group feature to its position in features. Bins of features
    // outside the group are left as they were in smaller.
    for (size_t i = 0; i < slice.features.size(); ++i) {
      const size_t from = slice.offsets[i];
      const size_t to = offsets[slice.positions[i]];
      const size_t entries = slice.offsets[i + 1] - from;
      std::copy_n(own.grad.begin() + from * K, entries * K, smaller_grad + to * K);
      std::copy_n(own.hess.begin() + from * K, entries * K, smaller_hess + to * K);
      std::copy_n(own.count.begin() + from, entries, smaller_count + to);
    }
  }
  SplitCandidate best[2];
  // A rank sharing the features keeps only its own positions' larger child.
  SearchFeatures(share.last - share.first, static_cast<int64_t>(offsets[share.last] - offsets[share.first]) * K,
                 best, 2, [&](size_t i, SplitCandidate* found) {
    const size_t p = share.first + i;
    const int32_t f = features[p];
    // Features outside the group return before the subtraction, so their parent bins stay those of
    // the parent.
    if (GroupOf(f) != group) return;
    const size_t offset = offsets[p];
    const int32_t num_entries = offsets[p + 1] - offsets[p];
    const double* small_grad = smaller_grad + offset * K;
    const double* small_hess = smaller_hess + offset * K;
    const int64_t* small_count = smaller_count + offset;
    double* large_grad = parent_grad + offset * K;
    double* large_hess = parent_hess + offset * K;
    int64_t* large_count = parent_count + offset;
    // After this call, the parent arrays at this feature hold parent minus smaller, which is the
    // larger child.
    SubtractHistogramMO(small_grad, small_hess, small_count, num_entries, K, large_grad,
                        large_hess, large_count);

    if (request.search_left) {
      // The left child reads the freshly built bins when it is the smaller one, and the subtracted
      // parent bins otherwise.
      const double* g = smaller_is_left ? small_grad : large_grad;
      const double* h = smaller_is_left ? small_hess : large_hess;
      const int64_t* c = smaller_is_left ? small_count : large_count;
      // The left child sweeps under its own leaf id, which is the split leaf.
      found[0] = SweepFeatureMO(split.leaf, f, g, h, c, num_entries, K, left_sums.grad.data(),
                                left_sums.hess.data(), split.left_count, left_term);
    }
    if (request.search_right) {
      const double* g = smaller_is_left ? large_grad : small_grad;
      const double* h = smaller_is_left ? large_hess : small_hess;
      const int64_t* c = smaller_is_left ? large_count : small_count;
      // The right child is swept under right_leaf, with the right-hand counts from the split.
      found[1] = SweepFeatureMO(request.right_leaf, f, g, h, c, num_entries, K, right_sums.grad.data(),
                                right_sums.hess.data(), split.right_count, right_term);
    }
  });
  // Slot 0 carries the left child's best candidate and slot 1 the right child's, each chosen
  // across ranks.
  BestOverRanks(best, 2, share);
  *left_best = best[0];
  *right_best = best[1];
}

// Grows one shared tree on K gradients and Hessians per row and writes each masked row's leaf into
// leaf_of. The grow buffers are borrowed for the call and handed back afterwards.
Tree TreeLearner::GrowMultiOutput(const std::vector<double>& grad, const std::vector<double>& hess,
                                  int K, const std::vector<int32_t>& features, int num_leaves,
                                  const std::vector<bool>& row_mask, int16_t* leaf_of) const {
  // With fewer than 2 leaves or no outputs, every row goes to a single leaf and an empty Tree is
  // returned.
  if (num_leaves < 2 || K < 1) {
    WriteOneLeaf(row_mask, leaf_of);
    return Tree{};
  }
  std::unique_ptr<tree_internal::GrowBuffers> buffers = TakeBuffers();
  // The temporary MultiOutputOps lives until this full expression ends, which covers the whole
  // growth.
  Tree tree = tree_internal::GrowLeafWise(MultiOutputOps(*this, features, K), grad, hess,
                                          num_data_, row_mask, buffers.get(), num_leaves, bins_,
                                          config_.min_data_in_leaf, config_.max_depth, leaf_of);
  ReturnBuffers(std::move(buffers));
  return tree;
}

}  // namespace quorvel
