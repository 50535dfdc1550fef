#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "quorvel/config/config.h"
#include "quorvel/common/errors.h"
#include "quorvel/common/random.h"
#include "quorvel/objective/lambdarank.h"

#include "objective/gradients.h"

namespace quorvel {
namespace {

struct RankSetup {
  double sigma = 1.0;
  int32_t truncation = 10;
  int32_t max_pairs = 0;
  uint64_t seed = 0;
};

LambdaRankObjective MakeRank(const RankSetup& setup, const std::vector<int32_t>& boundaries,
                             int32_t num_data) {
  LambdaRankObjective obj(setup.sigma, setup.truncation, setup.max_pairs, 1e-6, setup.seed);
  obj.Bind(boundaries, num_data);
  return obj;
}

using testing_support::Gradients;
using testing_support::Grads;

void ExpectNear(const std::vector<double>& got, const std::vector<double>& want, double tol) {
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], want[i], tol) << "entry " << i;
}

TEST(LambdaRankTest, AllPairsExample) {
  // No groups: the three rows are one query; equal scores rank by index.
  const auto obj = MakeRank({}, {}, 3);
  const Grads g = Gradients(obj, {0.0, 0.0, 0.0}, {2.0f, 1.0f, 0.0f});
  ExpectNear(g.grad, {-0.308205, 0.083616, 0.224588}, 5e-7);
  ExpectNear(g.hess, {0.154102, 0.059838, 0.112294}, 5e-7);

  // Weights scale each document's share of every pair.
  const Grads w = Gradients(obj, {0.0, 0.0, 0.0}, {2.0f, 1.0f, 0.0f}, {2.0f, 1.0f, 0.5f});
  EXPECT_DOUBLE_EQ(w.grad[0], 2.0 * g.grad[0]);
  EXPECT_DOUBLE_EQ(w.hess[2], 0.5 * g.hess[2]);
}

TEST(LambdaRankTest, SkippedQueriesKeepZeros) {
  // Queries: [0, 1) single document, [1, 4) all labels 0, [4, 6) normal.
  const auto obj = MakeRank({}, {0, 1, 4, 6}, 6);
  const Grads g = Gradients(obj, {1.0, 0.5, 0.2, 0.1, 0.0, 0.0}, {3.0f, 0.0f, 0.0f, 0.0f, 1.0f, 0.0f});
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(g.grad[i], 0.0) << i;
    EXPECT_EQ(g.hess[i], 0.0) << i;
  }
  EXPECT_LT(g.grad[4], 0.0);
  EXPECT_GT(g.grad[5], 0.0);
}

TEST(LambdaRankTest, HessianFloorOnProcessedQueries) {
  // T = 1: documents 1 and 2 both sit past the top position, so their pair
  // changes no discount and document 1 gets nothing but the floor.
  const auto obj = MakeRank({1.0, 1, 0, 0}, {}, 3);
  const Grads g = Gradients(obj, {5.0, 0.0, 0.0}, {1.0f, 1.0f, 0.0f});
  EXPECT_EQ(g.grad[1], 0.0);
  EXPECT_EQ(g.hess[1], 1e-6);
  EXPECT_GT(g.hess[0], 1e-6);
  EXPECT_GT(g.grad[2], 0.0);
}

TEST(LambdaRankTest, NonPositiveTruncationSkipsEverything) {
  for (int32_t truncation : {0, -1, -2, -5}) {
    const auto obj = MakeRank({1.0, truncation, 0, 0}, {}, 3);
    const Grads g = Gradients(obj, {0.0, 1.0, 2.0}, {2.0f, 1.0f, 0.0f});
    EXPECT_EQ(g.grad, (std::vector<double>{0.0, 0.0, 0.0})) << "T=" << truncation;
    EXPECT_EQ(g.hess, (std::vector<double>{0.0, 0.0, 0.0})) << "T=" << truncation;
    const std::vector<double> scores = {0.0, 1.0, 2.0};
    const std::vector<float> labels = {2.0f, 1.0f, 0.0f};
    EXPECT_EQ(obj.EvalMetric(scores.data(), 3, labels.data(), nullptr), 1.0) << "T=" << truncation;
  }
}

TEST(LambdaRankTest, ReservoirWithRoomForAllPairsEqualsAllPairs) {
  Xorshift128Plus rng(1, 2);
  const int n = 30;
  std::vector<double> scores(n);
  std::vector<float> labels(n);
  for (int i = 0; i < n; ++i) {
    scores[i] = rng.NextDouble();
    labels[i] = static_cast<float>(static_cast<int>(rng.NextDouble() * 4));
  }
  const std::vector<int32_t> bounds = {0, 12, 30};
  const Grads all = Gradients(MakeRank({}, bounds, n), scores, labels);
  // 18 documents give at most 18 * 17 / 2 = 153 candidate pairs.
  const Grads sampled = Gradients(MakeRank({1.0, 10, 153, 9}, bounds, n), scores, labels);
  EXPECT_EQ(all.grad, sampled.grad);
  EXPECT_EQ(all.hess, sampled.hess);
  const Grads few = Gradients(MakeRank({1.0, 10, 3, 9}, bounds, n), scores, labels);
  EXPECT_NE(all.grad, few.grad);
}

// The replacement slot drawn for the second candidate of a query at row
// `first_row`, from the seeding rule of the pair sampler.
int64_t SecondCandidateSlot(uint64_t seed, int32_t first_row) {
  const uint64_t a = static_cast<uint64_t>(static_cast<int64_t>(first_row));
  const uint64_t s0 = SplitMix64(seed * kGolden64 + a + kGolden64 + 2);
  Xorshift128Plus rng(s0, SplitMix64(s0 + kGolden64 + 1));
  return static_cast<int64_t>(rng.NextDouble() * 2.0);
}

