#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "quorvel/config/config.h"
#include "quorvel/common/errors.h"
#include "quorvel/common/log.h"
#include "quorvel/data/dataset.h"
#include "quorvel/objective/lambdarank.h"
#include "quorvel/objective/objective.h"

namespace quorvel {
namespace {

// A one-feature dataset carrying the given labels, weights and query sizes.
std::unique_ptr<Dataset> SmallDataset(const std::vector<float>& labels,
                                      const std::vector<float>& weights = {},
                                      const std::vector<int32_t>& group_sizes = {}) {
  const int32_t n = static_cast<int32_t>(labels.size());
  std::vector<float> x(n);
  for (int32_t i = 0; i < n; ++i) x[i] = static_cast<float>(i);
  const int32_t saved = GlobalLogLevel();
  GlobalLogLevel() = static_cast<int32_t>(LogLevel::Fatal);  // the build's info line is noise here
  auto data = Dataset::Build(x.data(), n, 1, labels.data(), weights.empty() ? nullptr : weights.data(),
                             group_sizes.empty() ? nullptr : group_sizes.data(),
                             static_cast<int32_t>(group_sizes.size()), Config());
  GlobalLogLevel() = saved;
  return data;
}

std::vector<double> InitScore(const std::string& name, const Dataset& data, int num_class = 1) {
  Config config;
  config.objective = name;
  config.num_class = num_class;
  auto obj = Objective::Create(config);
  obj->Init(data);
  return obj->InitScore(data);
}

TEST(ObjectiveInitScoreTest, OneValuePerRowAndOutput) {
  const auto mae = SmallDataset({1.0f, -1.0f, 3.0f});
  EXPECT_EQ(InitScore("mae", *mae), (std::vector<double>{1.0, 1.0, 1.0}));
  EXPECT_EQ(InitScore("huber", *SmallDataset({4, 1, 3, 2})), std::vector<double>(4, 2.0));
  // Weights {1, 3} on labels {0, 4}: weighted mean 3.
  EXPECT_EQ(InitScore("regression", *SmallDataset({0.0f, 4.0f}, {1.0f, 3.0f})),
            (std::vector<double>{3.0, 3.0}));
  EXPECT_EQ(InitScore("binary", *SmallDataset({0, 0, 1, 1})), std::vector<double>(4, 0.0));
  EXPECT_EQ(InitScore("multiclass", *mae, 3), std::vector<double>(9, 0.0));
  EXPECT_EQ(InitScore("lambdarank", *SmallDataset({1.0f, -1.0f, 3.0f}, {}, {3})),
            std::vector<double>(3, 0.0));
}

// Without groups the whole dataset would silently be one query.
TEST(ObjectiveInitScoreTest, RankingWithoutGroupsIsRefused) {
  Config config;
  config.objective = "lambdarank";
  auto obj = Objective::Create(config);
  EXPECT_THROW(obj->Init(*SmallDataset({1.0f, 0.0f, 2.0f})), DataError);
}

TEST(ObjectiveInitScoreTest, RankingTakesTrainingGroups) {
  // Queries {0, 1} and {2, 3, 4}; labels all 0 in the first, so it stays 0.
  const std::vector<float> labels = {0.0f, 0.0f, 2.0f, 1.0f, 0.0f};
  const auto data = SmallDataset(labels, {}, {2, 3});
  Config config;
  config.objective = "rank";
  auto obj = Objective::Create(config);
  obj->Init(*data);
  const std::vector<double> scores(5, 0.0);
  std::vector<double> grad(5), hess(5);
  obj->GetGradients(scores.data(), 5, labels.data(), nullptr, grad.data(), hess.data());
  EXPECT_EQ(grad[0], 0.0);
  EXPECT_EQ(hess[1], 0.0);
  EXPECT_NEAR(grad[2], -0.308205, 5e-7);  // the three-document example, shifted
  EXPECT_NEAR(hess[4], 0.112294, 5e-7);
  // A 4-row validation set without groups cannot use the 5-row training groups.
  EXPECT_THROW(obj->EvalMetric(scores.data(), 4, labels.data(), nullptr), DataError);
}

}  // namespace
}  // namespace quorvel
