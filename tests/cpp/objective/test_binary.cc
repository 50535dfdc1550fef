/*
 * Checks the binary log-loss objective: its start as clamped log-odds of the weighted label mean,
 * per-row gradients with a floored Hessian, weight scaling after the floor, and the mean log-loss
 * metric with probabilities clamped to [1e-15, 1 - 1e-15], which must match a reference sum bit
 * for bit.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "quorvel/common/chunked_sum.h"
#include "quorvel/objective/binary.h"

namespace quorvel {
namespace {

TEST(BinaryLoglossTest, InitValueIsClampedLogOdds) {
  const std::vector<float> balanced = {0, 0, 1, 1};
  EXPECT_EQ(BinaryLogloss::InitValue(balanced.data(), nullptr, 4), 0.0);
  const std::vector<float> all_ones = {1, 1, 1};
  // All-one labels would give infinite log-odds; the clamped start stays finite, and all-zero
  // labels mirror it with the opposite sign.
  EXPECT_NEAR(BinaryLogloss::InitValue(all_ones.data(), nullptr, 3), 16.118095551, 1e-8);
  const std::vector<float> all_zeros = {0, 0};
  EXPECT_NEAR(BinaryLogloss::InitValue(all_zeros.data(), nullptr, 2), -16.118095551, 1e-8);
  // Weights summing to 0 fall back to p = 0.5.
  const std::vector<float> labels = {1, 0};
  const std::vector<float> cancelling = {1, -1};
  EXPECT_EQ(BinaryLogloss::InitValue(labels.data(), cancelling.data(), 2), 0.0);
  // Weighted mean 3/4 gives log 3.
  const std::vector<float> weights = {3, 1};
  EXPECT_DOUBLE_EQ(BinaryLogloss::InitValue(labels.data(), weights.data(), 2), std::log(3.0));
}

TEST(BinaryLoglossTest, GradientsWithHessianFloor) {
  const double h_min = 1e-6;
  BinaryLogloss obj(h_min);
  const std::vector<double> scores = {0.0, 40.0, -2.0};
  const std::vector<float> labels = {1.0f, 1.0f, 0.0f};
  std::vector<double> grad(3), hess(3);
  obj.GetGradients(scores.data(), 3, labels.data(), nullptr, grad.data(), hess.data());
  // At score 0, p = 0.5, so grad = p - y = -0.5 and hess = p(1 - p) = 0.25.
  EXPECT_EQ(grad[0], -0.5);
  EXPECT_EQ(hess[0], 0.25);
  EXPECT_EQ(hess[1], h_min);  // p rounds to 1 at score 40
  // Row 2 has label 0, so its gradient is p itself, with p = 1 / (1 + e^2), the sigmoid of -2.
  const double p = 1.0 / (1.0 + std::exp(2.0));
  EXPECT_DOUBLE_EQ(grad[2], p);
  EXPECT_DOUBLE_EQ(hess[2], p * (1.0 - p));

  // Weights scale both, after the floor.
  const std::vector<float> weights = {2.0f, 3.0f, 0.5f};
  obj.GetGradients(scores.data(), 3, labels.data(), weights.data(), grad.data(), hess.data());
  // Row 0 with weight 2 gives -0.5 * 2 = -1 and 0.25 * 2 = 0.5, and row 1's floored Hessian
  // becomes 3 * h_min.
  EXPECT_EQ(grad[0], -1.0);
  EXPECT_EQ(hess[0], 0.5);
  EXPECT_EQ(hess[1], 3.0 * h_min);
}

TEST(BinaryLoglossTest, MetricClampsProbabilities) {
  BinaryLogloss obj(1e-6);
  const std::vector<double> at_zero = {0.0, 0.0};
  const std::vector<float> labels = {0.0f, 1.0f};
  // Score 0 gives p = 0.5 for both rows, so each row costs log 2 and so does the mean.
  EXPECT_DOUBLE_EQ(obj.EvalMetric(at_zero.data(), 2, labels.data(), nullptr), std::log(2.0));
  // A confident wrong row costs -log(1 - (1 - 1e-15)), not infinity.
  const std::vector<double> confident = {1000.0};
  const float label0 = 0.0f;
  EXPECT_NEAR(obj.EvalMetric(confident.data(), 1, &label0, nullptr), 34.539575, 1e-6);
  const std::vector<double> very_wrong = {-1000.0};
  const float label1 = 1.0f;
  // Score -1000 with label 1 clamps p to 1e-15, so the cost is -log(1e-15).
  EXPECT_NEAR(obj.EvalMetric(very_wrong.data(), 1, &label1, nullptr), -std::log(1e-15), 1e-9);
  EXPECT_EQ(obj.MetricName(), "binary_logloss");
}

// The loss sum is the two-logarithm formula's to the bit, for 0/1 labels
// (where one term is a multiplied-out zero) and for a label of neither kind.
TEST(BinaryLoglossTest, MetricKeepsTheFormulasBits) {
  BinaryLogloss obj(1e-6);
  std::vector<double> scores;
  std::vector<float> labels;
  for (int i = 0; i < 400; ++i) {
    // Scores alternate in sign and grow geometrically, with a slow drift; every seventh row gets
    // the label 0.25.
    scores.push_back((i % 2 ? 1.0 : -1.0) * std::pow(1.13, i % 80) * 0.01 + 1e-3 * i);
    labels.push_back(i % 7 == 3 ? 0.25f : static_cast<float>(i % 3 == 0));
  }
  // Two saturated scores push p onto both clamps.
  scores[5] = 1000.0;
  scores[8] = -1000.0;
  const double got = obj.EvalMetric(scores.data(), 400, labels.data(), nullptr);
  // The reference also sums with ChunkedSum and divides by 400 afterwards, so exact equality is
  // demanded rather than a tolerance.
  const double expected = ChunkedSum(400, [&](int64_t i) {
    double p = 1.0 / (1.0 + std::exp(-scores[i]));
    p = std::min(std::max(p, 1e-15), 1.0 - 1e-15);
    const double y = labels[i];
    return -(y * std::log(p) + (1.0 - y) * std::log(1.0 - p));
  }) / 400.0;
  EXPECT_EQ(got, expected);
}

}  // namespace
}  // namespace quorvel
