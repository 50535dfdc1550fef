/*
 * Checks Objective::Create's name table: for each accepted name, the metric name, ranking flag and
 * output count. It also checks that any other name is refused with a ConfigError quoting it, and
 * that the quantile and Huber levels come from the config. Make sets only the objective name and
 * class count on a default Config.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "quorvel/config/config.h"
#include "quorvel/common/errors.h"
#include "quorvel/objective/objective.h"

namespace quorvel {
namespace {

std::unique_ptr<Objective> Make(const std::string& name, int num_class = 1) {
  Config config;
  config.objective = name;
  config.num_class = num_class;
  return Objective::Create(config);
}

struct NameCase {
  std::string name;
  std::string metric;
  bool ranking;
};

class ObjectiveCreateTest : public testing::TestWithParam<NameCase> {};

TEST_P(ObjectiveCreateTest, BuildsTheNamedObjective) {
  const NameCase& c = GetParam();
  // Every case passes 4 classes, so the output count shows whether the objective uses num_class.
  const auto obj = Make(c.name, 4);
  EXPECT_EQ(obj->MetricName(), c.metric);
  EXPECT_EQ(obj->IsRanking(), c.ranking);
  // Only the multi_logloss objectives take num_class as their output count; all the others have
  // one.
  EXPECT_EQ(obj->NumOutputs(), c.metric == "multi_logloss" ? 4 : 1);
}

INSTANTIATE_TEST_SUITE_P(
    NameTable, ObjectiveCreateTest,
    testing::Values(NameCase{"regression", "rmse", false}, NameCase{"regression_l2", "rmse", false},
                    NameCase{"mse", "rmse", false}, NameCase{"huber", "mae", false},
                    NameCase{"quantile", "quantile", false}, NameCase{"mae", "quantile", false},
                    NameCase{"regression_l1", "quantile", false},
                    NameCase{"binary", "binary_logloss", false},
                    NameCase{"binary_crossentropy", "binary_logloss", false},
                    NameCase{"multiclass", "multi_logloss", false},
                    NameCase{"softmax", "multi_logloss", false},
                    NameCase{"lambdarank", "ndcg", true}, NameCase{"rank", "ndcg", true},
                    NameCase{"poisson", "poisson", false}, NameCase{"tweedie", "tweedie", false},
                    NameCase{"gamma", "gamma", false}));

TEST(ObjectiveCreateTest, RejectsNamesOutsideTheTable) {
  // Exact match only: no case folding, no trimming.
  for (const std::string name : {"", "MSE", "Regression", "mse ", " mse", "l2", "binary\n"}) {
    try {
      Make(name);
      ADD_FAILURE() << "accepted '" << name << "'";
    } catch (const ConfigError& e) {
      EXPECT_EQ(std::string(e.what()), "Unknown objective: " + name);
    }
  }
}

TEST(ObjectiveCreateTest, PassesLevelsFromConfig) {
  Config config;
  config.quantile_alpha = 0.2;
  config.huber_alpha = 0.5;
  const std::vector<double> scores = {0.0, 0.0, 0.0, 0.0};
  // Against zero scores with alpha 0.2, labels above the score (1, 3) get -0.2 and labels below
  // (-1, -4) get 0.8.
  const std::vector<float> labels = {1.0f, -1.0f, 3.0f, -4.0f};
  std::vector<double> grad(4), hess(4);
  auto gradients = [&](const std::string& name) {
    config.objective = name;
    Objective::Create(config)->GetGradients(scores.data(), 4, labels.data(), nullptr,
                                            grad.data(), hess.data());
    // Returns a copy, so each EXPECT_EQ keeps its own call's result while grad is overwritten by
    // the next call.
    return grad;
  };
  EXPECT_EQ(gradients("quantile"), (std::vector<double>{-0.2, 0.8, -0.2, 0.8}));
  // "mae" ignores quantile_alpha: always the median.
  EXPECT_EQ(gradients("mae"), (std::vector<double>{-0.5, 0.5, -0.5, 0.5}));
  // huber_alpha 0.5: delta = lower median of {1, 1, 3, 4} = 1.
  EXPECT_EQ(gradients("huber"), (std::vector<double>{-1.0, 1.0, -1.0, 1.0}));
}

TEST(ObjectiveCreateTest, MaeExample) {
  const auto obj = Make("mae");
  const std::vector<double> scores = {0.0, 0.0, 0.0};
  const std::vector<float> labels = {1.0f, -1.0f, 3.0f};
  // Half the absolute error: (0.5 + 0.5 + 1.5) / 3.
  EXPECT_NEAR(obj->EvalMetric(scores.data(), 3, labels.data(), nullptr), 0.8333333333333334,
              1e-15);
}

}  // namespace
}  // namespace quorvel
