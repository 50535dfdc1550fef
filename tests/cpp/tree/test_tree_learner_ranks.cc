// Trees grown by several ranks, each holding a slice of the rows: past two
// ranks each searches only its share of the features. With gradients and
// Hessians that are small multiples of 1/8, every sum is exact in any order,
// so the ranks must grow the very tree one process grows over all rows,
// ties between equal features included.

#include <gtest/gtest.h>

#include <mutex>
#include <tuple>
#include <vector>

#include "distributed/collective_world.h"
#include "quorvel/common/collective.h"
#include "quorvel/common/random.h"
#include "quorvel/tree/tree_learner.h"

namespace quorvel {
namespace {

constexpr int32_t kRows = 600;
constexpr int32_t kFeatures = 9;

struct ExactData {
  std::vector<std::vector<uint8_t>> bins;  // feature-major
  std::vector<double> grad;                // kRows * K
  std::vector<double> hess;
};

// Feature 7 repeats feature 2, so every split on one ties with the other;
// feature 8 is categorical.
ExactData MakeExactData(int K) {
  Xorshift128Plus rng(SplitMix64(11), SplitMix64(12));
  ExactData data;
  data.bins.assign(kFeatures, std::vector<uint8_t>(kRows));
  for (int32_t f = 0; f < kFeatures; ++f) {
    for (int32_t r = 0; r < kRows; ++r) {
      data.bins[f][r] = f == 7 ? data.bins[2][r] : static_cast<uint8_t>(rng.Next() % (f == 8 ? 6 : 4 + 5 * f));
    }
  }
  for (int32_t r = 0; r < kRows * K; ++r) {
    const int32_t signal = data.bins[2][r / K] % 3 - (data.bins[5][r / K] > 12 ? 2 : 0);
    data.grad.push_back((signal * 4 + static_cast<int32_t>(rng.Next() % 5)) / 8.0);
    data.hess.push_back((1 + static_cast<int32_t>(rng.Next() % 4)) / 8.0);
  }
  return data;
}

// Rows [first, last) of every column and their K sums per row.
ExactData Slice(const ExactData& all, int K, int32_t first, int32_t last) {
  ExactData part;
  for (const std::vector<uint8_t>& column : all.bins) part.bins.emplace_back(column.begin() + first, column.begin() + last);
  part.grad.assign(all.grad.begin() + first * K, all.grad.begin() + last * K);
  part.hess.assign(all.hess.begin() + first * K, all.hess.begin() + last * K);
  return part;
}

// With `grouped`, three interaction groups that interleave across the feature
// list, so a group's features fall in several ranks' shares.
Tree GrowOn(const ExactData& data, int K, bool grouped) {
  Config config;
  config.min_data_in_leaf = 5;
  const int32_t rows = static_cast<int32_t>(data.bins[0].size());
  std::vector<bool> categorical(kFeatures, false);
  categorical[8] = true;
  TreeConstraints constraints;
  if (grouped) constraints.group_of = {0, 1, 2, 0, 1, 2, 0, 2, 1};
  const TreeLearner learner(config, data.bins, rows, kFeatures, categorical, constraints);
  std::vector<int32_t> features;
  for (int32_t f = 0; f < kFeatures; ++f) features.push_back(f);
  return K == 1 ? learner.Grow(data.grad, data.hess, features, 16, {})
                : learner.GrowMultiOutput(data.grad, data.hess, K, features, 16, {});
}

void ExpectSameTree(const Tree& a, const Tree& b, int32_t rank) {
  EXPECT_EQ(a.num_leaves, b.num_leaves) << "rank " << rank;
  EXPECT_EQ(a.split_feature, b.split_feature) << "rank " << rank;
  EXPECT_EQ(a.threshold_bin, b.threshold_bin) << "rank " << rank;
  EXPECT_EQ(a.default_left, b.default_left) << "rank " << rank;
  EXPECT_EQ(a.left_child, b.left_child) << "rank " << rank;
  EXPECT_EQ(a.right_child, b.right_child) << "rank " << rank;
  EXPECT_EQ(a.cat_mask, b.cat_mask) << "rank " << rank;
  EXPECT_EQ(a.split_gain, b.split_gain) << "rank " << rank;
}

class TreeOverRanks : public ::testing::TestWithParam<std::tuple<int32_t, int, bool>> {};

TEST_P(TreeOverRanks, IsTheTreeOfAllRowsInOneProcess) {
  const auto [world_size, K, grouped] = GetParam();
  const ExactData all = MakeExactData(K);
  const Tree alone = GrowOn(all, K, grouped);
  ASSERT_GE(alone.num_leaves, 10);
  // The repeated feature is split on, so its tie with the copy was met.
  ASSERT_NE(std::find(alone.split_feature.begin(), alone.split_feature.end(), 2), alone.split_feature.end());
  std::mutex mutex;
  int checked = 0;
  RunWorld(world_size, 30.0, [&](TcpCollective& collective) {
    const ScopedCollective scope(&collective);
    const int32_t rank = collective.Rank();
    // Uneven slices: the last rank holds the most rows.
    const int32_t first = kRows * rank / (world_size + 1);
    const int32_t last = rank + 1 == world_size ? kRows : kRows * (rank + 1) / (world_size + 1);
    const Tree tree = GrowOn(Slice(all, K, first, last), K, grouped);
    std::lock_guard<std::mutex> lock(mutex);
    ExpectSameTree(tree, alone, rank);
    ++checked;
  });
  EXPECT_EQ(checked, world_size);
}

INSTANTIATE_TEST_SUITE_P(Ranks, TreeOverRanks,
                         ::testing::Combine(::testing::Values(2, 3, 4, 11), ::testing::Values(1, 3),
                                            ::testing::Bool()));

}  // namespace
}  // namespace quorvel
