#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "quorvel/boosting/early_stopping.h"

namespace quorvel {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

struct StoppingCase {
  std::string name;
  int32_t stopping_rounds;
  std::vector<double> metrics;  // iteration i + 1's metric at i
  int32_t stop_iteration;       // first iteration Update answers true; 0 = never
  int32_t best_iteration;       // at the stop, or after the last metric
};

class EarlyStoppingTest : public ::testing::TestWithParam<StoppingCase> {};

TEST_P(EarlyStoppingTest, StopsAtTheIterationTheTrainingLoopWould) {
  const StoppingCase& c = GetParam();
  EarlyStopping rule(c.stopping_rounds);
  EXPECT_EQ(rule.BestIteration(), 0);
  int32_t stopped_at = 0;
  for (size_t i = 0; i < c.metrics.size() && stopped_at == 0; ++i) {
    const auto iter = static_cast<int32_t>(i + 1);
    if (rule.Update(iter, c.metrics[i])) stopped_at = iter;
  }
  EXPECT_EQ(stopped_at, c.stop_iteration);
  EXPECT_EQ(rule.BestIteration(), c.best_iteration);
}

INSTANTIATE_TEST_SUITE_P(
    Sequences, EarlyStoppingTest,
    ::testing::Values(
        StoppingCase{"SteadyImprovementNeverStops", 2, {5, 4, 3, 2, 1}, 0, 5},
        // Best at 2, then two iterations without improvement.
        StoppingCase{"TurnsAfterTheSecond", 2, {5, 4, 4.5, 4.2, 3}, 4, 2},
        // A stale count restarts at every improvement.
        StoppingCase{"ImprovementResetsTheCount", 2, {5, 5, 4, 4, 4}, 5, 3},
        StoppingCase{"EqualMetricsAreNoImprovement", 2, {3, 3, 3}, 3, 1},
        // Falls of 5e-9 and 9e-9 are within 1e-8 of the best: not improvements.
        StoppingCase{"SmallFallsDoNotCount", 2, {1.0, 1.0 - 5e-9, 1.0 - 9e-9}, 3, 1},
        StoppingCase{"FallAboveTheThresholdCounts", 1, {1.0, 1.0 - 2e-8, 1.0}, 3, 2},
        // The first iteration is the best even when it cannot improve on the start.
        StoppingCase{"NaNFirstIsStillTheBest", 3, {kNaN, kNaN, kNaN}, 3, 1},
        StoppingCase{"HugeFirstIsBestUntilBeaten", 3, {2e18, 7.0, 8.0}, 0, 2},
        StoppingCase{"NeverImprovingAfterTheFirst", 3, {1, 2, 3, 4}, 4, 1},
        // Fewer than one round never stops, but still tracks the best.
        StoppingCase{"ZeroRoundsNeverStop", 0, {1, 2, 3, 4, 5}, 0, 1},
        StoppingCase{"NegativeRoundsNeverStop", -1, {4, 3, 5, 6}, 0, 2}),
    [](const ::testing::TestParamInfo<StoppingCase>& info) { return info.param.name; });

}  // namespace
}  // namespace quorvel
