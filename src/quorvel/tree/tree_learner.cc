#include "quorvel/tree/tree_learner.h"

#include <algorithm>

#include "quorvel/simd/cpu_features.h"

#include "quorvel/tree/bin_blocks.h"
#include "quorvel/tree/category_split.h"
#include "quorvel/tree/feature_search.h"
#include "quorvel/tree/histogram.h"
#include "quorvel/tree/leaf_wise_grower.h"

namespace quorvel {

namespace {

using tree_internal::BuildHistogram;
using tree_internal::GatheredGH;
using tree_internal::SearchFeatures;
using tree_internal::SingleHist;
using tree_internal::SubtractHistogram;

// A feature sweep's per-threshold arrays, padded to whole vectors.
constexpr int32_t kMaxThresholds = 256 + 4;
struct ThresholdSums {
  double grad[kMaxThresholds], hess[kMaxThresholds], rows[kMaxThresholds];  // bins 1..i
  bool repeats[kMaxThresholds];  // same sums as the threshold before
  // Outputs: the gain (NaN where a rule skips the threshold), the missing
  // direction (1 left) and the children's sums with the missing rows.
  double gain[kMaxThresholds], missing_left[kMaxThresholds], left_count[kMaxThresholds];
  double gl[kMaxThresholds], hl[kMaxThresholds], gr[kMaxThresholds], hr[kMaxThresholds];
};

ThresholdSums& SweepScratch() {
  thread_local ThresholdSums scratch;
  return scratch;
}

struct ThresholdInputs {
  double sum_grad, sum_hess, num_rows;            // the leaf
  double missing_grad, missing_hess, missing_rows;  // its bin 0
  double parent_term, min_hess, min_data, lambda_l1, lambda_v, min_gain;
};

typedef double D4 __attribute__((vector_size(32)));
typedef int64_t M4 __attribute__((vector_size(32)));

D4 Splat(double x) { return D4{x, x, x, x}; }

D4 Load(const double* p) {
  D4 v;
  __builtin_memcpy(&v, p, sizeof v);
  return v;
}

void Store(double* p, D4 v) { __builtin_memcpy(p, &v, sizeof v); }

// TreeLearner::LeafScore, lane by lane.
D4 LeafScores(D4 g, D4 h, double l1, double l2) {
  D4 shrunk = g;
  if (l1 > 0) {
    const D4 zero = Splat(0.0);
    shrunk = g > Splat(l1) ? g - Splat(l1) : (g < Splat(-l1) ? g + Splat(l1) : zero);
  }
  const D4 denom = h + Splat(l2);
  return denom > Splat(0.0) ? shrunk * shrunk / denom : Splat(0.0);
}

// SweepFeature's rules and gain for thresholds 0 .. count - 1 of `t`.
void ThresholdGains(const ThresholdInputs& in, int32_t count, ThresholdSums* t) {
  const D4 nan = Splat(__builtin_nan(""));
  const D4 min_hess = Splat(in.min_hess);
  const D4 min_data = Splat(in.min_data);
  for (int32_t j = 0; j < count; j += 4) {
    const D4 left_grad = Load(t->grad + j);
    const D4 left_hess = Load(t->hess + j);
    const D4 left_rows = Load(t->rows + j);
    const D4 right_hess = Splat(in.sum_hess) - left_hess - Splat(in.missing_hess);
    // Missing rows join the side with the smaller Hessian sum; ties go left.
    const M4 missing_left = right_hess >= left_hess;
    const D4 left_count = missing_left ? left_rows + Splat(in.missing_rows) : left_rows;
    const D4 right_count = Splat(in.num_rows) - left_count;
    const D4 gl = missing_left ? left_grad + Splat(in.missing_grad) : left_grad;
    const D4 hl = missing_left ? left_hess + Splat(in.missing_hess) : left_hess;
    const D4 gr = missing_left ? Splat(in.sum_grad) - left_grad - Splat(in.missing_grad)
                               : Splat(in.sum_grad) - left_grad;
    const D4 hr = missing_left ? right_hess : right_hess + Splat(in.missing_hess);
    const M4 skip = (left_hess < min_hess) | (left_count < min_data) | (right_count < min_data) |
                    (missing_left & (hl < min_hess)) | (hr < min_hess);
    const D4 gain = Splat(0.5) * (LeafScores(gl, hl, in.lambda_l1, in.lambda_v) +
                                  LeafScores(gr, hr, in.lambda_l1, in.lambda_v) - Splat(in.parent_term)) -
                    Splat(in.min_gain);
    Store(t->gain + j, skip ? nan : gain);
    Store(t->missing_left + j, missing_left ? Splat(1.0) : Splat(0.0));
    Store(t->left_count + j, left_count);
    Store(t->gl + j, gl);
    Store(t->hl + j, hl);
    Store(t->gr + j, gr);
    Store(t->hr + j, hr);
  }
}

struct SingleSums {
  double grad = 0.0;
  double hess = 0.0;
};

// The single-output parts of the leaf-wise loop.
class SingleOutputOps {
 public:
  using Hist = SingleHist;
  using Sums = SingleSums;

