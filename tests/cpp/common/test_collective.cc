/*
 * Checks the collective helpers in two settings. With no collective installed, each helper returns
 * its input unchanged. Inside a three-rank world run by RunWorld, each rank installs its own
 * TcpCollective through ScopedCollective. Every rank must then see the same results, which are
 * gathered under a mutex and checked after the world returns.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <mutex>
#include <vector>

#include "distributed/collective_world.h"
#include "quorvel/common/collective.h"

namespace quorvel {
namespace {

TEST(CollectiveTest, AloneEveryHelperIsTheIdentity) {
  // The checks below need no collective to be installed, so that each helper takes its
  // single-process path.
  ASSERT_EQ(CurrentCollective(), nullptr);
  std::vector<double> sums = {0.1, -2.5};
  AllReduceSum(sums.data(), sums.size());
  EXPECT_EQ(sums, (std::vector<double>{0.1, -2.5}));
  EXPECT_EQ(GlobalSum(int64_t{7}), 7);
  EXPECT_FALSE(AnyRank(false));
  EXPECT_TRUE(AnyRank(true));
  EXPECT_EQ(AllGatherConcat(std::vector<float>{1.5f, 2.5f}), (std::vector<float>{1.5f, 2.5f}));
}

// Rank r holds terms[r]; (1e16 + 1) - 1e16 is 0 in doubles, and only the
// rank-order fold from rank 0 gives that result on every rank.
TEST(CollectiveTest, HelpersFoldInRankOrderOnEveryRank) {
  const double terms[3] = {1e16, 1.0, -1e16};
  std::mutex mutex;
  std::vector<double> seen;
  std::vector<std::vector<int32_t>> gathered;
  RunWorld(3, 10.0, [&](TcpCollective& collective) {
    ScopedCollective scope(&collective);
    ASSERT_EQ(CurrentCollective(), &collective);
    const int32_t rank = collective.Rank();
    double value = terms[rank];
    AllReduceSum(&value, 1);
    // Ranks offer 0, 10 and 20, so the maximum is 20 on every rank.
    int32_t biggest = 10 * rank;
    AllReduceMax(&biggest, 1);
    const bool any = AnyRank(rank == 2);
    // Rank r offers r + 1, so the three ranks sum to 1 + 2 + 3 = 6.
    const int64_t rows = GlobalSum(int64_t{rank + 1});
    // Rank r contributes r values, so rank 0 contributes none.
    const std::vector<int32_t> all = AllGatherConcat(std::vector<int32_t>(rank, rank));
    std::lock_guard<std::mutex> lock(mutex);
    seen.push_back(value);
    gathered.push_back(all);
    EXPECT_EQ(biggest, 20);
    EXPECT_TRUE(any);
    EXPECT_EQ(rows, 6);
  });
  ASSERT_EQ(seen.size(), 3u);
  for (double v : seen) EXPECT_EQ(v, 0.0);
  // Rank 1 gives {1} and rank 2 gives {2, 2}, concatenated in rank order.
  for (const auto& all : gathered) EXPECT_EQ(all, (std::vector<int32_t>{1, 2, 2}));
  EXPECT_EQ(CurrentCollective(), nullptr);
}

}  // namespace
}  // namespace quorvel
