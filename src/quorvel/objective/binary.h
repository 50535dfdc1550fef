#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "quorvel/objective/objective.h"

namespace quorvel {

// One logit per row, p = 1 / (1 + exp(-s)); metric "binary_logloss".
class BinaryLogloss : public Objective {
 public:
  explicit BinaryLogloss(double h_min) : h_min_(h_min) {}

  std::vector<double> InitScore(const Dataset& data) const override;
  void GetGradients(const double* scores, int32_t n, const float* labels, const float* weights,
                    double* grad, double* hess) const override;
  double EvalMetric(const double* scores, int32_t n, const float* labels,
                    const std::vector<int32_t>* groups) const override;
  std::string MetricName() const override { return "binary_logloss"; }
  // Labels must be 0 or 1.
  void CheckLabels(const float* labels, int32_t n, const std::string& what) const override;

  // Log-odds of the weighted label mean, kept within 1e-7 of 0 and 1.
  static double InitValue(const float* labels, const float* weights, int32_t n);

 private:
  double h_min_;  // floor of every unweighted Hessian
};

std::unique_ptr<Objective> MakeBinary(double h_min);

}  // namespace quorvel
