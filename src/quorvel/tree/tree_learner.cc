/*
 * Grows one tree with a single output per leaf over binned features, possibly across several
 * ranks. The constructor agrees each feature's bin count over all ranks and keeps a row-major copy
 * of the bins. Grow takes a buffer set from a locked spare pool and runs the leaf-wise grower
 * through SingleOutputOps, which forwards the root to BuildRootAndSearch and each split's children
 * to EvalSplitChildren. Both build a histogram from rows, reduce it over ranks and let each rank
 * sweep only its share of features through SweepFeature, which picks the category, bounded or
 * plain threshold sweep. BestOverRanks then settles one winner.
 */
#include "quorvel/tree/tree_learner.h"

#include <algorithm>

#include "quorvel/common/collective.h"
#include "quorvel/common/parallel.h"
#include "quorvel/tree/bin_blocks.h"
#include "quorvel/tree/bounded_sweep.h"
#include "quorvel/tree/category_split.h"
#include "quorvel/tree/feature_search.h"
#include "quorvel/tree/group_slice.h"
#include "quorvel/tree/histogram.h"
#include "quorvel/tree/leaf_wise_grower.h"
#include "quorvel/tree/threshold_sweep.h"

namespace quorvel {

namespace {

using tree_internal::BestOverRanks;
using tree_internal::BuildHistogram;
using tree_internal::FeatureShare;
using tree_internal::ReduceHistogram;
using tree_internal::ShareFeatures;
using tree_internal::GatheredGH;
using tree_internal::GroupSlice;
using tree_internal::SearchFeatures;
using tree_internal::SliceOfGroup;
using tree_internal::SingleHist;
using tree_internal::SubtractHistogram;

// A leaf's gradient and Hessian sums when each row has one output.
struct SingleSums {
  double grad = 0.0;
  double hess = 0.0;
};

// The single-output parts of the leaf-wise loop.
class SingleOutputOps {
 public:
  using Hist = SingleHist;
  using Sums = SingleSums;

  // features_ is held by reference, so the vector given to Grow must outlive these ops; offsets_
  // is computed from it once.
  SingleOutputOps(const TreeLearner& learner, const std::vector<int32_t>& features)
      : learner_(learner), features_(features), offsets_(learner.HistOffsets(features)) {}

  // One entry past the features' carries a child's sums with its histogram.
  size_t HistEntries() const { return static_cast<size_t>(offsets_.back()) + 1; }
  int K() const { return 1; }

  // Sums only this rank's first count gathered rows; ReduceSums makes them global.
  Sums SumRows(const GatheredGH& gh, int32_t count) const {
    const double* grad = gh.Grad();
    const double* hess = gh.Hess();
    Sums sums;
    for (int32_t i = 0; i < count; ++i) {
      sums.grad += grad[i];
      sums.hess += hess[i];
    }
    return sums;
  }

  // Both sums travel in one array, so a single AllReduceSum call carries them over the ranks.
  void ReduceSums(Sums* sums) const {
    double both[2] = {sums->grad, sums->hess};
    AllReduceSum(both, 2);
    *sums = Sums{both[0], both[1]};
  }

  // The sibling's sums, as the parent's minus the given child's.
  Sums Minus(const Sums& parent, const Sums& child) const {
    return Sums{parent.grad - child.grad, parent.hess - child.hess};
  }

  // A negative total_rows makes BuildRootAndSearch use count as the leaf's row number.
  SplitCandidate SearchRoot(const int32_t* rows, int32_t count, int64_t total_rows,
                            const GatheredGH& gh, const Sums& sums, Hist* hist) const {
    return learner_.BuildRootAndSearch(rows, count, sums.grad, sums.hess, features_,
                                       offsets_, gh.Grad(), gh.Hess(),
                                       hist->entries.data(), total_rows);
  }

