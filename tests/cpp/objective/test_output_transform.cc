#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

#include "quorvel/objective/binary.h"
#include "quorvel/objective/output_transform.h"

#include "objective/gradients.h"

namespace quorvel {
namespace {

std::vector<double> Probabilities(const std::vector<double>& scores, int32_t num_outputs) {
  const auto rows = static_cast<int64_t>(scores.size() / num_outputs);
  std::vector<double> proba(rows * ProbabilityColumns(num_outputs), -99.0);
  ScoresToProbabilities(scores.data(), rows, num_outputs, proba.data());
  return proba;
}

TEST(OutputTransform, OneScoreGivesTheLogisticPair) {
  // Saturated logits give exact 0 and 1, never NaN: exp(1000) is inf and 1/inf is 0.
  const std::vector<double> scores = {0.0, 1000.0, -1000.0, 1.5, -2.25, 37.0, -745.0};
  const std::vector<double> proba = Probabilities(scores, 1);
  ASSERT_EQ(proba.size(), 2 * scores.size());
  EXPECT_EQ(proba[0], 0.5);
  EXPECT_EQ(proba[1], 0.5);
  EXPECT_EQ(proba[2], 0.0);
  EXPECT_EQ(proba[3], 1.0);
  EXPECT_EQ(proba[4], 1.0);
  EXPECT_EQ(proba[5], 0.0);
  for (size_t i = 0; i < scores.size(); ++i) {
    // The operation order predicted probabilities have always had.
    const double p = 1.0 / (std::exp(-scores[i]) + 1.0);
    EXPECT_EQ(proba[2 * i + 1], p) << "score " << scores[i];
    EXPECT_EQ(proba[2 * i], 1.0 - p) << "score " << scores[i];
  }
}

TEST(OutputTransform, BinaryTrainingAndPredictionShareTheLink) {
  // At label 0 without weights the gradient is p itself.
  const std::vector<double> scores = {-3.5, -0.25, 0.0, 0.7, 12.0};
  const std::vector<float> zeros(scores.size(), 0.0f);
  const testing_support::Grads g = testing_support::Gradients(BinaryLogloss(1e-6), scores, zeros);
  const std::vector<double> proba = Probabilities(scores, 1);
  for (size_t i = 0; i < scores.size(); ++i) EXPECT_EQ(proba[2 * i + 1], g.grad[i]) << "score " << scores[i];
}

TEST(OutputTransform, SeveralScoresGoThroughASoftmax) {
  const std::vector<double> proba = Probabilities({0.0, 0.0, 0.0,                 // uniform
                                                   1000.0, 0.0, -1000.0,          // would overflow unshifted
                                                   1.0, 2.0, 3.0,                 // shifted by 1000 below
                                                   1001.0, 1002.0, 1003.0},
                                                  3);
  ASSERT_EQ(proba.size(), 12u);
  for (int k = 0; k < 3; ++k) EXPECT_EQ(proba[k], 1.0 / 3.0);
  EXPECT_EQ((std::vector<double>(proba.begin() + 3, proba.begin() + 6)), (std::vector<double>{1.0, 0.0, 0.0}));
  // exp(s - max) is the same for both rows, so the probabilities are too.
  EXPECT_EQ((std::vector<double>(proba.begin() + 6, proba.begin() + 9)),
            (std::vector<double>(proba.begin() + 9, proba.end())));
  EXPECT_NEAR(proba[6] + proba[7] + proba[8], 1.0, 1e-15);
}

TEST(OutputTransform, SoftmaxKeepsItsOperationOrder) {
  // Largest score subtracted, exponentials summed in class order, then each
  // divided by the sum: the bits predicted probabilities have always had.
  constexpr int32_t kOutputs = 5;
  std::mt19937 rng(7);
  std::uniform_real_distribution<double> score(-30.0, 30.0);
  std::vector<double> scores(40 * kOutputs);
  for (double& s : scores) s = score(rng);
  const std::vector<double> proba = Probabilities(scores, kOutputs);
  for (size_t row = 0; row < 40; ++row) {
    const double* s = &scores[row * kOutputs];
    double mx = s[0];
    for (int32_t k = 1; k < kOutputs; ++k) mx = std::max(mx, s[k]);
    double z = 0.0;
    for (int32_t k = 0; k < kOutputs; ++k) z += std::exp(s[k] - mx);
    for (int32_t k = 0; k < kOutputs; ++k) EXPECT_EQ(proba[row * kOutputs + k], std::exp(s[k] - mx) / z);
  }
}

}  // namespace
}  // namespace quorvel
