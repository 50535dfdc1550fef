// The multi-output learner: K gradients and Hessians per row, one shared tree.

#include <algorithm>

#include "quorvel/simd/cpu_features.h"
#include "quorvel/tree/bin_blocks.h"
#include "quorvel/tree/leaf_wise_grower.h"
#include "quorvel/tree/tree_learner.h"

namespace quorvel {

namespace {

using tree_internal::BinLayout;
using tree_internal::ForEachBinBlock;
using tree_internal::GatheredGH;
using tree_internal::MultiHist;

// Adds a block's rows of one feature into that feature's three histogram
// sections in row order; row i's bin is bins[index_of(i)].
template <typename IndexOf>
void AccumulateFeatureMO(const uint8_t* bins, const IndexOf& index_of, int32_t num_rows, int K,
                         const double* row_grad, const double* row_hess, double* section_grad,
                         double* section_hess, int64_t* section_count) {
  // Adds each row's K gradient and Hessian values into the K-wide slot of its bin, so entry e of
  // the section holds outputs e*K to e*K+K-1, while the count section has one slot per entry. The
  // section pointers already point at this feature's first entry, and row_grad is indexed by the
  // block-local i because the caller has advanced it to the block's start.
  for (int32_t i = 0; i < num_rows; ++i) {
    // The bin value is used directly as the histogram entry, so bin 0 collects the missing rows.
    const size_t entry = bins[index_of(i)];
    ++section_count[entry];
    double* entry_grad = section_grad + entry * K;
    double* entry_hess = section_hess + entry * K;
    const double* grad = row_grad + static_cast<size_t>(i) * K;
    const double* hess = row_hess + static_cast<size_t>(i) * K;
    for (int k = 0; k < K; ++k) {
      entry_grad[k] += grad[k];
      entry_hess[k] += hess[k];
    }
  }
}

// Two features per pass share the row and gradient loads, as in the
// single-output builder.
template <typename IndexOf>
void AccumulateFeaturePairMO(const uint8_t* bins_a, const uint8_t* bins_b,
                             const IndexOf& index_of, int32_t num_rows, int K,
                             const double* row_grad, const double* row_hess, double* grad_a,
                             double* hess_a, int64_t* count_a, double* grad_b, double* hess_b,
                             int64_t* count_b) {
  for (int32_t i = 0; i < num_rows; ++i) {
    // The position is looked up once per row and read from both columns, and both features'
    // sections receive the same K gradient and Hessian values.
    const auto at = index_of(i);
    const size_t entry_a = bins_a[at];
    const size_t entry_b = bins_b[at];
    ++count_a[entry_a];
    ++count_b[entry_b];
    const double* grad = row_grad + static_cast<size_t>(i) * K;
    const double* hess = row_hess + static_cast<size_t>(i) * K;
    for (int k = 0; k < K; ++k) {
      grad_a[entry_a * K + k] += grad[k];
      hess_a[entry_a * K + k] += hess[k];
      grad_b[entry_b * K + k] += grad[k];
      hess_b[entry_b * K + k] += hess[k];
    }
  }
}

// Builds the histograms of all `features` over `rows` by adding into the buffers, so callers must
// zero them first. ForEachBinBlock hands over blocks of rows with one bin column per feature
// position, and each block is processed feature pair by feature pair.
void BuildHistogramsMO(const BinLayout& layout, const std::vector<int32_t>& features,
                       const std::vector<int32_t>& offsets, int K, const int32_t* rows,
                       int32_t num_rows, const double* row_grad, const double* row_hess,
                       double* hist_grad, double* hist_hess, int64_t* hist_count) {
  ForEachBinBlock(layout, features, rows, num_rows,
                  [&](const uint8_t* const* bins, const auto& index_of, int32_t start,
                      int32_t count) {
    // Gradients are gathered alongside rows (row i of row_grad belongs to rows[i]), so skipping
    // start * K values lines the block's local index up with its gradient rows.
    const double* grad = row_grad + static_cast<size_t>(start) * K;
    const double* hess = row_hess + static_cast<size_t>(start) * K;
    size_t p = 0;
    // With 5 features the pairs are (0,1) and (2,3), and p ends at 4, which the single-feature
    // branch below handles.
    for (; p + 1 < features.size(); p += 2) {
      // Offsets count histogram entries: the count array uses them as they are, and the gradient
      // and Hessian arrays scale them by K.
      const size_t offset_a = offsets[p];
      const size_t offset_b = offsets[p + 1];
      AccumulateFeaturePairMO(bins[p], bins[p + 1], index_of, count, K, grad, hess,
                              hist_grad + offset_a * K, hist_hess + offset_a * K,
                              hist_count + offset_a, hist_grad + offset_b * K,
                              hist_hess + offset_b * K, hist_count + offset_b);
    }
    if (p < features.size()) {
      const size_t offset = offsets[p];
      AccumulateFeatureMO(bins[p], index_of, count, K, grad, hess, hist_grad + offset * K,
                          hist_hess + offset * K, hist_count + offset);
    }
  });
}

// A candidate with a negative feature carries no split and is ignored. The strict comparison keeps
// the earlier candidate when gains are equal.
void KeepBetter(const SplitCandidate& candidate, SplitCandidate* best) {
  if (candidate.feature >= 0 && candidate.gain > best->gain) *best = candidate;
}

// A leaf's totals per output, K values in each vector.
struct MultiSums {
  std::vector<double> grad;  // one sum per output
  std::vector<double> hess;  // one sum per output
};

// Supplies GrowLeafWise with the multi-output histogram and sum types and forwards its root and
// child steps to the learner. The histogram offsets are computed once, when the ops object is
// built.
class MultiOutputOps {
 public:
  using Hist = MultiHist;
  using Sums = MultiSums;

