#include "quorvel/tree/bounded_sweep.h"

namespace quorvel {
namespace tree_internal {

namespace {

// Whether values `left` and `right` break the order a monotone split keeps.
bool OutOfOrder(int8_t monotone, double left, double right) {
  return (monotone > 0 && left > right) || (monotone < 0 && left < right);
}

}  // namespace

SplitCandidate SweepBoundedThresholds(const SplitRules& rules, const SweptLeaf& leaf, int32_t feature,
                                      const HistEntry* hist, int32_t num_entries, int8_t monotone) {
  SplitCandidate best;
  const double sum_grad = leaf.sum_grad[0];
  const double sum_hess = leaf.sum_hess[0];
  const HistEntry& missing = hist[0];
  double left_grad = 0.0;
  double left_hess = 0.0;
  int64_t left_rows = 0;
  // The top bin is never a threshold: it would send every non-missing row left.
  for (int32_t i = 1; i <= num_entries - 2; ++i) {
    left_grad += hist[i].sum_grad;
    left_hess += hist[i].sum_hess;
    left_rows += hist[i].count;
    if (left_hess < rules.min_hess) continue;
    const double right_hess = sum_hess - left_hess - missing.sum_hess;
    // Missing rows join the side with the smaller Hessian sum; ties go left.
    const bool missing_left = right_hess >= left_hess;
    const int64_t lc = left_rows + (missing_left ? missing.count : 0);
    const int64_t rc = leaf.num_rows - lc;
    const double gl = missing_left ? left_grad + missing.sum_grad : left_grad;
    const double hl = missing_left ? left_hess + missing.sum_hess : left_hess;
    const double gr = missing_left ? sum_grad - left_grad - missing.sum_grad : sum_grad - left_grad;
    const double hr = missing_left ? right_hess : right_hess + missing.sum_hess;
    if (lc < rules.min_data || rc < rules.min_data || hl < rules.min_hess || hr < rules.min_hess) continue;
    const double wl = leaf.bounds.Clamp(rules.LeafValue(gl, hl));
    const double wr = leaf.bounds.Clamp(rules.LeafValue(gr, hr));
    if (OutOfOrder(monotone, wl, wr)) continue;
    const double gain = 0.5 * (rules.BoundedScore(gl, hl, leaf.bounds) + rules.BoundedScore(gr, hr, leaf.bounds) -
                               leaf.parent_term) -
                        rules.min_gain;
    OfferNumericalSplit(gain, leaf.leaf, feature, i, missing_left, HistEntry{gl, hl, lc}, HistEntry{gr, hr, rc},
                        &best);
  }
  return best;
}

void ChildBounds(const SplitRules& rules, const SplitCandidate& split, int8_t monotone, const LeafBounds& parent,
                 LeafBounds* left, LeafBounds* right) {
  *left = parent;
  *right = parent;
  if (monotone == 0 || split.is_categorical) return;
  const double wl = parent.Clamp(rules.LeafValue(split.left_sum_grad, split.left_sum_hess));
  const double wr = parent.Clamp(rules.LeafValue(split.right_sum_grad, split.right_sum_hess));
  // Rounded once, so both sides share the very same bound; between two
  // floats of the parent's range, it stays within the range.
  const float mid = static_cast<float>(0.5 * (wl + wr));
  if (monotone > 0) {
    left->upper = mid;
    right->lower = mid;
  } else {
    left->lower = mid;
    right->upper = mid;
  }
}

}  // namespace tree_internal
}  // namespace quorvel
