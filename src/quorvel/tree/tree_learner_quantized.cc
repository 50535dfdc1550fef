// The learner on quantized gradients: integer histograms, one tree for one
// or K outputs.

#include <algorithm>

#include "quorvel/common/collective.h"
#include "quorvel/tree/bin_blocks.h"
#include "quorvel/tree/feature_search.h"
#include "quorvel/tree/leaf_wise_grower.h"
#include "quorvel/tree/output_sums.h"
#include "quorvel/tree/quantized_histogram.h"
#include "quorvel/tree/tree_learner.h"

namespace quorvel {

namespace {

using tree_internal::AllReduceQuantizedHistogram;
using tree_internal::BinLayout;
using tree_internal::BuildQuantizedHistogram;
using tree_internal::QuantHist;
using tree_internal::SearchFeatures;
using tree_internal::SubtractQuantizedHistogram;

// A leaf's integer sums, K of each.
struct QuantSums {
  // Sums for outputs 0..K-1, in quantized integer units.
  std::vector<int64_t> grad;
  std::vector<int64_t> hess;
};

// Does the grower's per-leaf steps on int8 quantized gradients. Histograms and leaf sums stay
// integer, and each feature is scaled to doubles by its per-output scales only when it is swept.
// With K == 1 the single-output sweep runs with leaf bounds, and otherwise the K-output sweep
// runs.
class QuantizedOps {
 public:
  using Hist = QuantHist;
  using Sums = QuantSums;
  using Gathered = tree_internal::GatheredValues<int8_t>;

  // The layout and both scale vectors are copied, while learner and features are kept as
  // references.
  QuantizedOps(const TreeLearner& learner, const BinLayout& layout, const std::vector<int32_t>& features,
               const QuantizedGH& gh)
      : learner_(learner), layout_(layout), features_(features), offsets_(learner.HistOffsets(features)),
        K_(gh.K), levels_(gh.levels), grad_scale_(gh.grad_scale), hess_scale_(gh.hess_scale) {}

  size_t HistEntries() const { return static_cast<size_t>(offsets_.back()); }
  int K() const { return K_; }

  Sums SumRows(const Gathered& gh, int32_t count) const {
    return tree_internal::SumOutputs<Sums>(gh.Grad(), gh.Hess(), count, K_);
  }
  void ReduceSums(Sums* sums) const { tree_internal::ReduceOutputs(sums); }
  Sums Minus(const Sums& parent, const Sums& child) const { return tree_internal::MinusOutputs(parent, child); }

  SplitCandidate SearchRoot(const int32_t* rows, int32_t count, int64_t total_rows, const Gathered& gh,
                            const Sums& sums, Hist* hist) const {
    // The root histogram is built and then reduced with the total row count and the quantization
    // levels.
    BuildQuantizedHistogram(layout_, features_, offsets_, K_, levels_, rows, count, gh.Grad(), gh.Hess(), hist);
    AllReduceQuantizedHistogram(hist, HistEntries(), K_, total_rows, levels_);
    // The root is leaf 0 with default bounds.
    const Side root{0, &sums, total_rows, ParentTerm(sums, LeafBounds{}), LeafBounds{}};
    SplitCandidate best;
    // Unlike the exact K-output learner, every feature position is swept here, not a per-rank
    // share.
    SearchFeatures(features_.size(), static_cast<int64_t>(offsets_.back()) * K_, &best, 1,
                   [&](size_t p, SplitCandidate* found) { found[0] = Sweep(root, p, *hist); });
    return best;
  }

  void SplitBounds(const SplitCandidate& split, const LeafBounds& parent, LeafBounds* left,
                   LeafBounds* right) const {
    // Bounds split only for a single output. With K > 1 the children keep whatever left and right
    // already hold.
    if (K_ == 1) learner_.SplitBounds(split, parent, left, right);
  }
  // Bounds are tracked only when there is one output and the learner has monotone constraints.
  bool TracksBounds() const { return K_ == 1 && learner_.HasMonotone(); }