  void SplitBounds(const SplitCandidate& split, const LeafBounds& parent, LeafBounds* left,
                   LeafBounds* right) const {
    learner_.SplitBounds(split, parent, left, right);
  }
  bool TracksBounds() const { return learner_.HasMonotone(); }

  void EvalChildren(const SplitCandidate& split, int32_t right_leaf, const Sums& parent_sums,
                    Sums* smaller_sums, const int32_t* smaller_rows, int32_t smaller_count,
                    const GatheredGH& gh, bool search_left, bool search_right, const LeafBounds& left_bounds,
                    const LeafBounds& right_bounds, Hist* parent, Hist* smaller, SplitCandidate* left_best,
                    SplitCandidate* right_best) const {
    // Parent and smaller-child sums go in. The call replaces the smaller ones with their reduction
    // over ranks, which is copied back so the grower keeps the global values.
    ChildSums sums{parent_sums.grad, parent_sums.hess, smaller_sums->grad, smaller_sums->hess};
    learner_.EvalSplitChildren(ChildRequest{split, right_leaf, smaller_rows, smaller_count, search_left,
                                            search_right, &features_, &offsets_, 1, gh.Grad(), gh.Hess(),
                                            left_bounds, right_bounds},
                               parent->entries.data(), smaller->entries.data(), &sums, left_best,
                               right_best);
    *smaller_sums = Sums{sums.smaller_grad, sums.smaller_hess};
  }