TEST(LambdaRankTest, ReservoirOfOnePair) {
  // Labels {1, 0, 0}: candidates (0, 1) then (0, 2). The second replaces the
  // first when trunc(u * 2) = 0. Put the query at row 2 to exercise the seed.
  const std::vector<int32_t> bounds = {0, 2, 5};
  const std::vector<double> scores = {0.0, 0.0, 0.0, 0.0, 0.0};
  const std::vector<float> labels = {0.0f, 0.0f, 1.0f, 0.0f, 0.0f};
  bool saw_kept = false, saw_replaced = false;
  for (uint64_t seed = 0; seed < 16; ++seed) {
    const Grads g = Gradients(MakeRank({1.0, 10, 1, seed}, bounds, 5), scores, labels);
    const bool replaced = SecondCandidateSlot(seed, 2) == 0;
    // Exactly one of the two low documents takes part.
    EXPECT_EQ(g.grad[3] == 0.0, replaced) << "seed " << seed;
    EXPECT_EQ(g.grad[4] == 0.0, !replaced) << "seed " << seed;
    EXPECT_EQ(g.hess[replaced ? 3 : 4], 1e-6);
    EXPECT_LT(g.grad[2], 0.0);
    (replaced ? saw_replaced : saw_kept) = true;
  }
  EXPECT_TRUE(saw_kept && saw_replaced);
}

TEST(LambdaRankTest, MetricOverGroups) {
  const auto obj = MakeRank({}, {0, 2, 5}, 5);
  const std::vector<float> labels = {1.0f, 0.0f, 0.0f, 0.0f, 0.0f};
  // Query 0 ranked perfectly (NDCG 1); query 1 has no relevant document (NDCG 0).
  const std::vector<double> scores = {2.0, 1.0, 0.0, 0.0, 0.0};
  EXPECT_DOUBLE_EQ(obj.EvalMetric(scores.data(), 5, labels.data(), nullptr), 0.5);
  // Query 0 reversed: DCG = 1 / log2 3, IDCG = 1.
  const std::vector<double> reversed = {1.0, 2.0, 0.0, 0.0, 0.0};
  EXPECT_DOUBLE_EQ(obj.EvalMetric(reversed.data(), 5, labels.data(), nullptr),
                   1.0 - (1.0 / std::log2(3.0)) / 2.0);
  // Equal scores order by index, so label 1 at index 1 ranks second.
  const std::vector<float> second = {0.0f, 1.0f, 0.0f, 0.0f, 0.0f};
  EXPECT_DOUBLE_EQ(obj.EvalMetric(std::vector<double>(5, 0.0).data(), 5, second.data(), nullptr),
                   1.0 - (1.0 / std::log2(3.0)) / 2.0);
  EXPECT_EQ(obj.MetricName(), "ndcg");
  EXPECT_TRUE(obj.IsRanking());
}

TEST(LambdaRankTest, MetricBoundariesFromDatasetOrTraining) {
  const auto obj = MakeRank({}, {0, 2, 5}, 5);
  const std::vector<double> scores = {2.0, 1.0, 0.0, 1.0, 2.0, 3.0};
  const std::vector<float> labels = {1.0f, 0.0f, 1.0f, 0.0f, 0.0f, 0.0f};
  // The evaluated dataset's own groups win over the training ones.
  const std::vector<int32_t> own = {0, 3, 6};
  EXPECT_NO_THROW(obj.EvalMetric(scores.data(), 6, labels.data(), &own));
  // No own groups and 6 rows against training boundaries ending at 5.
  for (const std::vector<int32_t>& groups : {std::vector<int32_t>{}, std::vector<int32_t>{0}}) {
    try {
      obj.EvalMetric(scores.data(), 6, labels.data(), &groups);
      FAIL() << "size mismatch not reported";
    } catch (const DataError& e) {
      EXPECT_EQ(std::string(e.what()),
                "EvalMetric: group boundaries do not match the evaluated dataset size");
    }
  }
  // Same row count: the training groups {0, 2, 5} apply.
  const std::vector<int32_t> none;
  EXPECT_DOUBLE_EQ(obj.EvalMetric(scores.data(), 5, labels.data(), &none),
                   obj.EvalMetric(scores.data(), 5, labels.data(), nullptr));
  EXPECT_DOUBLE_EQ(obj.EvalMetric(scores.data(), 5, labels.data(), nullptr),
                   1.0 - (1.0 + 1.0 / std::log2(4.0)) / 2.0);
}

TEST(LambdaRankTest, FactoryReadsConfig) {
  Config config;
  config.sigma_rank = 2.0;
  config.ndcg_truncation = 1;
  const auto made = MakeLambdaRank(config);
  auto* obj = dynamic_cast<LambdaRankObjective*>(made.get());
  ASSERT_NE(obj, nullptr);
  obj->Bind({}, 3);
  const std::vector<double> scores = {0.3, 0.1, 0.2};
  const std::vector<float> labels = {2.0f, 1.0f, 0.0f};
  const Grads got = Gradients(*obj, scores, labels);
  const Grads want = Gradients(MakeRank({2.0, 1, 0, 0}, {}, 3), scores, labels);
  EXPECT_EQ(got.grad, want.grad);
  EXPECT_NE(got.grad, Gradients(MakeRank({}, {}, 3), scores, labels).grad);
}

}  // namespace
}  // namespace quorvel