  SingleOutputOps(const TreeLearner& learner, const std::vector<int32_t>& features)
      : learner_(learner), features_(features), offsets_(learner.HistOffsets(features)) {}

  size_t HistEntries() const { return static_cast<size_t>(offsets_.back()); }
  int K() const { return 1; }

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

  Sums Minus(const Sums& parent, const Sums& child) const {
    return Sums{parent.grad - child.grad, parent.hess - child.hess};
  }

  SplitCandidate SearchRoot(const int32_t* rows, int32_t count, const GatheredGH& gh,
                            const Sums& sums, Hist* hist) const {
    return learner_.BuildRootAndSearch(rows, count, sums.grad, sums.hess, features_,
                                       offsets_, gh.Grad(), gh.Hess(),
                                       hist->entries.data());
  }

  // The record carries the children's row counts; their sums are restated
  // here from the rows.
  void EvalChildren(SplitCandidate split, int32_t right_leaf, const Sums& left_sums,
                    const Sums& right_sums, const int32_t* smaller_rows, const GatheredGH& gh,
                    bool search_left, bool search_right, Hist* parent, Hist* smaller,
                    SplitCandidate* left_best, SplitCandidate* right_best) const {
    split.left_sum_grad = left_sums.grad;
    split.left_sum_hess = left_sums.hess;
    split.right_sum_grad = right_sums.grad;
    split.right_sum_hess = right_sums.hess;
    learner_.EvalSplitChildren(split, right_leaf, smaller_rows, search_left, search_right,
                               features_, offsets_, gh.Grad(), gh.Hess(),
                               parent->entries.data(), smaller->entries.data(), left_best,
                               right_best);
  }