  // features_ is held by reference, so the vector passed in must outlive this object. offsets_ is
  // computed here from it.
  MultiOutputOps(const TreeLearner& learner, const std::vector<int32_t>& features, int K)
      : learner_(learner), features_(features), offsets_(learner.HistOffsets(features)), K_(K) {}

  // The total number of entries across all features. The gradient and Hessian arrays need this
  // many times K slots, and the count array needs this many.
  size_t HistEntries() const { return static_cast<size_t>(offsets_.back()); }
  int K() const { return K_; }

  // gh holds `count` gathered rows, each with K values row-major. The result has one gradient
  // total and one Hessian total per output.
  Sums SumRows(const GatheredGH& gh, int32_t count) const {
    const double* grad = gh.Grad();
    const double* hess = gh.Hess();
    Sums sums{std::vector<double>(K_, 0.0), std::vector<double>(K_, 0.0)};
    for (int32_t i = 0; i < count; ++i) {
      for (int k = 0; k < K_; ++k) {
        sums.grad[k] += grad[static_cast<size_t>(i) * K_ + k];
        sums.hess[k] += hess[static_cast<size_t>(i) * K_ + k];
      }
    }
    return sums;
  }

  // The other child's sums are the parent's minus one child's, output by output, so only one child
  // needs summing from rows.
  Sums Minus(const Sums& parent, const Sums& child) const {
    Sums rest{std::vector<double>(K_), std::vector<double>(K_)};
    for (int k = 0; k < K_; ++k) {
      rest.grad[k] = parent.grad[k] - child.grad[k];
      rest.hess[k] = parent.hess[k] - child.hess[k];
    }
    return rest;
  }

  SplitCandidate SearchRoot(const int32_t* rows, int32_t count, const GatheredGH& gh,
                            const Sums& sums, Hist* hist) const {
    return learner_.BuildRootAndSearchMO(rows, count, sums.grad, sums.hess,
                                         features_, offsets_, K_, gh.Grad(),
                                         gh.Hess(), hist->grad.data(), hist->hess.data(),
                                         hist->count.data());
  }