 private:
  const TreeLearner& learner_;
  const std::vector<int32_t>& features_;
  std::vector<int32_t> offsets_;
};

tree_internal::SplitRules RulesFrom(const Config& config) {
  tree_internal::SplitRules rules;
  rules.min_data = config.min_data_in_leaf;
  // The stricter of the two Hessian floors: h_min 0.001 and min_sum_hessian_in_leaf 0.01 give
  // 0.01.
  rules.min_hess = std::max(config.h_min, config.min_sum_hessian_in_leaf);
  rules.lambda_l1 = config.lambda_l1;
  rules.lambda_v = config.lambda_v;
  rules.min_gain = config.min_gain_to_split;
  rules.max_cat_to_onehot = config.max_cat_to_onehot;
  rules.min_data_per_group = config.min_data_per_group;
  rules.max_cat_threshold = config.max_cat_threshold;
  rules.cat_smooth = config.cat_smooth;
  return rules;
}

}  // namespace

TreeLearner::TreeLearner(const Config& config, const std::vector<std::vector<uint8_t>>& bins,
                         int32_t num_data, int32_t num_features,
                         const std::vector<bool>& categorical, TreeConstraints constraints)
    : config_(config), rules_(RulesFrom(config)), bins_(bins), num_data_(num_data),
      num_features_(num_features), categorical_(categorical), constraints_(std::move(constraints)) {
  num_bins_.resize(num_features);
  // Each task writes only its own feature's entry. The bin count is 1 plus the largest bin seen,
  // and at least 2: a column whose top bin is 5 gets 6 entries, and an all-zero column gets 2.
  ParallelFor(num_features, [&](int64_t f, int32_t) {
    const uint8_t* column = bins[f].data();
    uint8_t max_bin = 0;
    for (int32_t r = 0; r < num_data; ++r) max_bin = std::max(max_bin, column[r]);
    num_bins_[f] = std::max(2, 1 + static_cast<int32_t>(max_bin));
  });
  // Every rank lays its histograms out alike.
  AllReduceMax(num_bins_.data(), num_bins_.size());
  // Layout hands histogram building both this row-major copy and the feature-major columns.
  row_bins_ = tree_internal::RowMajorBins(bins, num_data, num_features);
}

TreeLearner::~TreeLearner() = default;

std::unique_ptr<tree_internal::GrowBuffers> TreeLearner::TakeBuffers() const {
  // The lock lets Grow calls on several threads share the pool; a fresh buffer set is made only
  // when none is spare.
  std::lock_guard<std::mutex> lock(spare_mutex_);
  if (spare_buffers_.empty()) return std::make_unique<tree_internal::GrowBuffers>();
  std::unique_ptr<tree_internal::GrowBuffers> buffers = std::move(spare_buffers_.back());
  spare_buffers_.pop_back();
  return buffers;
}

void TreeLearner::ReturnBuffers(std::unique_ptr<tree_internal::GrowBuffers> buffers) const {
  std::lock_guard<std::mutex> lock(spare_mutex_);
  // Kept for the next TakeBuffers, so the pool holds as many sets as were ever out at once.
  spare_buffers_.push_back(std::move(buffers));
}

tree_internal::BinLayout TreeLearner::Layout() const {
  return tree_internal::BinLayout{&bins_, row_bins_.data(), static_cast<size_t>(num_features_)};
}

void TreeLearner::WriteOneLeaf(const std::vector<bool>& row_mask, int16_t* leaf_of) const {
  if (leaf_of == nullptr) return;
  // Rows outside a non-empty mask keep whatever leaf_of already held.
  for (int32_t r = 0; r < num_data_; ++r) {
    if (row_mask.empty() || row_mask[r]) leaf_of[r] = 0;
  }
}

std::vector<int32_t> TreeLearner::HistOffsets(const std::vector<int32_t>& features) const {
  std::vector<int32_t> offsets(features.size() + 1, 0);
  // Prefix sums of the features' bin counts: counts 3 and 5 give offsets 0, 3, 8, the last being
  // the total entry count.
  for (size_t p = 0; p < features.size(); ++p) offsets[p + 1] = offsets[p] + num_bins_[features[p]];
  return offsets;
}

SplitCandidate TreeLearner::SweepFeature(int32_t leaf, int32_t feature, const HistEntry* hist,
                                         int32_t num_entries, double sum_grad, double sum_hess,
                                         int64_t num_rows, double parent_term,
                                         const LeafBounds& bounds) const {
  // swept points at this call's own sum_grad and sum_hess parameters, so it is valid only during
  // this call.
  const tree_internal::SweptLeaf swept{leaf, &sum_grad, &sum_hess, num_rows, parent_term, bounds};
  if (IsCategoricalFeature(feature)) {
    // The category search reads K-output arrays; here K is 1.
    thread_local std::vector<double> grad, hess;
    thread_local std::vector<int64_t> count;
    grad.resize(num_entries);
    hess.resize(num_entries);
    count.resize(num_entries);
    for (int32_t b = 0; b < num_entries; ++b) {
      grad[b] = hist[b].sum_grad;
      hess[b] = hist[b].sum_hess;
      count[b] = hist[b].count;
    }
    return tree_internal::SweepCategories(rules_, swept, feature, grad.data(), hess.data(), count.data(),
                                          num_entries, 1);
  }
  const int8_t monotone = MonotoneOf(feature);
  // A monotone feature or a leaf with a limited range goes to the bounded sweep; otherwise the
  // plain threshold sweep runs.
  if (monotone != 0 || bounds.Limits()) {
    return tree_internal::SweepBoundedThresholds(rules_, swept, feature, hist, num_entries, monotone);
  }
  return tree_internal::SweepThresholds(rules_, swept, feature, hist, num_entries);
}

void TreeLearner::SplitBounds(const SplitCandidate& split, const LeafBounds& parent, LeafBounds* left,
                              LeafBounds* right) const {
  // The children's ranges follow from the parent's range and the split feature's monotone
  // direction.
  tree_internal::ChildBounds(rules_, split, MonotoneOf(split.feature), parent, left, right);
}

SplitCandidate TreeLearner::BuildRootAndSearch(const int32_t* rows, int32_t num_rows,
                                               double sum_grad, double sum_hess,
                                               const std::vector<int32_t>& features,
                                               const std::vector<int32_t>& offsets,
                                               const double* row_grad, const double* row_hess,
                                               HistEntry* hist, int64_t total_rows) const {
  // The root's own unbounded score is the baseline every root gain is measured against.
  const double parent_term = LeafScore(sum_grad, sum_hess);
  BuildHistogram(Layout(), features, offsets, rows, num_rows, row_grad, row_hess, hist);
  const FeatureShare share = ShareFeatures(offsets);
  ReduceHistogram(hist, offsets, share, 0);
  // Without a global row count, the local one is used.
  if (total_rows < 0) total_rows = num_rows;
  SplitCandidate best;
  // This rank sweeps only its share of features, whose entries are already reduced; BestOverRanks
  // then picks one candidate over all ranks.
  SearchFeatures(share.last - share.first, offsets[share.last] - offsets[share.first], &best, 1,
                 [&](size_t i, SplitCandidate* found) {
    const size_t p = share.first + i;
    // Leaf 0 is the root; no bounds argument is passed here.
    found[0] = SweepFeature(0, features[p], hist + offsets[p], offsets[p + 1] - offsets[p], sum_grad, sum_hess,
                            total_rows, parent_term);
  });
  BestOverRanks(&best, 1, share);
  return best;
}

void TreeLearner::EvalSplitChildren(const ChildRequest& request, HistEntry* parent_hist,
                                    HistEntry* smaller_hist, ChildSums* sums, SplitCandidate* left_best,
                                    SplitCandidate* right_best) const {
  SplitCandidate split = request.split;
  const std::vector<int32_t>& features = *request.features;
  const std::vector<int32_t>& offsets = *request.offsets;
  // Only the smaller child's histogram is built from rows; the larger one is derived from the
  // parent's.
  const bool smaller_is_left = SmallerIsLeft(split);
  *left_best = SplitCandidate{};
  *right_best = SplitCandidate{};
  // Below a split every split keeps to the group of its feature.
  const int32_t group = GroupOf(split.feature);
  // The smaller child's sums ride in the entry after the features', so one
  // reduction over the ranks carries both (each summed in rank order).
  const size_t sums_entry = static_cast<size_t>(offsets.back());
  const FeatureShare share = ShareFeatures(offsets);
  // Without interaction groups, the whole smaller histogram is built and its sums entry is set
  // before the reduction.
  if (constraints_.group_of.empty()) {
    BuildHistogram(Layout(), features, offsets, request.smaller_rows, NumSmallerRows(request), request.row_grad,
                   request.row_hess, smaller_hist);
    smaller_hist[sums_entry] = HistEntry{sums->smaller_grad, sums->smaller_hess, 0};
    ReduceHistogram(smaller_hist, offsets, share, 1);
  } else {
    // Only the group's features are built and reduced (whole on every rank,
    // each entry in rank order), then put in their places; the other
    // features' entries are never read again. The rank still searches only
    // its share, whose parent entries it holds reduced.
    const GroupSlice slice = SliceOfGroup(*this, features, group);
    // One entry more than the slice's features need, for the smaller child's sums.
    std::vector<HistEntry> own(static_cast<size_t>(slice.offsets.back()) + 1);
    BuildHistogram(Layout(), slice.features, slice.offsets, request.smaller_rows, NumSmallerRows(request),
                   request.row_grad, request.row_hess, own.data());
    own.back() = HistEntry{sums->smaller_grad, sums->smaller_hess, 0};
    // A share covering the whole slice, so every rank reduces all of the group's entries.
    ReduceHistogram(own.data(), slice.offsets, FeatureShare{0, slice.features.size(), {}}, 1);
    for (size_t i = 0; i < slice.features.size(); ++i)
      std::copy(own.begin() + slice.offsets[i], own.begin() + slice.offsets[i + 1],
                smaller_hist + offsets[slice.positions[i]]);
    smaller_hist[sums_entry] = own.back();
  }
  // Read back after the reduction, so these are the smaller child's sums over all ranks.
  sums->smaller_grad = smaller_hist[sums_entry].sum_grad;
  sums->smaller_hess = smaller_hist[sums_entry].sum_hess;
  const double larger_grad = sums->parent_grad - sums->smaller_grad;
  const double larger_hess = sums->parent_hess - sums->smaller_hess;
  split.left_sum_grad = smaller_is_left ? sums->smaller_grad : larger_grad;
  split.left_sum_hess = smaller_is_left ? sums->smaller_hess : larger_hess;
  split.right_sum_grad = smaller_is_left ? larger_grad : sums->smaller_grad;
  split.right_sum_hess = smaller_is_left ? larger_hess : sums->smaller_hess;
  // Each child's score, clamped to its own range, is the baseline its own sweeps subtract.
  const double left_term = rules_.BoundedScore(split.left_sum_grad, split.left_sum_hess, request.left_bounds);
  const double right_term = rules_.BoundedScore(split.right_sum_grad, split.right_sum_hess, request.right_bounds);
  SplitCandidate best[2];
  // A rank sharing the features keeps only its own positions' larger child.
  SearchFeatures(share.last - share.first, offsets[share.last] - offsets[share.first], best, 2,
                 [&](size_t i, SplitCandidate* found) {
    const size_t p = share.first + i;
    const int32_t f = features[p];
    // A feature outside the split's group is skipped, and its parent entries are left
    // unsubtracted.
    if (GroupOf(f) != group) return;
    const int32_t num_entries = offsets[p + 1] - offsets[p];
    const HistEntry* smaller = smaller_hist + offsets[p];
    HistEntry* larger = parent_hist + offsets[p];
    // The parent's entries go in as the writable argument and are read afterwards as the larger
    // child's, so parent_hist no longer holds the parent for these features.
    SubtractHistogram(smaller, num_entries, larger);
    const HistEntry* left = smaller_is_left ? smaller : larger;
    const HistEntry* right = smaller_is_left ? larger : smaller;
    // The grower may ask for only one child's search; found[0] is the left candidate and found[1]
    // the right.
    if (request.search_left) {
      found[0] = SweepFeature(split.leaf, f, left, num_entries, split.left_sum_grad, split.left_sum_hess,
                              split.left_count, left_term, request.left_bounds);
    }
    if (request.search_right) {
      found[1] = SweepFeature(request.right_leaf, f, right, num_entries, split.right_sum_grad,
                              split.right_sum_hess, split.right_count, right_term, request.right_bounds);
    }
  });
  // Both candidates are settled over ranks in one call.
  BestOverRanks(best, 2, share);
  *left_best = best[0];
  *right_best = best[1];
}

Tree TreeLearner::Grow(const std::vector<double>& grad, const std::vector<double>& hess,
                       const std::vector<int32_t>& features, int num_leaves,
                       const std::vector<bool>& row_mask, int16_t* leaf_of) const {
  // No histogram is needed for all-zero gradients (on every rank of a
  // collective run, which all take the same path).
  if (num_leaves < 2 ||
      (ZeroGradientsGiveOneLeaf() &&
       !AnyRank(!std::all_of(grad.begin(), grad.end(), [](double g) { return g == 0.0; })))) {
    // One leaf: every masked row is written to leaf 0, and the default Tree, with no nodes, is
    // returned.
    WriteOneLeaf(row_mask, leaf_of);
    return Tree{};
  }
  std::unique_ptr<tree_internal::GrowBuffers> buffers = TakeBuffers();
  // The ops adapter is a temporary holding references into this learner and into features, both
  // alive for the whole grow.
  Tree tree = tree_internal::GrowLeafWise(SingleOutputOps(*this, features), grad, hess,
                                          num_data_, row_mask, buffers.get(), num_leaves, bins_,
                                          config_.min_data_in_leaf, config_.max_depth, leaf_of);
  // Returned only after growing, so no other Grow call can use these buffers meanwhile.
  ReturnBuffers(std::move(buffers));
  return tree;
}

}  // namespace quorvel
