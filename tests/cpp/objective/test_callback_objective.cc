/*
 * Checks that a user callback objective has row weights applied to its unweighted gradients and
 * Hessians just as the built-in squared-error loss does, for one and for several outputs per row.
 * It also checks that the callback objective needs one initial score per output and reports no
 * metric.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <utility>
#include <vector>

#include "quorvel/common/errors.h"
#include "quorvel/objective/callback_objective.h"
#include "quorvel/objective/regression.h"

#include "objective/gradients.h"

namespace quorvel {
namespace {

using testing_support::Gradients;

// The callback writes unweighted squared-error gradients (K outputs per row).
CallbackObjective SquaredError(int32_t num_outputs, std::vector<double> init_score = {}) {
  // Scores are row-major with num_outputs per row, so entry i belongs to row i / num_outputs and
  // uses that row's label.
  return CallbackObjective(
      [num_outputs](const double* scores, int32_t n, const float* labels, double* grad, double* hess) {
        for (int32_t i = 0; i < n * num_outputs; ++i) {
          grad[i] = scores[i] - static_cast<double>(labels[i / num_outputs]);
          hess[i] = 1.0;
        }
      },
      num_outputs, std::move(init_score));
}

TEST(CallbackObjectiveTest, WeighsTheCallbacksGradientsAsTheBuiltInLossDoes) {
  const std::vector<double> scores{0.3, -1.7, 2.25, 0.1};
  const std::vector<float> labels{1.0f, -0.5f, 2.0f, 0.7f};
  // Runs once unweighted, with null weights, and once with weights that include a zero.
  for (const std::vector<float>& weights : {std::vector<float>{}, std::vector<float>{0.5f, 2.0f, 0.0f, 1.3f}}) {
    const auto custom = Gradients(SquaredError(1), scores, labels, weights);
    const auto built_in = Gradients(RegressionL2(), scores, labels, weights);
    EXPECT_EQ(custom.grad, built_in.grad);
    EXPECT_EQ(custom.hess, built_in.hess);
  }
}

TEST(CallbackObjectiveTest, ARowsWeightScalesEachOfItsOutputs) {
  const std::vector<double> scores{1.0, 2.0, 3.0, 4.0, 5.0, 6.0};
  // Two rows of three outputs: row 0 (label 0, weight 2) gives 2 * {1, 2, 3}, and row 1 (label 1,
  // weight 0.5) gives 0.5 * ({4, 5, 6} - 1) = {1.5, 2, 2.5}.
  const auto g = Gradients(SquaredError(3), scores, {0.0f, 1.0f}, {2.0f, 0.5f});
  EXPECT_EQ(g.grad, (std::vector<double>{2.0, 4.0, 6.0, 1.5, 2.0, 2.5}));
  EXPECT_EQ(g.hess, (std::vector<double>{2.0, 2.0, 2.0, 0.5, 0.5, 0.5}));
}

TEST(CallbackObjectiveTest, InitScoreMustHaveOneValuePerOutputAndThereIsNoMetric) {
  // Three outputs with only one initial value are refused at construction.
  EXPECT_THROW(SquaredError(3, {0.5}), ConfigError);
  const CallbackObjective objective = SquaredError(2);
  EXPECT_EQ(objective.NumOutputs(), 2);
  EXPECT_EQ(objective.MetricName(), "none");
  const std::vector<double> scores{1.0, 2.0};
  const std::vector<float> labels{1.0f};
  // With no metric, EvalMetric returns NaN.
  EXPECT_TRUE(std::isnan(objective.EvalMetric(scores.data(), 1, labels.data(), nullptr)));
}

}  // namespace
}  // namespace quorvel
