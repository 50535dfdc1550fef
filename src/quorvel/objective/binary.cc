/*
 * Binary log-loss over one logit per row. InitScore gives every row the log-odds of the weighted
 * label mean. GetGradients turns each row's logistic probability into a weighted gradient and a
 * floored Hessian. EvalMetric averages the clipped log-loss over all ranks' rows, and CheckLabels
 * accepts only labels that are exactly 0 or 1.
 */
#include "quorvel/objective/binary.h"

#include <algorithm>
#include <cmath>

#include "quorvel/data/dataset.h"
#include "quorvel/common/chunked_sum.h"
#include "quorvel/common/collective.h"
#include "quorvel/common/parallel.h"
#include "quorvel/objective/output_transform.h"
#include "quorvel/objective/weighted_labels.h"

namespace quorvel {

double BinaryLogloss::InitValue(const float* labels, const float* weights, int32_t n) {
  const WeightedLabelSums sums = SumWeightedLabels(labels, weights, n);
  // Without positive total weight the start is p = 0.5, log-odds 0. The clamp keeps all-0 or all-1
  // labels finite: a mean of 1 becomes 1 - 1e-7, a start of about 16.1.
  double p = sums.weight > 0.0 ? sums.weighted_label / sums.weight : 0.5;
  p = std::min(p, 1.0 - 1e-7);
  p = std::max(p, 1e-7);
  return std::log(p / (1.0 - p));
}

std::vector<double> BinaryLogloss::InitScore(const Dataset& data) const {
  return std::vector<double>(data.NumData(),
                             InitValue(data.Labels().data(), WeightsOrNull(data), data.NumData()));
}

void BinaryLogloss::GetGradients(const double* scores, int32_t n, const float* labels,
                                 const float* weights, double* grad, double* hess) const {
  ParallelForRange(n, kRowGrain, [&](int64_t begin, int64_t end, int32_t) {
    for (int64_t i = begin; i < end; ++i) {
      const double p = Logistic(scores[i]);
      const double w = weights != nullptr ? static_cast<double>(weights[i]) : 1.0;
      // p(1 - p) vanishes for confident rows; the floor keeps Newton steps finite.
      double h = p * (1.0 - p);
      if (h < h_min_) h = h_min_;
      // The log-loss gradient in the logit is p - y. The weight scales the Hessian after the
      // floor, so a row of weight 0 contributes nothing.
      grad[i] = (p - static_cast<double>(labels[i])) * w;
      hess[i] = h * w;
    }
  });
}

double BinaryLogloss::EvalMetric(const double* scores, int32_t n, const float* labels,
                                 const std::vector<int32_t>* /*groups*/) const {
  const double sum_loss = ChunkedSum(n, [&](int64_t i, int32_t) {
    double p = Logistic(scores[i]);
    // Clipping caps each row's loss near 34.5 instead of letting it become infinite.
    p = std::max(p, 1e-15);
    p = std::min(p, 1.0 - 1e-15);
    const double y = labels[i];
    // With a 0 or 1 label one logarithm is multiplied by 0 and added as a
    // zero (-0.0, both logarithms being negative), which changes no sum.
    if (y == 1.0) return -std::log(p);
    if (y == 0.0) return -std::log(1.0 - p);
    return -(y * std::log(p) + (1.0 - y) * std::log(1.0 - p));
  });
  // Both the loss and the row count are summed over all ranks, so every rank reports the same
  // global mean.
  return GlobalSum(sum_loss) / static_cast<double>(GlobalSum(int64_t{n}));
}

std::unique_ptr<Objective> MakeBinary(double h_min) {
  return std::make_unique<BinaryLogloss>(h_min);
}

void BinaryLogloss::CheckLabels(const float* labels, int32_t n, const std::string& what) const {
  RequireLabels(labels, n, what, [](float y) { return y == 0.0f || y == 1.0f; },
                "binary labels must be 0 or 1");
}

}  // namespace quorvel
