#include "quorvel/tree/tree_learner.h"

#include <algorithm>

#include "quorvel/common/parallel.h"
#include "quorvel/tree/bin_blocks.h"
#include "quorvel/tree/leaf_wise_grower.h"

namespace quorvel {

namespace {

using tree_internal::BinLayout;
using tree_internal::ForEachBinBlock;
using tree_internal::GatheredGH;
using tree_internal::SingleHist;

// One bin while a histogram is built: gradient, Hessian and row count side by
// side, so a row updates its bin with one vector add. Each lane is still its
// own sum in row order, and a count below 2^53 is exact as a double.
typedef double BinSums __attribute__((vector_size(32)));

// Adds `count` rows into the sections of kGroup features at once, so each
// row's gradients are loaded once per group and the group's updates overlap;
// every bin still adds its rows in row order. Row i's bin of member j is
// bins[j][index_of(i)].
template <int kGroup, typename IndexOf>
void AccumulateGroup(const uint8_t* const* bins, const IndexOf& index_of, int32_t count,
                     const BinSums* rows, BinSums* const* sections) {
  const uint8_t* bin[kGroup];
  BinSums* section[kGroup];
  for (int j = 0; j < kGroup; ++j) {
    bin[j] = bins[j];
    section[j] = sections[j];
  }
  for (int32_t i = 0; i < count; ++i) {
    const int32_t at = index_of(i);
    const BinSums row = rows[i];
#pragma GCC unroll 4
    for (int j = 0; j < kGroup; ++j) section[j][bin[j][at]] += row;
  }
}

// Writes the histograms of `features` over the rows into `hist`.
void BuildHistograms(const BinLayout& layout, const std::vector<int32_t>& features,
                     const std::vector<int32_t>& offsets, const int32_t* rows, int32_t num_rows,
                     const double* row_grad, const double* row_hess, HistEntry* hist) {
  // Four features' bins (32 KiB) fit the first-level cache.
  constexpr size_t kGroup = 4;
  const size_t num_features = features.size();
  const size_t num_entries = static_cast<size_t>(offsets.back());
  // Reused by every call on this thread: a fresh buffer would cost page faults.
  thread_local std::vector<BinSums> sums;
  static_assert(tree_internal::kTransposedRowBlock <= tree_internal::kColumnRowBlock,
                "a block's addends must fit");
  sums.assign(num_entries, BinSums{0.0, 0.0, 0.0, 0.0});
  // Feature groups in parallel when the leaf is large: a task owns its
  // features' bins outright and adds every row in row order, so each bin's
  // sum is the one-thread sum. Two tasks a thread: every task reads the
  // leaf's rows once more.
  constexpr int64_t kMinParallelCells = int64_t{1} << 16;
  const int64_t num_groups = static_cast<int64_t>((num_features + kGroup - 1) / kGroup);
  const int64_t threads = CurrentNumThreads();
  const bool split = threads > 1 && static_cast<int64_t>(num_rows) * static_cast<int64_t>(num_features) >= kMinParallelCells;
  const int64_t num_tasks = split ? std::min(num_groups, 2 * threads) : std::min<int64_t>(num_groups, 1);
  BinSums* all_sums = sums.data();
  ParallelFor(num_tasks, [&](int64_t task, int32_t) {
    const size_t first = std::min(num_features, static_cast<size_t>(task * num_groups / num_tasks) * kGroup);
    const size_t last = std::min(num_features, static_cast<size_t>((task + 1) * num_groups / num_tasks) * kGroup);
    const std::vector<int32_t> own(features.begin() + first, features.begin() + last);
    const size_t count_features = own.size();
    thread_local std::vector<BinSums> row_sums(tree_internal::kColumnRowBlock);
    ForEachBinBlock(layout, own, rows, num_rows,
                    [&](const uint8_t* const* bins, const auto& index_of, int32_t start,
                        int32_t count) {
      // Each row's addend is built once for all feature groups.
      for (int32_t i = 0; i < count; ++i) {
        row_sums[i] = BinSums{row_grad[start + i], row_hess[start + i], 1.0, 0.0};
      }
      BinSums* sections[kGroup];
      size_t p = 0;
      for (; p + kGroup <= count_features; p += kGroup) {
        for (size_t j = 0; j < kGroup; ++j) sections[j] = all_sums + offsets[first + p + j];
        AccumulateGroup<kGroup>(bins + p, index_of, count, row_sums.data(), sections);
      }
      for (; p < count_features; ++p) {
        sections[0] = all_sums + offsets[first + p];
        AccumulateGroup<1>(bins + p, index_of, count, row_sums.data(), sections);
      }
    });
  });
  for (size_t e = 0; e < num_entries; ++e) {
    hist[e] = HistEntry{sums[e][0], sums[e][1], static_cast<int64_t>(sums[e][2])};
  }
}

// Keeps the earlier candidate among equal gains.
void KeepBetter(const SplitCandidate& candidate, SplitCandidate* best) {
  if (candidate.feature >= 0 && candidate.gain > best->gain) *best = candidate;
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

  void EvalChildren(const int32_t* smaller_rows, int32_t smaller_count, const GatheredGH& gh,
                    bool smaller_is_left, int32_t left_leaf, int32_t right_leaf,
                    const Sums& left_sums, const Sums& right_sums, int64_t left_count,
                    int64_t right_count, bool search_left, bool search_right, Hist* parent,
                    Hist* smaller, SplitCandidate* left_best, SplitCandidate* right_best) const {
    learner_.EvalSplitChildren(smaller_rows, smaller_count, smaller_is_left,
                               left_leaf, right_leaf, left_sums.grad, left_sums.hess,
                               right_sums.grad, right_sums.hess, left_count, right_count,
                               search_left, search_right, features_, offsets_,
                               gh.Grad(), gh.Hess(),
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
                         int32_t num_data, int32_t num_features)
    : config_(config), bins_(bins), num_data_(num_data), num_features_(num_features) {
  num_bins_.resize(num_features);
  for (int32_t f = 0; f < num_features; ++f) {
    const uint8_t* column = bins[f].data();
    uint8_t max_bin = 0;
    for (int32_t r = 0; r < num_data; ++r) max_bin = std::max(max_bin, column[r]);
    num_bins_[f] = std::max(2, 1 + static_cast<int32_t>(max_bin));
  }
  // Transposed in tiles of rows so both sides stay in cache.
  constexpr int32_t kTileRows = 256;
  row_bins_.resize(static_cast<size_t>(num_data) * num_features);
  for (int32_t start = 0; start < num_data; start += kTileRows) {
    const int32_t end = std::min(num_data, start + kTileRows);
    for (int32_t f = 0; f < num_features; ++f) {
      const uint8_t* column = bins[f].data();
      for (int32_t r = start; r < end; ++r) {
        row_bins_[static_cast<size_t>(r) * num_features + f] = column[r];
      }
    }
  }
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
  SplitCandidate best;
  if (num_entries < 3) return best;
  const int64_t min_data = config_.min_data_in_leaf;
  const double missing_grad = hist[0].sum_grad;
  const double missing_hess = hist[0].sum_hess;
  const int64_t missing_count = hist[0].count;
  double left_grad = 0.0;
  double left_hess = 0.0;
  int64_t left_rows = 0;
  // The top bin is never a threshold: it would send every non-missing row left.
  for (int32_t i = 1; i <= num_entries - 2; ++i) {
    left_grad += hist[i].sum_grad;
    left_hess += hist[i].sum_hess;
    left_rows += hist[i].count;
    if (left_hess < min_hess) continue;
    const double right_hess = sum_hess - left_hess - missing_hess;
    // Missing rows join the side with the smaller Hessian sum; ties go left.
    const bool missing_left = right_hess >= left_hess;
    const int64_t left_count = left_rows + (missing_left ? missing_count : 0);
    const int64_t right_count = num_rows - left_count;
    if (left_count < min_data || right_count < min_data) continue;
    double gl, hl, gr, hr;
    if (missing_left) {
      gl = left_grad + missing_grad;
      hl = left_hess + missing_hess;
      gr = sum_grad - left_grad - missing_grad;
      hr = right_hess;
      if (hl < min_hess || hr < min_hess) continue;
    } else {
      gl = left_grad;
      hl = left_hess;
      gr = sum_grad - left_grad;
      hr = right_hess + missing_hess;
      if (hr < min_hess) continue;
    }
    const double gain =
        0.5 * (LeafScore(gl, hl) + LeafScore(gr, hr) - parent_term) - config_.min_gain_to_split;
    OfferNumericalSplit(gain, leaf, feature, i, missing_left, &best);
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
  BuildHistograms(Layout(), features, offsets, rows, num_rows, row_grad, row_hess, hist);
  SplitCandidate best;
  for (size_t p = 0; p < features.size(); ++p) {
    const int32_t f = features[p];
    const HistEntry* section = hist + offsets[p];
    KeepBetter(SweepFeature(0, f, section, offsets[p + 1] - offsets[p], sum_grad, sum_hess,
                            num_rows, parent_term, min_hess),
               &best);
  }
  return best;
}

void TreeLearner::EvalSplitChildren(const int32_t* smaller_rows, int32_t num_smaller_rows,
                                    bool smaller_is_left, int32_t left_leaf, int32_t right_leaf,
                                    double left_sum_grad, double left_sum_hess,
                                    double right_sum_grad, double right_sum_hess,
                                    int64_t left_count, int64_t right_count, bool search_left,
                                    bool search_right, const std::vector<int32_t>& features,
                                    const std::vector<int32_t>& offsets, const double* row_grad,
                                    const double* row_hess, HistEntry* parent_hist,
                                    HistEntry* smaller_hist, SplitCandidate* left_best,
                                    SplitCandidate* right_best) const {
  const double left_term = LeafScore(left_sum_grad, left_sum_hess);
  const double right_term = LeafScore(right_sum_grad, right_sum_hess);
  const double min_hess = MinHess();
  *left_best = SplitCandidate{};
  *right_best = SplitCandidate{};
  BuildHistograms(Layout(), features, offsets, smaller_rows, num_smaller_rows, row_grad, row_hess,
                  smaller_hist);
  for (size_t p = 0; p < features.size(); ++p) {
    const int32_t f = features[p];
    const int32_t num_entries = offsets[p + 1] - offsets[p];
    const HistEntry* smaller = smaller_hist + offsets[p];
    HistEntry* larger = parent_hist + offsets[p];
    for (int32_t b = 0; b < num_entries; ++b) {
      larger[b].sum_grad -= smaller[b].sum_grad;
      larger[b].sum_hess -= smaller[b].sum_hess;
      larger[b].count -= smaller[b].count;
    }
    const HistEntry* left = smaller_is_left ? smaller : larger;
    const HistEntry* right = smaller_is_left ? larger : smaller;
    if (search_left) {
      KeepBetter(SweepFeature(left_leaf, f, left, num_entries, left_sum_grad, left_sum_hess,
                              left_count, left_term, min_hess),
                 left_best);
    }
    if (search_right) {
      KeepBetter(SweepFeature(right_leaf, f, right, num_entries, right_sum_grad, right_sum_hess,
                              right_count, right_term, min_hess),
                 right_best);
    }
  }
}

Tree TreeLearner::Grow(const std::vector<double>& grad, const std::vector<double>& hess,
                       const std::vector<int32_t>& features, int num_leaves,
                       const std::vector<bool>& row_mask) const {
  if (num_leaves < 2) return Tree{};
  // With every gradient zero every split's raw gain is zero, so none beats a
  // non-negative min_gain_to_split and the tree is one leaf: no histogram is
  // needed (the gate tree at tier 0 is such a tree).
  if (config_.min_gain_to_split >= 0.0 &&
      std::all_of(grad.begin(), grad.end(), [](double g) { return g == 0.0; })) {
    return Tree{};
  }
  std::unique_ptr<tree_internal::GrowBuffers> buffers = TakeBuffers();
  Tree tree = tree_internal::GrowLeafWise(SingleOutputOps(*this, features), grad, hess,
                                          num_data_, row_mask, buffers.get(), num_leaves, bins_,
                                          config_.min_data_in_leaf, config_.max_depth);
  ReturnBuffers(std::move(buffers));
  return tree;
}

}  // namespace quorvel