  // The smaller child's histogram is built over every feature and reduced with that child's row
  // count. The parent buffer becomes the larger child by subtraction, and both children are swept
  // under their own bounds.
  void EvalChildren(const SplitCandidate& split, int32_t right_leaf, const Sums& parent_sums, Sums* smaller_sums,
                    const int32_t* smaller_rows, int32_t smaller_count, const Gathered& gh, bool search_left,
                    bool search_right, const LeafBounds& left_bounds, const LeafBounds& right_bounds,
                    Hist* parent, Hist* smaller, SplitCandidate* left_best, SplitCandidate* right_best) const {
    ReduceSums(smaller_sums);
    const Sums larger_sums = Minus(parent_sums, *smaller_sums);
    const bool smaller_is_left = SmallerIsLeft(split);
    const Sums& left_sums = smaller_is_left ? *smaller_sums : larger_sums;
    const Sums& right_sums = smaller_is_left ? larger_sums : *smaller_sums;
    BuildQuantizedHistogram(layout_, features_, offsets_, K_, levels_, smaller_rows, smaller_count, gh.Grad(),
                            gh.Hess(), smaller);
    AllReduceQuantizedHistogram(smaller, HistEntries(), K_,
                                smaller_is_left ? split.left_count : split.right_count, levels_);
    const Side left{split.leaf, &left_sums, split.left_count, ParentTerm(left_sums, left_bounds), left_bounds};
    const Side right{right_leaf, &right_sums, split.right_count, ParentTerm(right_sums, right_bounds),
                     right_bounds};
    // Reading parent as the larger child is correct only after that feature's subtraction below.
    const Hist& left_hist = smaller_is_left ? *smaller : *parent;
    const Hist& right_hist = smaller_is_left ? *parent : *smaller;
    // Below a split every split keeps to the group of its feature.
    const int32_t group = learner_.GroupOf(split.feature);
    SplitCandidate best[2];
    SearchFeatures(features_.size(), static_cast<int64_t>(offsets_.back()) * K_, best, 2,
                   [&](size_t p, SplitCandidate* found) {
      // The subtraction runs before the group test, so every feature's parent bins become the
      // larger child's. Each call touches only feature p's range.
      SubtractQuantizedHistogram(*smaller, offsets_[p], offsets_[p + 1] - offsets_[p], K_, parent);
      if (learner_.GroupOf(features_[p]) != group) return;
      if (search_left) found[0] = Sweep(left, p, left_hist);
      if (search_right) found[1] = Sweep(right, p, right_hist);
    });
    *left_best = best[0];
    *right_best = best[1];
  }

 private:
  // A leaf being searched.
  struct Side {
    int32_t leaf;
    const Sums* sums;
    // The leaf's row count over all ranks.
    int64_t num_rows;  // over all ranks
    double parent_term;
    LeafBounds bounds;
  };

  // Converts an integer sum to gradient units with output k's scale. For example, sum 12 at scale
  // 0.05 gives 0.6.
  double Grad(int64_t sum, int k) const { return static_cast<double>(sum) * grad_scale_[k]; }
  double Hess(int64_t sum, int k) const { return static_cast<double>(sum) * hess_scale_[k]; }

  double ParentTerm(const Sums& sums, const LeafBounds& bounds) const {
    // A single output uses the bounded leaf score. Several outputs add up plain LeafScore values,
    // one per output.
    if (K_ == 1) return learner_.BoundedLeafScore(Grad(sums.grad[0], 0), Hess(sums.hess[0], 0), bounds);
    double term = 0.0;
    for (int k = 0; k < K_; ++k) term += learner_.LeafScore(Grad(sums.grad[k], k), Hess(sums.hess[k], k));
    return term;
  }

