/*
 * Shares one training path among the log-link losses. InitValue starts from the log of the
 * weighted label mean. GetGradients and EvalMetric run per row over each subclass's Terms and
 * Loss, and each subclass checks its own labels. EvalMetric divides the loss summed over all ranks
 * by their total row count.
 */
#include "quorvel/objective/log_link.h"

#include <algorithm>
#include <cmath>

#include "quorvel/common/chunked_sum.h"
#include "quorvel/common/collective.h"
#include "quorvel/common/parallel.h"
#include "quorvel/data/dataset.h"
#include "quorvel/objective/weighted_labels.h"

namespace quorvel {

double LogLinkObjective::InitValue(const float* labels, const float* weights, int32_t n) {
  const WeightedLabelSums sums = SumWeightedLabels(labels, weights, n);
  // Without positive total weight the mean is taken as 1, so the start score is log 1 = 0.
  const double mean = sums.weight > 0.0 ? sums.weighted_label / sums.weight : 1.0;
  return std::log(std::max(mean, kMinMean));
}

std::vector<double> LogLinkObjective::InitScore(const Dataset& data) const {
  return std::vector<double>(data.NumData(),
                             InitValue(data.Labels().data(), WeightsOrNull(data), data.NumData()));
}

void LogLinkObjective::GetGradients(const double* scores, int32_t n, const float* labels,
                                    const float* weights, double* grad, double* hess) const {
  ParallelForRange(n, kRowGrain, [&](int64_t begin, int64_t end, int32_t) {
    for (int64_t i = begin; i < end; ++i) {
      const RowTerms t = Terms(scores[i], static_cast<double>(labels[i]));
      const double w = weights != nullptr ? static_cast<double>(weights[i]) : 1.0;
      grad[i] = t.grad * w;
      // The floor comes before the weight, so a row of weight 2 with a tiny Hessian still gets 2 *
      // h_min.
      hess[i] = std::max(t.hess, h_min_) * w;
    }
  });
}

double LogLinkObjective::EvalMetric(const double* scores, int32_t n, const float* labels,
                                    const std::vector<int32_t>* /*groups*/) const {
  const double sum_loss =
      ChunkedSum(n, [&](int64_t i, int32_t) { return Loss(scores[i], static_cast<double>(labels[i])); });
  return GlobalSum(sum_loss) / static_cast<double>(GlobalSum(int64_t{n}));
}

// ---- Poisson

LogLinkObjective::RowTerms PoissonRegression::Terms(double score, double label) const {
  // The Hessian exp(s + 0.7) is about 2.01 times exp(s): at s = 0 it is 2.01 instead of 1.
  return {std::exp(score) - label, std::exp(score + kMaxDeltaStep)};
}

double PoissonRegression::Loss(double score, double label) const { return std::exp(score) - label * score; }

void PoissonRegression::CheckLabels(const float* labels, int32_t n, const std::string& what) const {
  RequireLabels(labels, n, what, [](float y) { return y >= 0.0f && std::isfinite(y); },
                "poisson labels must be finite and >= 0");
}

// ---- Tweedie

LogLinkObjective::RowTerms TweedieRegression::Terms(double score, double label) const {
  const double a = std::exp((1.0 - power_) * score);
  const double b = std::exp((2.0 - power_) * score);
  // With a = exp((1-p)s) and b = exp((2-p)s), these are the loss's first and second derivatives in
  // s. At s = 0, y = 1, p = 1.5 they are -1 + 1 = 0 and -0.5 + ... = 0.5 + 0.5 = 1.
  return {-label * a + b, -label * (1.0 - power_) * a + (2.0 - power_) * b};
}

double TweedieRegression::Loss(double score, double label) const {
  return -label * std::exp((1.0 - power_) * score) / (1.0 - power_) +
         std::exp((2.0 - power_) * score) / (2.0 - power_);
}

void TweedieRegression::CheckLabels(const float* labels, int32_t n, const std::string& what) const {
  RequireLabels(labels, n, what, [](float y) { return y >= 0.0f && std::isfinite(y); },
                "tweedie labels must be finite and >= 0");
}

// ---- Gamma

LogLinkObjective::RowTerms GammaRegression::Terms(double score, double label) const {
  // With r = y exp(-s), the gradient 1 - r vanishes where exp(s) equals the label. For example, y
  // = 2 and s = 0 give a gradient of -1 and a Hessian of 2.
  const double ratio = label * std::exp(-score);
  return {1.0 - ratio, ratio};
}

double GammaRegression::Loss(double score, double label) const { return label * std::exp(-score) + score; }

void GammaRegression::CheckLabels(const float* labels, int32_t n, const std::string& what) const {
  RequireLabels(labels, n, what, [](float y) { return y > 0.0f && std::isfinite(y); },
                "gamma labels must be finite and > 0");
}

}  // namespace quorvel