 private:
  const TreeLearner& learner_;
  const std::vector<int32_t>& features_;
  std::vector<int32_t> offsets_;
};

}  // namespace

TreeLearner::TreeLearner(const Config& config, const std::vector<std::vector<uint8_t>>& bins,
                         int32_t num_data, int32_t num_features,
                         const std::vector<bool>& categorical)
    : config_(config), bins_(bins), num_data_(num_data), num_features_(num_features),
      categorical_(categorical) {
  num_bins_.resize(num_features);
  for (int32_t f = 0; f < num_features; ++f) {
    const uint8_t* column = bins[f].data();
    uint8_t max_bin = 0;
    for (int32_t r = 0; r < num_data; ++r) max_bin = std::max(max_bin, column[r]);
    num_bins_[f] = std::max(2, 1 + static_cast<int32_t>(max_bin));
  }
  row_bins_ = tree_internal::RowMajorBins(bins, num_data, num_features);
}

TreeLearner::~TreeLearner() { delete spare_buffers_.load(); }

std::unique_ptr<tree_internal::GrowBuffers> TreeLearner::TakeBuffers() const {
  std::unique_ptr<tree_internal::GrowBuffers> buffers(spare_buffers_.exchange(nullptr));
  if (!buffers) buffers = std::make_unique<tree_internal::GrowBuffers>();
  return buffers;
}

void TreeLearner::ReturnBuffers(std::unique_ptr<tree_internal::GrowBuffers> buffers) const {
  delete spare_buffers_.exchange(buffers.release());
}

tree_internal::BinLayout TreeLearner::Layout() const {
  return tree_internal::BinLayout{&bins_, row_bins_.data(), static_cast<size_t>(num_features_)};
}

void TreeLearner::WriteOneLeaf(const std::vector<bool>& row_mask, int16_t* leaf_of) const {
  if (leaf_of == nullptr) return;
  for (int32_t r = 0; r < num_data_; ++r) {
    if (row_mask.empty() || row_mask[r]) leaf_of[r] = 0;
  }
}

double TreeLearner::MinHess() const {
  return std::max(config_.h_min, config_.min_sum_hessian_in_leaf);
}

std::vector<int32_t> TreeLearner::HistOffsets(const std::vector<int32_t>& features) const {
  std::vector<int32_t> offsets(features.size() + 1, 0);
  for (size_t p = 0; p < features.size(); ++p) offsets[p + 1] = offsets[p] + num_bins_[features[p]];
  return offsets;
}

SplitCandidate TreeLearner::SweepFeature(int32_t leaf, int32_t feature, const HistEntry* hist,
                                         int32_t num_entries, double sum_grad, double sum_hess,
                                         int64_t num_rows, double parent_term,
                                         double min_hess) const {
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
    return tree_internal::SweepCategories(*this, config_, leaf, feature, grad.data(), hess.data(),
                                          count.data(), num_entries, 1, &sum_grad, &sum_hess,
                                          num_rows, parent_term, min_hess);
  }
  SplitCandidate best;
  if (num_entries < 3) return best;
  // The running sums of bins 1..i in threshold order first; then every
  // threshold's gain on its own, four side by side (the same operations in
  // each lane, so the same bits); then the first strictly greatest gain.
  const int32_t num_thresholds = num_entries - 2;  // i = 1 .. num_entries - 2
  ThresholdSums& t = SweepScratch();
  double left_grad = 0.0;
  double left_hess = 0.0;
  int64_t left_rows = 0;
  for (int32_t i = 1; i <= num_thresholds; ++i) {
    left_grad += hist[i].sum_grad;
    left_hess += hist[i].sum_hess;
    left_rows += hist[i].count;
    t.grad[i - 1] = left_grad;
    t.hess[i - 1] = left_hess;
    t.rows[i - 1] = static_cast<double>(left_rows);
    // An empty bin with zero sums leaves every sum as the threshold before
    // had it (left_grad is never -0.0), so its gain could not be greater.
    t.repeats[i - 1] = i > 1 && hist[i].count == 0 && hist[i].sum_grad == 0.0 && hist[i].sum_hess == 0.0;
  }
  const ThresholdInputs in{sum_grad,
                           sum_hess,
                           static_cast<double>(num_rows),
                           hist[0].sum_grad,
                           hist[0].sum_hess,
                           static_cast<double>(hist[0].count),
                           parent_term,
                           min_hess,
                           static_cast<double>(config_.min_data_in_leaf),
                           config_.lambda_l1,
                           config_.lambda_v,
                           config_.min_gain_to_split};
  DispatchAvx2([&] { ThresholdGains(in, num_thresholds, &t); });
  for (int32_t j = 0; j < num_thresholds; ++j) {
    if (t.repeats[j] || !(t.gain[j] > best.gain)) continue;
    const bool missing_left = t.missing_left[j] != 0.0;
    const auto left_count = static_cast<int64_t>(t.left_count[j]);
    OfferNumericalSplit(t.gain[j], leaf, feature, j + 1, missing_left,
                        HistEntry{t.gl[j], t.hl[j], left_count},
                        HistEntry{t.gr[j], t.hr[j], num_rows - left_count}, &best);
  }
  return best;
}