  void EvalChildren(const int32_t* smaller_rows, int32_t smaller_count, const GatheredGH& gh,
                    bool smaller_is_left, int32_t left_leaf, int32_t right_leaf,
                    const Sums& left_sums, const Sums& right_sums, int64_t left_count,
                    int64_t right_count, bool search_left, bool search_right, Hist* parent,
                    Hist* smaller, SplitCandidate* left_best, SplitCandidate* right_best) const {
    learner_.EvalSplitChildrenMO(
        smaller_rows, smaller_count, smaller_is_left, left_leaf, right_leaf,
        left_sums.grad, left_sums.hess, right_sums.grad, right_sums.hess, left_count, right_count,
        search_left, search_right, features_, offsets_, K_, gh.Grad(),
        gh.Hess(), parent->grad.data(), parent->hess.data(),
        parent->count.data(), smaller->grad.data(), smaller->hess.data(), smaller->count.data(),
        left_best, right_best);
  }

 private:
  const TreeLearner& learner_;
  const std::vector<int32_t>& features_;
  std::vector<int32_t> offsets_;
  int K_;
};

}  // namespace

// Tries each threshold i: bins 1..i go left, bins i+1..num_entries-1 go right, and the missing bin
// 0 is given to one side. Every output shares the same threshold. The last bin never closes the
// left side, so the right side always keeps at least one bin.
SplitCandidate TreeLearner::SweepFeatureMO(int32_t leaf, int32_t feature, const double* hist_grad,
                                           const double* hist_hess, const int64_t* hist_count,
                                           int32_t num_entries, int K, const double* sum_grad,
                                           const double* sum_hess, int64_t num_rows,
                                           double parent_term, double min_hess) const {
  SplitCandidate best;
  // Fewer than three entries leaves at most one non-missing bin, so there is no threshold to try
  // and the default candidate is returned.
  if (num_entries < 3) return best;
  const int64_t min_data = config_.min_data_in_leaf;
  const double* missing_grad = hist_grad;
  const double* missing_hess = hist_hess;
  const int64_t missing_count = hist_count[0];
  std::vector<double> left_grad(K, 0.0);
  std::vector<double> left_hess(K, 0.0);
  std::vector<double> right_hess(K);
  int64_t left_rows = 0;
  // Example: num_entries = 5 runs i over 1, 2 and 3. At i = 3, bins 1 to 3 go left and bin 4 goes
  // right.
  for (int32_t i = 1; i <= num_entries - 2; ++i) {
    for (int k = 0; k < K; ++k) {
      left_grad[k] += hist_grad[static_cast<size_t>(i) * K + k];
      left_hess[k] += hist_hess[static_cast<size_t>(i) * K + k];
    }
    left_rows += hist_count[i];
    double total_left_hess = 0.0;
    for (int k = 0; k < K; ++k) total_left_hess += left_hess[k];
    // This check comes before the missing rows are placed, so the left side's non-missing Hessian
    // alone must reach min_hess.
    if (total_left_hess < min_hess) continue;
    double total_right_hess = 0.0;
    for (int k = 0; k < K; ++k) {
      // The right side here excludes the missing rows: the total minus left minus missing, per
      // output.
      right_hess[k] = sum_hess[k] - left_hess[k] - missing_hess[k];
      total_right_hess += right_hess[k];
    }
    // Missing rows join the side with the smaller total Hessian; ties go left.
    const bool missing_left = total_right_hess >= total_left_hess;
    const int64_t left_count = left_rows + (missing_left ? missing_count : 0);
    // The right count is the remainder, so it includes the missing rows when they go right.
    // Example: num_rows 100, left_rows 30, missing 10 joining left gives 40 left and 60 right.
    const int64_t right_count = num_rows - left_count;
    if (left_count < min_data || right_count < min_data) continue;
    double total_hl = 0.0;
    double total_hr = 0.0;
    for (int k = 0; k < K; ++k) {
      total_hl += missing_left ? left_hess[k] + missing_hess[k] : left_hess[k];
      total_hr += missing_left ? right_hess[k] : right_hess[k] + missing_hess[k];
    }
    // The totals are checked again once the missing rows have been placed on their side.
    if (total_hl < min_hess || total_hr < min_hess) continue;
    double scores = 0.0;
    // Each output is scored on its own and the scores are summed, so one split serves all K
    // outputs.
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
    // parent_term is the unsplit leaf's summed per-output score, so the gain is the improvement
    // over not splitting. Example: scores 10, parent_term 6 and min_gain_to_split 1 give 0.5 * 4 -
    // 1 = 1.
    const double gain = 0.5 * (scores - parent_term) - config_.min_gain_to_split;
    // i is the last bin on the left side of this threshold.
    OfferNumericalSplit(gain, leaf, feature, i, missing_left, &best);
  }
  return best;
}

namespace {

// The unsplit leaf's score: per-output LeafScore summed over the K outputs. It is the baseline
// each split's gain is measured against.
double ParentTermMO(const TreeLearner& learner, const std::vector<double>& sum_grad,
                    const std::vector<double>& sum_hess) {
  double term = 0.0;
  for (size_t k = 0; k < sum_grad.size(); ++k) term += learner.LeafScore(sum_grad[k], sum_hess[k]);
  return term;
}

}  // namespace

// Zeroes the root histogram, fills it from the rows, and sweeps every feature as leaf 0.
SplitCandidate TreeLearner::BuildRootAndSearchMO(
    const int32_t* rows, int32_t num_rows, const std::vector<double>& sum_grad,
    const std::vector<double>& sum_hess, const std::vector<int32_t>& features,
    const std::vector<int32_t>& offsets, int K, const double* row_grad, const double* row_hess,
    double* hist_grad, double* hist_hess, int64_t* hist_count) const {
  const double parent_term = ParentTermMO(*this, sum_grad, sum_hess);
  const double min_hess = MinHess();
  const size_t num_entries = offsets.back();
  // The builders only add, so all three arrays are cleared over their full length first.
  std::fill(hist_grad, hist_grad + num_entries * K, 0.0);
  std::fill(hist_hess, hist_hess + num_entries * K, 0.0);
  std::fill(hist_count, hist_count + num_entries, int64_t{0});
  DispatchAvx2([&] {
    BuildHistogramsMO(Layout(), features, offsets, K, rows, num_rows, row_grad, row_hess, hist_grad, hist_hess,
                      hist_count);
  });
  SplitCandidate best;
  for (size_t p = 0; p < features.size(); ++p) {
    const int32_t f = features[p];
    const size_t offset = offsets[p];
    const double* section_grad = hist_grad + offset * K;
    const double* section_hess = hist_hess + offset * K;
    const int64_t* section_count = hist_count + offset;
    // A section spans offsets[p] to offsets[p+1], so `offsets` needs one more element than
    // `features`.
    KeepBetter(SweepFeatureMO(0, f, section_grad, section_hess, section_count,
                              offsets[p + 1] - offsets[p], K, sum_grad.data(), sum_hess.data(),
                              num_rows, parent_term, min_hess),
               &best);
  }
  return best;
}

// Builds only the smaller child's histogram from its rows, turns the parent's buffers into the
// larger child's by subtraction, then sweeps each feature for the sides asked for. Both candidates
// start empty, so a side not searched returns none.
void TreeLearner::EvalSplitChildrenMO(
    const int32_t* smaller_rows, int32_t num_smaller_rows, bool smaller_is_left,
    int32_t left_leaf, int32_t right_leaf, const std::vector<double>& left_sum_grad,
    const std::vector<double>& left_sum_hess, const std::vector<double>& right_sum_grad,
    const std::vector<double>& right_sum_hess, int64_t left_count, int64_t right_count,
    bool search_left, bool search_right, const std::vector<int32_t>& features,
    const std::vector<int32_t>& offsets, int K, const double* row_grad, const double* row_hess,
    double* parent_grad, double* parent_hess, int64_t* parent_count, double* smaller_grad,
    double* smaller_hess, int64_t* smaller_count, SplitCandidate* left_best,
    SplitCandidate* right_best) const {
  // Each child's own per-output score is the parent term for the splits found inside it.
  const double left_term = ParentTermMO(*this, left_sum_grad, left_sum_hess);
  const double right_term = ParentTermMO(*this, right_sum_grad, right_sum_hess);
  const double min_hess = MinHess();
  *left_best = SplitCandidate{};
  *right_best = SplitCandidate{};
  const size_t total_entries = offsets.back();
  // The smaller buffers are cleared because the builder only adds.
  std::fill(smaller_grad, smaller_grad + total_entries * K, 0.0);
  std::fill(smaller_hess, smaller_hess + total_entries * K, 0.0);
  std::fill(smaller_count, smaller_count + total_entries, int64_t{0});
  DispatchAvx2([&] {
    BuildHistogramsMO(Layout(), features, offsets, K, smaller_rows, num_smaller_rows, row_grad, row_hess,
                      smaller_grad, smaller_hess, smaller_count);
  });
  for (size_t p = 0; p < features.size(); ++p) {
    const int32_t f = features[p];
    const size_t offset = offsets[p];
    const int32_t num_entries = offsets[p + 1] - offsets[p];
    const size_t num_sums = static_cast<size_t>(num_entries) * K;
    const double* small_grad = smaller_grad + offset * K;
    const double* small_hess = smaller_hess + offset * K;
    const int64_t* small_count = smaller_count + offset;
    double* large_grad = parent_grad + offset * K;
    double* large_hess = parent_hess + offset * K;
    int64_t* large_count = parent_count + offset;
    // The parent's rows are exactly the two children's rows, so parent minus smaller is the larger
    // child. The parent histogram is overwritten in the process and cannot be read again
    // afterwards.
    for (size_t j = 0; j < num_sums; ++j) {
      large_grad[j] -= small_grad[j];
      large_hess[j] -= small_hess[j];
    }
    for (int32_t b = 0; b < num_entries; ++b) large_count[b] -= small_count[b];

    if (search_left) {
      // smaller_is_left decides which buffer belongs to the left child. The right child's block
      // below makes the opposite choice.
      const double* g = smaller_is_left ? small_grad : large_grad;
      const double* h = smaller_is_left ? small_hess : large_hess;
      const int64_t* c = smaller_is_left ? small_count : large_count;
      KeepBetter(SweepFeatureMO(left_leaf, f, g, h, c, num_entries, K, left_sum_grad.data(),
                                left_sum_hess.data(), left_count, left_term, min_hess),
                 left_best);
    }
    if (search_right) {
      const double* g = smaller_is_left ? large_grad : small_grad;
      const double* h = smaller_is_left ? large_hess : small_hess;
      const int64_t* c = smaller_is_left ? large_count : small_count;
      KeepBetter(SweepFeatureMO(right_leaf, f, g, h, c, num_entries, K, right_sum_grad.data(),
                                right_sum_hess.data(), right_count, right_term, min_hess),
                 right_best);
    }
  }
}

// Grows one tree shared by all K outputs through GrowLeafWise, using the multi-output ops. It
// borrows pooled buffers and hands them back once the tree is built.
Tree TreeLearner::GrowMultiOutput(const std::vector<double>& grad, const std::vector<double>& hess,
                                  int K, const std::vector<int32_t>& features, int num_leaves,
                                  const std::vector<bool>& row_mask) const {
  // Fewer than two leaves or no outputs return a default Tree without touching the buffer pool.
  if (num_leaves < 2 || K < 1) return Tree{};
  std::unique_ptr<tree_internal::GrowBuffers> buffers = TakeBuffers();
  Tree tree = tree_internal::GrowLeafWise(MultiOutputOps(*this, features, K), grad, hess,
                                          num_data_, row_mask, buffers.get(), num_leaves, bins_,
                                          config_.min_data_in_leaf, config_.max_depth);
  // Returned so a later call on this learner can reuse them.
  ReturnBuffers(std::move(buffers));
  return tree;
}

}  // namespace quorvel
