/*
 * Checks the squared-error, Huber and quantile regression objectives: gradients and Hessians,
 * evaluation metric and name, and initial value. Gradients come from the shared testing helper,
 * with and without per-row weights. In every weighted case here, the weight multiplies both the
 * gradient and the Hessian. Huber's clipping threshold is derived from a quantile of the absolute
 * residuals of the scores passed in.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "quorvel/objective/regression.h"

#include "objective/gradients.h"

namespace quorvel {
namespace {

using testing_support::Gradients;
using testing_support::Grads;

// Evaluates over every row with no weights.
double Metric(const Objective& obj, const std::vector<double>& scores,
              const std::vector<float>& labels) {
  return obj.EvalMetric(scores.data(), static_cast<int>(labels.size()), labels.data(), nullptr);
}

TEST(RegressionL2Test, InitValueIsWeightedMean) {
  const std::vector<float> labels = {0, 4};
  EXPECT_DOUBLE_EQ(RegressionL2::InitValue(labels.data(), nullptr, 2), 2.0);
  const std::vector<float> weights = {1, 3};
  EXPECT_DOUBLE_EQ(RegressionL2::InitValue(labels.data(), weights.data(), 2), 3.0);
  // Weights that cancel out give 0 rather than a division by zero.
  const std::vector<float> cancelling = {1, -1};
  EXPECT_EQ(RegressionL2::InitValue(labels.data(), cancelling.data(), 2), 0.0);
}

TEST(RegressionL2Test, GradientsMetricAndWeights) {
  RegressionL2 obj;
  const std::vector<double> scores = {1.0, 0.0, 2.5};
  const std::vector<float> labels = {0.0f, 3.0f, 2.5f};
  // Unweighted gradient is score minus label (1 - 0 = 1, 0 - 3 = -3), and the Hessian is constant
  // 1.
  Grads g = Gradients(obj, scores, labels);
  EXPECT_EQ(g.grad, (std::vector<double>{1.0, -3.0, 0.0}));
  EXPECT_EQ(g.hess, (std::vector<double>{1.0, 1.0, 1.0}));
  // Weights scale both outputs: 2 * 1 = 2 and 0.5 * -3 = -1.5.
  g = Gradients(obj, scores, labels, {2.0f, 0.5f, 1.0f});
  EXPECT_EQ(g.grad, (std::vector<double>{2.0, -1.5, 0.0}));
  EXPECT_EQ(g.hess, (std::vector<double>{2.0, 0.5, 1.0}));
  // Squared residuals 1, 9 and 0 sum to 10 over 3 rows.
  EXPECT_DOUBLE_EQ(Metric(obj, scores, labels), std::sqrt(10.0 / 3.0));
  EXPECT_EQ(obj.MetricName(), "rmse");
}

TEST(RegressionHuberTest, ThresholdFollowsResidualQuantile) {
  RegressionHuber obj(0.5);
  // Residuals {-5, 0.5, 1, 2}: delta = lower median of {5, 0.5, 1, 2} = 1.
  const std::vector<double> scores = {0.0, 1.5, 3.0, 6.0};
  const std::vector<float> labels = {5.0f, 1.0f, 2.0f, 4.0f};
  Grads g = Gradients(obj, scores, labels);
  // With delta 1, the residual score minus label is clipped to [-1, 1]: -5 becomes -1, 0.5 and 1
  // stay, 2 becomes 1. The Hessian stays 1 even where clipped.
  EXPECT_EQ(g.grad, (std::vector<double>{-1.0, 0.5, 1.0, 1.0}));
  EXPECT_EQ(g.hess, (std::vector<double>{1.0, 1.0, 1.0, 1.0}));
  g = Gradients(obj, scores, labels, {2.0f, 2.0f, 0.5f, 1.0f});
  // Clipped gradients times weights: -1 * 2, 0.5 * 2, 1 * 0.5, 1 * 1.
  EXPECT_EQ(g.grad, (std::vector<double>{-2.0, 1.0, 0.5, 1.0}));
  EXPECT_EQ(g.hess, (std::vector<double>{2.0, 2.0, 0.5, 1.0}));
  // mae metric: (5 + 0.5 + 1 + 2) / 4.
  EXPECT_DOUBLE_EQ(Metric(obj, scores, labels), 8.5 / 4.0);
  EXPECT_EQ(obj.MetricName(), "mae");
}

TEST(RegressionHuberTest, ZeroResidualsUseTinyThreshold) {
  RegressionHuber obj(0.9);
  // Three exact fits make the 0.9-quantile 0, so delta = 1e-10 clips the fourth.
  const Grads g = Gradients(obj, {1.0, 2.0, 3.0, 10.0}, {1.0f, 2.0f, 3.0f, 0.0f});
  EXPECT_EQ(g.grad, (std::vector<double>{0.0, 0.0, 0.0, 1e-10}));
  const Grads exact = Gradients(obj, {1.0, 2.0}, {1.0f, 2.0f});
  // With every residual zero, no gradient is produced at all.
  EXPECT_EQ(exact.grad, (std::vector<double>{0.0, 0.0}));
}

TEST(RegressionHuberTest, InitValueIsLowerMedian) {
  const std::vector<float> labels = {4, 1, 3, 2};
  EXPECT_EQ(RegressionHuber::InitValue(labels.data(), 4), 2.0);
}

TEST(RegressionQuantileTest, GradientsAtLevel) {
  RegressionQuantile obj(0.2);
  // Below the label -alpha; equal or above 1 - alpha.
  Grads g = Gradients(obj, {0.0, 1.0, 2.0}, {1.0f, 1.0f, 1.0f});
  // A score equal to its label takes the 1 - alpha branch, like a score above it.
  EXPECT_EQ(g.grad, (std::vector<double>{-0.2, 1.0 - 0.2, 1.0 - 0.2}));
  EXPECT_EQ(g.hess, (std::vector<double>{1.0, 1.0, 1.0}));
  g = Gradients(obj, {0.0, 2.0}, {1.0f, 1.0f}, {3.0f, 0.5f});
  EXPECT_EQ(g.grad, (std::vector<double>{-0.2 * 3.0, (1.0 - 0.2) * 0.5}));
  EXPECT_EQ(g.hess, (std::vector<double>{3.0, 0.5}));
}

TEST(RegressionQuantileTest, PinballMetricAndInitValue) {
  RegressionQuantile obj(0.2);
  // d = y - s: d = 2 costs 2 * 0.2, d = -1 costs -1 * (0.2 - 1).
  EXPECT_DOUBLE_EQ(Metric(obj, {0.0, 1.0}, {2.0f, 0.0f}), (0.4 + 0.8) / 2.0);
  const std::vector<float> labels = {10, 0, 30, 20, 40, 50};
  // Sorted labels are {0, 10, 20, 30, 40, 50}, so index 1 holds 10.
  EXPECT_EQ(obj.InitValue(labels.data(), 6), 10.0);  // pos 0.2 * 5 = 1
  EXPECT_EQ(obj.MetricName(), "quantile");
}

}  // namespace
}  // namespace quorvel
