#include "quorvel/tree/category_split.h"

#include <algorithm>
#include <cstddef>
#include <vector>

namespace quorvel {
namespace tree_internal {

namespace {

// A growing left set: its K gradient and Hessian sums, rows and bins (bins
// 0..63 in `mask`, higher ones in `high` as TreeNode::cat_high has them).
struct LeftSet {
  std::vector<double> grad;
  std::vector<double> hess;
  int64_t rows = 0;
  uint64_t mask = 0;
  std::vector<uint64_t> high;

  explicit LeftSet(int K) : grad(K, 0.0), hess(K, 0.0) {}
  void Add(int32_t bin, const double* hist_grad, const double* hist_hess,
           const int64_t* hist_count, int K) {
    for (int k = 0; k < K; ++k) {
      grad[k] += hist_grad[static_cast<size_t>(bin) * K + k];
      hess[k] += hist_hess[static_cast<size_t>(bin) * K + k];
    }
    rows += hist_count[bin];
    if (bin <= 63) {
      mask |= uint64_t{1} << bin;
    } else {
      const size_t word = static_cast<size_t>(bin - 64) >> 6;
      if (high.size() <= word) high.resize(word + 1, 0);
      high[word] |= uint64_t{1} << ((bin - 64) & 63);
    }
  }
};

}  // namespace

SplitCandidate SweepCategories(const SplitRules& rules, const SweptLeaf& leaf, int32_t feature,
                               const double* hist_grad, const double* hist_hess,
                               const int64_t* hist_count, int32_t num_entries, int K) {
  SplitCandidate best;
  std::vector<int32_t> present;  // non-missing bins with rows, ascending
  for (int32_t b = 1; b < num_entries; ++b) {
    if (hist_count[b] > 0) present.push_back(b);
  }
  if (present.size() < 2) return best;

  const int64_t min_data = rules.min_data;
  const double min_hess = rules.min_hess;
  const double* sum_grad = leaf.sum_grad;
  const double* sum_hess = leaf.sum_hess;
  const int64_t num_rows = leaf.num_rows;
  const double* missing_grad = hist_grad;
  const double* missing_hess = hist_hess;
  const int64_t missing_count = hist_count[0];
  std::vector<double> right_hess(K);
  const auto offer = [&](const LeftSet& left) {
    double total_left_hess = 0.0;
    for (int k = 0; k < K; ++k) total_left_hess += left.hess[k];
    if (total_left_hess < min_hess) return;
    double total_right_hess = 0.0;
    for (int k = 0; k < K; ++k) {
      right_hess[k] = sum_hess[k] - left.hess[k] - missing_hess[k];
      total_right_hess += right_hess[k];
    }
    // Missing rows join the side with the smaller total Hessian; ties go left.
    // With none in the node, bin 0 still receives every category unseen in
    // training at prediction, so it follows the node's majority of rows: the
    // smaller side is often one category singled out, whose effect an unseen
    // category has no reason to take.
    const bool missing_left = missing_count > 0 ? total_right_hess >= total_left_hess
                                                : 2 * left.rows >= num_rows;
    const int64_t left_count = left.rows + (missing_left ? missing_count : 0);
    const int64_t right_count = num_rows - left_count;
    if (left_count < min_data || right_count < min_data) return;
    double total_hl = 0.0;
    double total_hr = 0.0;
    for (int k = 0; k < K; ++k) {
      total_hl += missing_left ? left.hess[k] + missing_hess[k] : left.hess[k];
      total_hr += missing_left ? right_hess[k] : right_hess[k] + missing_hess[k];
    }
    if (total_hl < min_hess || total_hr < min_hess) return;
    double scores = 0.0;
    for (int k = 0; k < K; ++k) {
      const double gr = sum_grad[k] - left.grad[k] - missing_grad[k];
      if (missing_left) {
        scores += rules.LeafScore(left.grad[k] + missing_grad[k], left.hess[k] + missing_hess[k]) +
                  rules.LeafScore(gr, right_hess[k]);
      } else {
        scores += rules.LeafScore(left.grad[k], left.hess[k]) +
                  rules.LeafScore(gr + missing_grad[k], right_hess[k] + missing_hess[k]);
      }
    }
    const double gain = 0.5 * (scores - leaf.parent_term) - rules.min_gain;
    if (!(gain > best.gain)) return;
    // The gradient totals only for a kept candidate, as in the threshold sweeps.
    double total_gl = 0.0;
    double total_gr = 0.0;
    for (int k = 0; k < K; ++k) {
      const double gr = sum_grad[k] - left.grad[k] - missing_grad[k];
      total_gl += missing_left ? left.grad[k] + missing_grad[k] : left.grad[k];
      total_gr += missing_left ? gr : gr + missing_grad[k];
    }
    OfferSplit(gain, leaf.leaf, feature, 0, true, left.mask, missing_left,
               HistEntry{total_gl, total_hl, left_count}, HistEntry{total_gr, total_hr, right_count},
               &best);
    best.cat_high = left.high;
  };

  if (static_cast<int64_t>(present.size()) <= rules.max_cat_to_onehot) {
    for (const int32_t b : present) {
      LeftSet left(K);
      left.Add(b, hist_grad, hist_hess, hist_count, K);
      offer(left);
    }
    return best;
  }

  std::vector<int32_t> eligible;
  for (const int32_t b : present) {
    if (hist_count[b] >= rules.min_data_per_group) eligible.push_back(b);
  }
  if (eligible.empty()) return best;
  // A left set holding every present category leaves only missing rows right.
  size_t max_size = std::min<size_t>(eligible.size(), static_cast<size_t>(rules.max_cat_threshold));
  if (eligible.size() == present.size()) max_size = std::min(max_size, eligible.size() - 1);

  std::vector<double> ratio(static_cast<size_t>(num_entries), 0.0);
  std::vector<int32_t> order;
  for (int k = 0; k < K; ++k) {
    for (const int32_t b : eligible) {
      const double denom = hist_hess[static_cast<size_t>(b) * K + k] + rules.cat_smooth;
      ratio[b] = denom > 0.0 ? hist_grad[static_cast<size_t>(b) * K + k] / denom : 0.0;
    }
    order = eligible;
    std::stable_sort(order.begin(), order.end(),
                     [&ratio](int32_t a, int32_t b) { return ratio[a] < ratio[b]; });
    // Prefixes from the low end, then from the high end.
    for (int direction = 0; direction < 2; ++direction) {
      LeftSet left(K);
      for (size_t i = 0; i < max_size; ++i) {
        const int32_t b = direction == 0 ? order[i] : order[order.size() - 1 - i];
        left.Add(b, hist_grad, hist_hess, hist_count, K);
        offer(left);
      }
    }
  }
  return best;
}

}  // namespace tree_internal
}  // namespace quorvel
