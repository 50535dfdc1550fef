/*
 * Three single-output regression losses follow one pattern. InitScore fills every row with a
 * constant start (weighted mean, lower median or alpha-quantile), each taken over all ranks.
 * GetGradients writes per-row gradients through FillWeighted with Hessian w. EvalMetric sums a
 * per-row error with ChunkedSum and divides by the global row count. Huber also gathers absolute
 * residuals across ranks on every call to set its clipping threshold.
 */
#include "quorvel/objective/regression.h"

#include <algorithm>
#include <cmath>

#include "quorvel/data/dataset.h"
#include "quorvel/common/chunked_sum.h"
#include "quorvel/common/collective.h"
#include "quorvel/common/parallel.h"
#include "quorvel/objective/quantile.h"
#include "quorvel/objective/weighted_labels.h"

namespace quorvel {

namespace {

// Gradient g_i * w_i and Hessian w_i, or g_i and 1 without weights; rows
// in parallel.
template <class RowGradient>
void FillWeighted(int32_t n, const float* weights, double* grad, double* hess,
                  RowGradient&& row_gradient) {
  ParallelForRange(n, kRowGrain, [&](int64_t begin, int64_t end, int32_t) {
    for (auto i = static_cast<int32_t>(begin); i < end; ++i) {
      const double g = row_gradient(i);
      // The Hessian is the weight alone, independent of the residual, for all three losses below.
      if (weights != nullptr) {
        const double w = weights[i];
        grad[i] = g * w;
        hess[i] = w;
      } else {
        grad[i] = g;
        hess[i] = 1.0;
      }
    }
  });
}

}  // namespace

// ---- RegressionL2

double RegressionL2::InitValue(const float* labels, const float* weights, int32_t n) {
  const WeightedLabelSums sums = SumWeightedLabels(labels, weights, n);
  // Example: labels (1, 3) with weights (1, 3) give 10 / 4 = 2.5. A total weight of 0 or less
  // gives 0.
  return sums.weight > 0.0 ? sums.weighted_label / sums.weight : 0.0;
}

std::vector<double> RegressionL2::InitScore(const Dataset& data) const {
  return std::vector<double>(data.NumData(),
                             InitValue(data.Labels().data(), WeightsOrNull(data), data.NumData()));
}

void RegressionL2::GetGradients(const double* scores, int32_t n, const float* labels,
                                const float* weights, double* grad, double* hess) const {
  FillWeighted(n, weights, grad, hess,
               [&](int32_t i) { return scores[i] - static_cast<double>(labels[i]); });
}

double RegressionL2::EvalMetric(const double* scores, int32_t n, const float* labels,
                                const std::vector<int32_t>* /*groups*/) const {
  const double sum_sq = ChunkedSum(n, [&](int64_t i, int32_t) {
    const double d = scores[i] - static_cast<double>(labels[i]);
    return d * d;
  });
  // Square root of the mean squared error over all ranks' rows.
  return std::sqrt(GlobalSum(sum_sq) / static_cast<double>(GlobalSum(int64_t{n})));
}

// ---- RegressionHuber

double RegressionHuber::InitValue(const float* labels, int32_t n) {
  return QuantileOverRanks(labels, n, 0.5);
}

std::vector<double> RegressionHuber::InitScore(const Dataset& data) const {
  return std::vector<double>(data.NumData(), InitValue(data.Labels().data(), data.NumData()));
}

void RegressionHuber::GetGradients(const double* scores, int32_t n, const float* labels,
                                   const float* weights, double* grad, double* hess) const {
  if (n == 0) return;
  // Absolute residuals of this rank only; QuantileOverRanks merges them with the other ranks'
  // values when a collective is active.
  std::vector<double> abs_residuals(n);
  ParallelForRange(n, kRowGrain, [&](int64_t begin, int64_t end, int32_t) {
    for (int64_t i = begin; i < end; ++i) abs_residuals[i] = std::fabs(scores[i] - static_cast<double>(labels[i]));
  });
  // Recomputed every call so the quadratic zone shrinks as the fit improves.
  const double delta = std::max(QuantileOverRanks(std::move(abs_residuals), alpha_), 1e-10);
  FillWeighted(n, weights, grad, hess, [&](int32_t i) {
    double r = scores[i] - static_cast<double>(labels[i]);
    r = std::min(r, delta);
    r = std::max(r, -delta);
    return r;
  });
}

double RegressionHuber::EvalMetric(const double* scores, int32_t n, const float* labels,
                                   const std::vector<int32_t>* /*groups*/) const {
  const double sum_abs = ChunkedSum(
      n, [&](int64_t i, int32_t) { return std::fabs(scores[i] - static_cast<double>(labels[i])); });
  // The metric is the mean absolute error, not the Huber loss itself.
  return GlobalSum(sum_abs) / static_cast<double>(GlobalSum(int64_t{n}));
}

// ---- RegressionQuantile

double RegressionQuantile::InitValue(const float* labels, int32_t n) const {
  return QuantileOverRanks(labels, n, alpha_);
}

std::vector<double> RegressionQuantile::InitScore(const Dataset& data) const {
  return std::vector<double>(data.NumData(), InitValue(data.Labels().data(), data.NumData()));
}

void RegressionQuantile::GetGradients(const double* scores, int32_t n, const float* labels,
                                      const float* weights, double* grad, double* hess) const {
  FillWeighted(n, weights, grad, hess, [&](int32_t i) {
    // A score below the label gets gradient -alpha and pushes the score up. A score at or above
    // the label gets 1 - alpha, so ties count as above.
    return scores[i] < static_cast<double>(labels[i]) ? -alpha_ : 1.0 - alpha_;
  });
}

double RegressionQuantile::EvalMetric(const double* scores, int32_t n, const float* labels,
                                      const std::vector<int32_t>* /*groups*/) const {
  const double sum_loss = ChunkedSum(n, [&](int64_t i, int32_t) {
    const double d = static_cast<double>(labels[i]) - scores[i];
    // Example with alpha 0.9: label 10 and score 8 give 0.9 * 2 = 1.8, while score 12 gives -2 *
    // -0.1 = 0.2.
    return d < 0.0 ? d * (alpha_ - 1.0) : d * alpha_;
  });
  return GlobalSum(sum_loss) / static_cast<double>(GlobalSum(int64_t{n}));
}

}  // namespace quorvel
