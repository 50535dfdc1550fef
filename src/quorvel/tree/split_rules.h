#pragma once

// Internal to the tree learner: what the threshold and category-set sweeps
// are given, the limits every candidate must pass with the regularisation
// its gain is scored with, and the leaf swept. Not part of the public
// interface.

#include <cmath>
#include <cstdint>

#include "quorvel/tree/tree_constraints.h"

namespace quorvel {
namespace tree_internal {

// Built once from the Config by the learner.
struct SplitRules {
  int64_t min_data = 0;            // rows each side needs (min_data_in_leaf)
  double min_hess = 0.0;           // Hessian sum each side needs: max(h_min, min_sum_hessian_in_leaf)
  double lambda_l1 = 0.0;          // L1 soft threshold on a side's gradient sum
  double lambda_v = 0.0;           // added to a side's Hessian sum in its score
  double min_gain = 0.0;           // min_gain_to_split, subtracted from every gain
  int32_t max_cat_to_onehot = 0;   // at most this many categories present: each alone against the rest
  int32_t min_data_per_group = 0;  // rows a category needs to join an ordered left set
  int32_t max_cat_threshold = 0;   // most categories in an ordered left set
  double cat_smooth = 0.0;         // added to a category's Hessian sum when ordering categories

  // Score of one side: T(g)^2 / (h + lambda_v), T the L1 soft threshold.
  // Inline: the sweeps call it twice per candidate.
  double LeafScore(double sum_grad, double sum_hess) const {
    const double l1 = lambda_l1;
    double shrunk = sum_grad;
    if (l1 > 0) {
      if (sum_grad > l1) {
        shrunk = sum_grad - l1;
      } else if (sum_grad < -l1) {
        shrunk = sum_grad + l1;
      } else {
        shrunk = 0.0;
      }
    }
    const double denom = sum_hess + lambda_v;
    return denom > 0 ? shrunk * shrunk / denom : 0.0;
  }

  // The value that maximises LeafScore: -T(g) / (h + lambda_v).
  double LeafValue(double sum_grad, double sum_hess) const {
    double shrunk = sum_grad;
    if (lambda_l1 > 0) shrunk = sum_grad > lambda_l1 ? sum_grad - lambda_l1 : sum_grad < -lambda_l1 ? sum_grad + lambda_l1 : 0.0;
    const double denom = sum_hess + lambda_v;
    return denom > 0 ? -shrunk / denom : 0.0;
  }

  // The score of a side that takes `value` instead of LeafValue:
  // -2 (g w + lambda_l1 |w|) - (h + lambda_v) w^2, LeafScore at the best w.
  double ScoreAt(double sum_grad, double sum_hess, double value) const {
    return -(2.0 * (sum_grad * value + lambda_l1 * std::fabs(value)) + (sum_hess + lambda_v) * value * value);
  }

  // LeafScore of a side whose value must stay within `bounds`.
  double BoundedScore(double sum_grad, double sum_hess, const LeafBounds& bounds) const {
    if (!bounds.Limits()) return LeafScore(sum_grad, sum_hess);
    return ScoreAt(sum_grad, sum_hess, bounds.Clamp(LeafValue(sum_grad, sum_hess)));
  }
};

// The leaf a sweep splits, its sums over all ranks. With K outputs the sums
// are K long and parent_term adds the K outputs' scores.
struct SweptLeaf {
  int32_t leaf = 0;                  // leaf number the split applies to
  const double* sum_grad = nullptr;  // K gradient sums
  const double* sum_hess = nullptr;  // K Hessian sums
  int64_t num_rows = 0;              // rows of the leaf
  double parent_term = 0.0;          // LeafScore of the leaf (BoundedScore when bounded)
  LeafBounds bounds;                 // range of the leaf's value and of its children's
};

}  // namespace tree_internal
}  // namespace quorvel
