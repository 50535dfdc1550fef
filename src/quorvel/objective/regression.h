#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "quorvel/objective/objective.h"

namespace quorvel {

// Squared error; metric "rmse".
class RegressionL2 : public Objective {
 public:
  std::vector<double> InitScore(const Dataset& data) const override;
  void GetGradients(const double* scores, int32_t n, const float* labels, const float* weights,
                    double* grad, double* hess) const override;
  double EvalMetric(const double* scores, int32_t n, const float* labels,
                    const std::vector<int32_t>* groups) const override;
  std::string MetricName() const override { return "rmse"; }

  // Weighted label mean, 0 when the weights sum to 0 or less.
  static double InitValue(const float* labels, const float* weights, int32_t n);
};

// Squared error inside a threshold that follows the alpha-quantile of the
// current absolute residuals, linear outside; metric "mae".
class RegressionHuber : public Objective {
 public:
  explicit RegressionHuber(double alpha) : alpha_(alpha) {}

  std::vector<double> InitScore(const Dataset& data) const override;
  void GetGradients(const double* scores, int32_t n, const float* labels, const float* weights,
                    double* grad, double* hess) const override;
  double EvalMetric(const double* scores, int32_t n, const float* labels,
                    const std::vector<int32_t>* groups) const override;
  std::string MetricName() const override { return "mae"; }

  // Lower median of the labels.
  static double InitValue(const float* labels, int32_t n);

 private:
  double alpha_;  // quantile level of |residual| that sets the clip threshold
};

// Pinball loss at level alpha (alpha 0.5 is half the absolute error);
// metric "quantile".
class RegressionQuantile : public Objective {
 public:
  explicit RegressionQuantile(double alpha) : alpha_(alpha) {}

  std::vector<double> InitScore(const Dataset& data) const override;
  void GetGradients(const double* scores, int32_t n, const float* labels, const float* weights,
                    double* grad, double* hess) const override;
  double EvalMetric(const double* scores, int32_t n, const float* labels,
                    const std::vector<int32_t>* groups) const override;
  std::string MetricName() const override { return "quantile"; }

  // The alpha-quantile of the labels.
  double InitValue(const float* labels, int32_t n) const;

 private:
  double alpha_;  // target quantile level
};

}  // namespace quorvel