SplitCandidate TreeLearner::BuildRootAndSearch(const int32_t* rows, int32_t num_rows,
                                               double sum_grad, double sum_hess,
                                               const std::vector<int32_t>& features,
                                               const std::vector<int32_t>& offsets,
                                               const double* row_grad, const double* row_hess,
                                               HistEntry* hist) const {
  const double parent_term = LeafScore(sum_grad, sum_hess);
  const double min_hess = MinHess();
  BuildHistogram(Layout(), features, offsets, rows, num_rows, row_grad, row_hess, hist);
  SplitCandidate best;
  SearchFeatures(features.size(), offsets.back(), &best, 1, [&](size_t p, SplitCandidate* found) {
    found[0] = SweepFeature(0, features[p], hist + offsets[p], offsets[p + 1] - offsets[p], sum_grad, sum_hess,
                            num_rows, parent_term, min_hess);
  });
  return best;
}

void TreeLearner::EvalSplitChildren(const SplitCandidate& split, int32_t right_leaf,
                                    const int32_t* smaller_rows, bool search_left,
                                    bool search_right, const std::vector<int32_t>& features,
                                    const std::vector<int32_t>& offsets, const double* row_grad,
                                    const double* row_hess, HistEntry* parent_hist,
                                    HistEntry* smaller_hist, SplitCandidate* left_best,
                                    SplitCandidate* right_best) const {
  const double left_term = LeafScore(split.left_sum_grad, split.left_sum_hess);
  const double right_term = LeafScore(split.right_sum_grad, split.right_sum_hess);
  const double min_hess = MinHess();
  const bool smaller_is_left = SmallerIsLeft(split);
  const int64_t num_smaller_rows = smaller_is_left ? split.left_count : split.right_count;
  *left_best = SplitCandidate{};
  *right_best = SplitCandidate{};
  BuildHistogram(Layout(), features, offsets, smaller_rows, static_cast<int32_t>(num_smaller_rows),
                 row_grad, row_hess, smaller_hist);
  SplitCandidate best[2];
  SearchFeatures(features.size(), offsets.back(), best, 2, [&](size_t p, SplitCandidate* found) {
    const int32_t f = features[p];
    const int32_t num_entries = offsets[p + 1] - offsets[p];
    const HistEntry* smaller = smaller_hist + offsets[p];
    HistEntry* larger = parent_hist + offsets[p];
    SubtractHistogram(smaller, num_entries, larger);
    const HistEntry* left = smaller_is_left ? smaller : larger;
    const HistEntry* right = smaller_is_left ? larger : smaller;
    if (search_left) {
      found[0] = SweepFeature(split.leaf, f, left, num_entries, split.left_sum_grad, split.left_sum_hess,
                              split.left_count, left_term, min_hess);
    }
    if (search_right) {
      found[1] = SweepFeature(right_leaf, f, right, num_entries, split.right_sum_grad, split.right_sum_hess,
                              split.right_count, right_term, min_hess);
    }
  });
  *left_best = best[0];
  *right_best = best[1];
}

Tree TreeLearner::Grow(const std::vector<double>& grad, const std::vector<double>& hess,
                       const std::vector<int32_t>& features, int num_leaves,
                       const std::vector<bool>& row_mask, int16_t* leaf_of) const {
  // No histogram is needed for all-zero gradients.
  if (num_leaves < 2 || (ZeroGradientsGiveOneLeaf() && std::all_of(grad.begin(), grad.end(),
                                                                    [](double g) { return g == 0.0; }))) {
    WriteOneLeaf(row_mask, leaf_of);
    return Tree{};
  }
  std::unique_ptr<tree_internal::GrowBuffers> buffers = TakeBuffers();
  Tree tree = tree_internal::GrowLeafWise(SingleOutputOps(*this, features), grad, hess,
                                          num_data_, row_mask, buffers.get(), num_leaves, bins_,
                                          config_.min_data_in_leaf, config_.max_depth, leaf_of);
  ReturnBuffers(std::move(buffers));
  return tree;
}

}  // namespace quorvel
