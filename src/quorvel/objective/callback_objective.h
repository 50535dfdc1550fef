#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "quorvel/objective/objective.h"

namespace quorvel {

// A loss whose gradients come from the caller (a Python callable). The
// callback fills unweighted per-row gradients and Hessians; row weights are
// multiplied in here, as the built-in losses do, so a callback computing
// squared error trains the same model as "regression". The callback cannot
// say where to start, so the starting score is `init_score` (one per
// output), zeros by default. It has no metric of its own: "none", NaN.
class CallbackObjective : public Objective {
 public:
  using Gradients = std::function<void(const double* scores, int32_t n, const float* labels,
                                       double* grad, double* hess)>;

  // Throws ConfigError when init_score is neither empty nor one per output.
  CallbackObjective(Gradients gradients, int32_t num_outputs, std::vector<double> init_score);

  std::vector<double> InitScore(const Dataset& data) const override;
  void GetGradients(const double* scores, int32_t n, const float* labels, const float* weights,
                    double* grad, double* hess) const override;
  double EvalMetric(const double* scores, int32_t n, const float* labels,
                    const std::vector<int32_t>* groups) const override;
  std::string MetricName() const override { return "none"; }
  int NumOutputs() const override { return num_outputs_; }

 private:
  Gradients gradients_;
  int32_t num_outputs_;
  std::vector<double> init_score_;  // one per output
};

}  // namespace quorvel
