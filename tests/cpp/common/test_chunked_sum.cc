#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "quorvel/common/chunked_partials.h"
#include "quorvel/common/chunked_sum.h"
#include "quorvel/common/parallel.h"
#include "quorvel/common/random.h"

namespace quorvel {
namespace {

// Terms of wildly different magnitudes, so any change of grouping or order
// changes the rounded sum.
std::vector<double> MixedTerms(int64_t n) {
  Xorshift128Plus rng(12345, 67890);
  std::vector<double> terms(n);
  for (auto& t : terms) {
    const double u = rng.NextDouble();
    t = (u - 0.5) * std::pow(10.0, std::floor(rng.NextDouble() * 32.0) - 16.0);
  }
  return terms;
}

// Reference: assigns each index to its chunk by scanning the boundary rule
// floor(c * n / 64) <= i < floor((c + 1) * n / 64).
double ReferenceChunkedSum(const std::vector<double>& terms) {
  const int64_t n = static_cast<int64_t>(terms.size());
  std::vector<double> partial(64, 0.0);
  for (int64_t i = 0; i < n; ++i) {
    int c = 0;
    while (!((c * n) / 64 <= i && i < ((c + 1) * n) / 64)) ++c;
    partial[c] += terms[i];
  }
  double total = 0.0;
  for (double p : partial) total += p;
  return total;
}

TEST(ChunkedSumTest, MatchesChunkRuleBitForBit) {
  for (int64_t n : {0, 1, 3, 63, 64, 65, 100, 1000}) {
    const std::vector<double> terms = MixedTerms(n);
    std::vector<int64_t> visited;
    const double got = ChunkedSum(n, [&](int64_t i) {
      visited.push_back(i);
      return terms[i];
    });
    EXPECT_EQ(got, ReferenceChunkedSum(terms)) << "n=" << n;
    // Every index once, in increasing order.
    ASSERT_EQ(static_cast<int64_t>(visited.size()), n);
    for (int64_t i = 0; i < n; ++i) ASSERT_EQ(visited[i], i);
  }
}

TEST(ChunkedSumTest, GroupingDiffersFromPlainLeftToRightSum) {
  // n = 100: chunk 0 = {0}, chunk 1 = {1, 2}. Left to right, 1 + 1e16 loses
  // the 1 and the total is 0; chunked, 1e16 - 1e16 cancels first and it is 1.
  std::vector<double> terms(100, 0.0);
  terms[0] = 1.0;
  terms[1] = 1e16;
  terms[2] = -1e16;
  EXPECT_EQ(ChunkedSum(100, [&](int64_t i) { return terms[i]; }), 1.0);
}

// The threaded forms (a term taking the worker) give the serial bits at
// every thread count, and so does ChunkedAccumulate's.
TEST(ChunkedSumTest, ThreadedFormsMatchSerialBits) {
  for (int64_t n : {0, 5, 1000, 100000}) {
    const std::vector<double> terms = MixedTerms(n);
    const double serial = ChunkedSum(n, [&](int64_t i) { return terms[i]; });
    std::vector<double> serial_totals = {1.5, -2.0};
    ChunkedAccumulate(n, serial_totals, [&](int64_t i, double* partials) {
      partials[0] += terms[i];
      partials[1] += terms[i] * terms[i];
    });
    for (int32_t threads : {1, 2, 3, 8}) {
      ScopedNumThreads scope(threads);
      EXPECT_EQ(ChunkedSum(n, [&](int64_t i, int32_t) { return terms[i]; }), serial)
          << "n=" << n << " threads=" << threads;
      std::vector<double> totals = {1.5, -2.0};
      ChunkedAccumulate(n, totals, [&](int64_t i, double* partials, int32_t) {
        partials[0] += terms[i];
        partials[1] += terms[i] * terms[i];
      });
      EXPECT_EQ(totals, serial_totals) << "n=" << n << " threads=" << threads;
    }
  }
}

// Two terms an index, added one after the other into the chunk's partial:
// interleaving chunks must keep each partial's order, at every thread count
// and for n that leaves chunks of unequal length (or empty).
TEST(ChunkedSumTest, InterleavedChunksMatchOnePartialAtATime) {
  for (int64_t n : {0, 3, 63, 65, 130, 1000, 4099}) {
    const std::vector<double> terms = MixedTerms(2 * n);
    std::vector<double> expected = {0.0};
    ChunkedAccumulate(n, expected, [&](int64_t i, double* partials) {
      partials[0] += terms[2 * i];
      partials[0] += terms[2 * i + 1];
    });
    for (int32_t threads : {1, 2, 3}) {
      ScopedNumThreads scope(threads);
      std::vector<int32_t> visits(n, 0);
      const double got = ChunkedSumInterleaved(n, [&](int64_t i, double& partial, int32_t) {
        ++visits[i];
        partial += terms[2 * i];
        partial += terms[2 * i + 1];
      });
      EXPECT_EQ(got, expected[0]) << "n=" << n << " threads=" << threads;
      EXPECT_EQ(visits, std::vector<int32_t>(n, 1)) << "n=" << n;
    }
  }
}

TEST(ChunkedSumTest, ChunkBoundaries) {
  // n = 100: chunk 0 = {0}, chunk 1 = {1, 2}, chunk 63 = {98, 99}.
  EXPECT_EQ(ChunkBegin(0, 100), 0);
  EXPECT_EQ(ChunkBegin(1, 100), 1);
  EXPECT_EQ(ChunkBegin(2, 100), 3);
  EXPECT_EQ(ChunkBegin(63, 100), 98);
  EXPECT_EQ(ChunkBegin(64, 100), 100);
  // n < 64: most chunks are empty; n = 3 puts its rows in chunks 21, 42, 63.
  EXPECT_EQ(ChunkBegin(21, 3), 0);
  EXPECT_EQ(ChunkBegin(22, 3), 1);
  EXPECT_EQ(ChunkBegin(43, 3), 2);
  EXPECT_EQ(ChunkBegin(63, 3), 2);
  // c * n must not overflow 32 bits.
  EXPECT_EQ(ChunkBegin(63, int64_t{3000000000}), int64_t{2953125000});
}

}  // namespace
}  // namespace quorvel
