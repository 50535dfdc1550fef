#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "quorvel/objective/objective.h"

namespace quorvel {

// K raw scores per row turned into class probabilities by a softmax; a row's
// class is its label truncated toward zero. Metric "multi_logloss".
class MulticlassSoftmax : public Objective {
 public:
  MulticlassSoftmax(int num_class, double h_min) : num_class_(num_class), h_min_(h_min) {}

  // n * K zeros.
  std::vector<double> InitScore(const Dataset& data) const override;
  // A label naming no class matches no output: every gradient is w * p_k.
  void GetGradients(const double* scores, int32_t n, const float* labels, const float* weights,
                    double* grad, double* hess) const override;
  // Throws DataError at the first row whose label names no class in 0..K-1.
  double EvalMetric(const double* scores, int32_t n, const float* labels,
                    const std::vector<int32_t>* groups) const override;
  std::string MetricName() const override { return "multi_logloss"; }
  int NumOutputs() const override { return num_class_; }
  // Labels must be whole numbers in 0..K-1.
  void CheckLabels(const float* labels, int32_t n, const std::string& what) const override;

 private:
  int num_class_;  // K, outputs per row
  double h_min_;   // floor of every unweighted Hessian
};

std::unique_ptr<Objective> MakeMulticlass(int num_class, double h_min);

}  // namespace quorvel
