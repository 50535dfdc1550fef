/*
 * Runs a caller-supplied gradient function as an objective with num_outputs scores per row, stored
 * row-major at row * num_outputs + output. The constructor turns an empty init_score into zeros
 * and rejects any other wrong length. InitScore repeats the start per row, GetGradients runs the
 * callback and then applies row weights, and EvalMetric is always NaN.
 */
#include "quorvel/objective/callback_objective.h"

#include <limits>
#include <utility>

#include "quorvel/common/errors.h"
#include "quorvel/data/dataset.h"

namespace quorvel {

CallbackObjective::CallbackObjective(Gradients gradients, int32_t num_outputs, std::vector<double> init_score)
    : gradients_(std::move(gradients)), num_outputs_(num_outputs), init_score_(std::move(init_score)) {
  if (init_score_.empty()) init_score_.assign(num_outputs_, 0.0);
  if (static_cast<int32_t>(init_score_.size()) != num_outputs_) {
    throw ConfigError("init_score has " + std::to_string(init_score_.size()) + " values but the model has " +
                      std::to_string(num_outputs_) + " output(s) per row");
  }
}

std::vector<double> CallbackObjective::InitScore(const Dataset& data) const {
  std::vector<double> scores(static_cast<size_t>(data.NumData()) * num_outputs_);
  // i % num_outputs_ picks the output: with 3 outputs, entry 7 is row 2, output 1.
  for (size_t i = 0; i < scores.size(); ++i) scores[i] = init_score_[i % num_outputs_];
  return scores;
}

void CallbackObjective::GetGradients(const double* scores, int32_t n, const float* labels, const float* weights,
                                     double* grad, double* hess) const {
  gradients_(scores, n, labels, grad, hess);
  if (weights == nullptr) return;
  // Each row's weight scales all of its outputs' gradients and Hessians in place, after the
  // callback has written them.
  for (int32_t i = 0; i < n; ++i) {
    const double w = weights[i];
    for (int32_t k = 0; k < num_outputs_; ++k) {
      const size_t at = static_cast<size_t>(i) * num_outputs_ + k;
      grad[at] *= w;
      hess[at] *= w;
    }
  }
}

double CallbackObjective::EvalMetric(const double* /*scores*/, int32_t /*n*/, const float* /*labels*/,
                                     const std::vector<int32_t>* /*groups*/) const {
  return std::numeric_limits<double>::quiet_NaN();
}

}  // namespace quorvel
