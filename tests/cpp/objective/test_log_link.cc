#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "quorvel/common/errors.h"
#include "quorvel/objective/log_link.h"

#include "objective/gradients.h"

namespace quorvel {
namespace {

using testing_support::Gradients;
using testing_support::Grads;

struct LogLinkCase {
  std::string name;
  std::function<std::unique_ptr<Objective>()> make;
  // The row loss written out directly, for the metric and the derivatives.
  std::function<double(double s, double y)> loss;
  double hess_shift;  // the Hessian is taken at s + shift
};

std::vector<LogLinkCase> Cases() {
  const double p = 1.3;
  return {
      {"poisson", [] { return std::make_unique<PoissonRegression>(1e-6); },
       [](double s, double y) { return std::exp(s) - y * s; }, PoissonRegression::kMaxDeltaStep},
      {"tweedie", [p] { return std::make_unique<TweedieRegression>(p, 1e-6); },
       [p](double s, double y) {
         return -y * std::exp((1 - p) * s) / (1 - p) + std::exp((2 - p) * s) / (2 - p);
       },
       0.0},
      {"gamma", [] { return std::make_unique<GammaRegression>(1e-6); },
       [](double s, double y) { return y * std::exp(-s) + s; }, 0.0},
  };
}

class LogLinkTest : public testing::TestWithParam<LogLinkCase> {};

// Gradients and Hessians are the loss's derivatives (central differences),
// weights scale both, and the metric is the mean loss.
TEST_P(LogLinkTest, DerivativesAndMetricMatchTheLoss) {
  const LogLinkCase& c = GetParam();
  const auto obj = c.make();
  EXPECT_EQ(obj->MetricName(), c.name);
  const std::vector<double> scores = {-1.5, 0.0, 0.4, 2.0};
  const std::vector<float> labels = {0.5f, 1.0f, 3.0f, 6.0f};
  const Grads g = Gradients(*obj, scores, labels);
  const Grads gw = Gradients(*obj, scores, labels, {2.0f, 0.5f, 1.0f, 0.0f});
  const double h = 1e-5;
  double total = 0.0;
  for (size_t i = 0; i < scores.size(); ++i) {
    const double s = scores[i], y = labels[i];
    const double d1 = (c.loss(s + h, y) - c.loss(s - h, y)) / (2 * h);
    EXPECT_NEAR(g.grad[i], d1, 1e-6 * (1 + std::fabs(d1))) << i;
    const double at = s + c.hess_shift;
    const double d2 = (c.loss(at + h, y) - 2 * c.loss(at, y) + c.loss(at - h, y)) / (h * h);
    // The Poisson Hessian at the shifted score is exp(s + shift): the
    // second derivative of its loss there, whatever the label.
    EXPECT_NEAR(g.hess[i], d2, 1e-4 * (1 + std::fabs(d2))) << i;
    const double w = std::vector<double>{2.0, 0.5, 1.0, 0.0}[i];
    EXPECT_EQ(gw.grad[i], g.grad[i] * w);
    EXPECT_EQ(gw.hess[i], g.hess[i] * w);
    total += c.loss(s, y);
  }
  EXPECT_NEAR(obj->EvalMetric(scores.data(), 4, labels.data(), nullptr), total / 4, 1e-12);
}

// The start is the log of the weighted mean, so exp(start) reproduces it.
TEST_P(LogLinkTest, StartsAtTheLogOfTheWeightedMean) {
  const std::vector<float> labels = {1.0f, 2.0f, 9.0f};
  const std::vector<float> weights = {1.0f, 1.0f, 2.0f};
  EXPECT_NEAR(std::exp(LogLinkObjective::InitValue(labels.data(), nullptr, 3)), 4.0, 1e-12);
  EXPECT_NEAR(std::exp(LogLinkObjective::InitValue(labels.data(), weights.data(), 3)), 21.0 / 4, 1e-12);
  // All-zero labels give a finite start instead of log(0).
  const std::vector<float> zeros = {0.0f, 0.0f};
  EXPECT_EQ(LogLinkObjective::InitValue(zeros.data(), nullptr, 2), std::log(LogLinkObjective::kMinMean));
}

TEST_P(LogLinkTest, HessiansAreFloored) {
  const auto obj = GetParam().make();
  // Far-off scores make every curvature vanish (or, for tweedie, the label
  // term dominate); the floor keeps each Newton step finite.
  const Grads g = Gradients(*obj, {-800.0, 800.0}, {1.0f, 1.0f});
  for (double hess : g.hess) EXPECT_GE(hess, 1e-6);
}

INSTANTIATE_TEST_SUITE_P(Objectives, LogLinkTest, testing::ValuesIn(Cases()),
                         [](const auto& info) { return info.param.name; });

struct LabelCase {
  std::string objective;
  float label;
  bool accepted;
};

class LogLinkLabelTest : public testing::TestWithParam<LabelCase> {};

TEST_P(LogLinkLabelTest, RefusesLabelsOutsideTheSupport) {
  const LabelCase& c = GetParam();
  std::unique_ptr<Objective> obj;
  if (c.objective == "poisson") obj = std::make_unique<PoissonRegression>(1e-6);
  if (c.objective == "tweedie") obj = std::make_unique<TweedieRegression>(1.5, 1e-6);
  if (c.objective == "gamma") obj = std::make_unique<GammaRegression>(1e-6);
  const std::vector<float> labels = {1.0f, c.label};
  if (c.accepted) {
    EXPECT_NO_THROW(obj->CheckLabels(labels.data(), 2, "y"));
    return;
  }
  try {
    obj->CheckLabels(labels.data(), 2, "y");
    ADD_FAILURE() << "accepted " << c.label;
  } catch (const DataError& e) {
    EXPECT_EQ(std::string(e.what()).rfind("y[1] = ", 0), 0u) << e.what();
    EXPECT_NE(std::string(e.what()).find(c.objective + " labels must be"), std::string::npos) << e.what();
  }
}

INSTANTIATE_TEST_SUITE_P(
    Support, LogLinkLabelTest,
    testing::Values(LabelCase{"poisson", 0.0f, true}, LabelCase{"poisson", -1.0f, false},
                    LabelCase{"poisson", INFINITY, false}, LabelCase{"poisson", NAN, false},
                    LabelCase{"tweedie", 0.0f, true}, LabelCase{"tweedie", -0.5f, false},
                    LabelCase{"gamma", 0.25f, true}, LabelCase{"gamma", 0.0f, false},
                    LabelCase{"gamma", -2.0f, false}, LabelCase{"gamma", NAN, false}));

}  // namespace
}  // namespace quorvel
