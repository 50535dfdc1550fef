/*
 * Checks the softmax multiclass objective through a local Gradients wrapper that builds it with
 * the Hessian floor kHMin. It covers worked values for equal scores, truncation of a fractional
 * label to a class, labels that name no class, and the floor when there is a single class. It also
 * demands exact agreement with a plain reference softmax for several class counts and checks that
 * the metric refuses an out-of-range label.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "quorvel/common/errors.h"
#include "quorvel/common/random.h"
#include "quorvel/objective/multiclass.h"

#include "objective/gradients.h"

namespace quorvel {
namespace {

constexpr double kHMin = 1e-6;

using testing_support::Grads;

// Hides the testing_support helper of the same name; scores hold num_class entries per row.
Grads Gradients(int num_class, const std::vector<double>& scores, const std::vector<float>& labels,
                const std::vector<float>& weights = {}) {
  return testing_support::Gradients(MulticlassSoftmax(num_class, kHMin), scores, labels, weights);
}

TEST(MulticlassSoftmaxTest, UniformScoresExample) {
  // Three equal scores give p = 1/3 each: grad is p - 1 for the labelled class 1 and p for the
  // others, and hess is p(1 - p) = 2/9.
  const Grads g = Gradients(3, {0.0, 0.0, 0.0}, {1.0f});
  const double third = 1.0 / 3.0;
  EXPECT_NEAR(g.grad[0], third, 1e-14);
  EXPECT_NEAR(g.grad[1], -2.0 * third, 1e-14);
  EXPECT_NEAR(g.grad[2], third, 1e-14);
  for (double h : g.hess) EXPECT_NEAR(h, 2.0 / 9.0, 1e-14);

  MulticlassSoftmax obj(3, kHMin);
  const std::vector<double> scores = {0.0, 0.0, 0.0};
  const float label = 1.0f;
  // The metric is -log p of the true class, which is log 3 here.
  EXPECT_NEAR(obj.EvalMetric(scores.data(), 1, &label, nullptr), std::log(3.0), 1e-15);
  EXPECT_EQ(obj.MetricName(), "multi_logloss");
}

TEST(MulticlassSoftmaxTest, LabelTruncationAndUnknownClass) {
  const std::vector<double> scores = {0.5, -1.0, 2.0};
  // 2.7 is truncated to class 2, so it must give exactly the gradients of label 2.
  const Grads truncated = Gradients(3, scores, {2.7f});
  const Grads exact = Gradients(3, scores, {2.0f});
  EXPECT_EQ(truncated.grad, exact.grad);
  EXPECT_LT(exact.grad[2], 0.0);
  // -1 and 3 name no class: gradients are the probabilities themselves.
  for (float label : {-1.0f, 3.0f}) {
    const Grads none = Gradients(3, scores, {label});
    EXPECT_DOUBLE_EQ(none.grad[0], exact.grad[0]);
    EXPECT_DOUBLE_EQ(none.grad[1], exact.grad[1]);
    // With no target class, class 2's gradient is its bare probability, one more than under label
    // 2, and the Hessians are unchanged.
    EXPECT_DOUBLE_EQ(none.grad[2], exact.grad[2] + 1.0);
    EXPECT_EQ(none.hess, exact.hess);
  }
}

TEST(MulticlassSoftmaxTest, SingleClassFloorsHessians) {
  // With one class p = 1, so grad is 0 and p(1 - p) = 0 falls to the floor, which weights 1 and 4
  // then scale.
  const Grads g = Gradients(1, {3.0, -2.0}, {0.0f, 0.0f}, {1.0f, 4.0f});
  EXPECT_NEAR(g.grad[0], 0.0, 1e-14);
  EXPECT_EQ(g.hess, (std::vector<double>{kHMin, 4.0 * kHMin}));
  EXPECT_EQ(MulticlassSoftmax(1, kHMin).NumOutputs(), 1);
}

// A plain softmax, class by class, to check the row loop on random data.
Grads ReferenceGradients(int num_class, const std::vector<double>& scores,
                         const std::vector<float>& labels, const std::vector<float>& weights) {
  Grads out{std::vector<double>(scores.size()), std::vector<double>(scores.size())};
  for (size_t i = 0; i < labels.size(); ++i) {
    const double* s = &scores[i * num_class];
    double max_score = s[0];
    for (int k = 1; k < num_class; ++k) max_score = std::max(max_score, s[k]);
    double z = 0.0;
    for (int k = 0; k < num_class; ++k) z += std::exp(s[k] - max_score);
    // The test demands bitwise equality, so this small addition to the normaliser is part of the
    // expected values.
    z += 1e-15;
    for (int k = 0; k < num_class; ++k) {
      const double p = std::exp(s[k] - max_score) / z;
      const double target = (k == static_cast<int>(labels[i])) ? 1.0 : 0.0;
      out.grad[i * num_class + k] = weights[i] * (p - target);
      // The floor is applied before the weight, as in the binary objective's test.
      out.hess[i * num_class + k] = weights[i] * std::max(p * (1.0 - p), kHMin);
    }
  }
  return out;
}

TEST(MulticlassSoftmaxTest, MatchesReferenceOnStackAndHeapPaths) {
  Xorshift128Plus rng(7, 11);
  // Exact equality with the reference is demanded for each of these class counts, up to 130
  // classes.
  for (int num_class : {2, 5, 64, 65, 130}) {
    const int n = 20;
    std::vector<double> scores(static_cast<size_t>(n) * num_class);
    for (auto& s : scores) s = (rng.NextDouble() - 0.5) * 20.0;
    std::vector<float> labels(n), weights(n);
    for (int i = 0; i < n; ++i) {
      // Labels are whole class indices drawn at random; weights are kept away from zero.
      labels[i] = static_cast<float>(static_cast<int>(rng.NextDouble() * num_class));
      weights[i] = static_cast<float>(0.5 + rng.NextDouble());
    }
    const Grads got = Gradients(num_class, scores, labels, weights);
    const Grads want = ReferenceGradients(num_class, scores, labels, weights);
    EXPECT_EQ(got.grad, want.grad) << "K=" << num_class;
    EXPECT_EQ(got.hess, want.hess) << "K=" << num_class;
  }
}

TEST(MulticlassSoftmaxTest, MetricRejectsLabelOutsideClasses) {
  MulticlassSoftmax obj(3, kHMin);
  const std::vector<double> scores(12, 0.0);
  // The expected message names row 2, so the first out-of-range label is reported, before row 3's
  // -1 is reached.
  const std::vector<float> labels = {0.0f, 2.0f, 3.0f, -1.0f};
  try {
    obj.EvalMetric(scores.data(), 4, labels.data(), nullptr);
    FAIL() << "no error for label 3";
  } catch (const DataError& e) {
    EXPECT_EQ(std::string(e.what()), "multi_logloss: label 3 of row 2 is not a class in 0..2");
  }
}

}  // namespace
}  // namespace quorvel