  // The feature at position p scaled back to gradient units bin by bin, then
  // swept as the exact learner sweeps it.
  SplitCandidate Sweep(const Side& side, size_t p, const Hist& hist) const {
    const int32_t feature = features_[p];
    const size_t first = offsets_[p];
    const int32_t num_entries = offsets_[p + 1] - offsets_[p];
    // A single output is turned into HistEntry bins for the bounded single-output sweep.
    if (K_ == 1) {
      // One buffer per thread, resized on each call. The sweep reads it only during the call.
      thread_local std::vector<HistEntry> entries;
      entries.resize(num_entries);
      for (int32_t b = 0; b < num_entries; ++b) {
        entries[b] = HistEntry{Grad(hist.grad[first + b], 0), Hess(hist.hess[first + b], 0), hist.count[first + b]};
      }
      return learner_.SweepFeature(side.leaf, feature, entries.data(), num_entries, Grad(side.sums->grad[0], 0),
                                   Hess(side.sums->hess[0], 0), side.num_rows, side.parent_term, side.bounds);
    }
    thread_local std::vector<double> grad, hess, sum_grad, sum_hess;
    grad.resize(static_cast<size_t>(num_entries) * K_);
    hess.resize(static_cast<size_t>(num_entries) * K_);
    sum_grad.resize(K_);
    sum_hess.resize(K_);
    for (int32_t b = 0; b < num_entries; ++b) {
      for (int k = 0; k < K_; ++k) {
        const size_t at = static_cast<size_t>(b) * K_ + k;
        // Quantized bins are entry-major like the doubles, so feature p's data starts at first*K_.
        grad[at] = Grad(hist.grad[first * K_ + at], k);
        hess[at] = Hess(hist.hess[first * K_ + at], k);
      }
    }
    for (int k = 0; k < K_; ++k) {
      sum_grad[k] = Grad(side.sums->grad[k], k);
      sum_hess[k] = Hess(side.sums->hess[k], k);
    }
    // Row counts are not quantized, so they are passed straight from the histogram.
    return learner_.SweepFeatureMO(side.leaf, feature, grad.data(), hess.data(), hist.count.data() + first,
                                   num_entries, K_, sum_grad.data(), sum_hess.data(), side.num_rows,
                                   side.parent_term);
  }

  const TreeLearner& learner_;
  BinLayout layout_;
  const std::vector<int32_t>& features_;
  std::vector<int32_t> offsets_;
  int K_;
  // The quantization levels, passed to each histogram build and reduction.
  int32_t levels_;
  // One scale per output for gradients, and one for Hessians below.
  std::vector<double> grad_scale_;
  std::vector<double> hess_scale_;
};

}  // namespace

// Grows one tree from quantized gradients for one or K outputs and writes each masked row's leaf
// into leaf_of.
Tree TreeLearner::GrowQuantized(const QuantizedGH& gh, const std::vector<int32_t>& features, int num_leaves,
                                const std::vector<bool>& row_mask, int16_t* leaf_of) const {
  // A single leaf also results when that rule is on and no rank has any nonzero quantized
  // gradient. Hessians are not consulted.
  if (num_leaves < 2 || gh.K < 1 ||
      (ZeroGradientsGiveOneLeaf() &&
       !AnyRank(!std::all_of(gh.grad.begin(), gh.grad.end(), [](int8_t g) { return g == 0; })))) {
    WriteOneLeaf(row_mask, leaf_of);
    return Tree{};
  }
  std::unique_ptr<tree_internal::GrowBuffers> buffers = TakeBuffers();
  // The borrowed buffers are returned after growth, as in the exact learners.
  Tree tree = tree_internal::GrowLeafWise(QuantizedOps(*this, Layout(), features, gh), gh.grad, gh.hess,
                                          num_data_, row_mask, buffers.get(), num_leaves, bins_,
                                          config_.min_data_in_leaf, config_.max_depth, leaf_of);
  ReturnBuffers(std::move(buffers));
  return tree;
}

}  // namespace quorvel
