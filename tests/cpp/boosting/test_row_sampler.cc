// Per-iteration randomness of the block trainer: the iteration generator,
// the bagging schedule and the per-tree feature samples; and the warm-up length.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "quorvel/boosting/block_trainer.h"
#include "quorvel/boosting/row_sampler.h"

namespace quorvel {
namespace {

bool SameState(const Xorshift128Plus& a, const Xorshift128Plus& b) {
  return a.s0() == b.s0() && a.s1() == b.s1();
}

// Reference words from an independent implementation of the seeding formula.
TEST(BlockTrainerGenerator, MatchesSeedingFormula) {
  Xorshift128Plus first = MakeIterationGenerator(0, 1);
  EXPECT_EQ(first.Next(), 0x458799ff80233064ULL);
  EXPECT_EQ(first.Next(), 0x740ead878a371f00ULL);
  // A negative iteration is sign-extended before mixing.
  Xorshift128Plus negative = MakeIterationGenerator(7, -1);
  EXPECT_EQ(negative.Next(), 0x82e8d96583992e42ULL);
}

TEST(BlockTrainerBagging, DisabledFractionsClearTheBagAndDrawNothing) {
  const double fractions[] = {1.0, 0.9999999995, 0.0, -0.5,
                              std::numeric_limits<double>::quiet_NaN()};
  for (double fraction : fractions) {
    SCOPED_TRACE(fraction);
    Xorshift128Plus rng = MakeIterationGenerator(11, 3);
    const Xorshift128Plus untouched = rng;
    std::vector<bool> bag(8, true);
    EXPECT_FALSE(UpdateBag(fraction, 0, 3, 8, rng, bag));
    EXPECT_TRUE(bag.empty());
    EXPECT_TRUE(SameState(rng, untouched));
  }
}

TEST(BlockTrainerBagging, RedrawDrawsOneNumberPerRowInRowOrder) {
  Xorshift128Plus rng = MakeIterationGenerator(5, 1);
  std::vector<bool> bag;
  ASSERT_TRUE(UpdateBag(0.5, 0, 1, 16, rng, bag));
  // u < 0.5 per row, from an independent implementation of the generator.
  const std::vector<bool> expected = {1, 1, 1, 0, 1, 1, 0, 1, 0, 0, 0, 1, 1, 1, 1, 0};
  EXPECT_EQ(bag, expected);

  Xorshift128Plus advanced = MakeIterationGenerator(5, 1);
  for (int i = 0; i < 16; ++i) advanced.Next();
  EXPECT_TRUE(SameState(rng, advanced));
}

// Which iterations redraw the bag for a given bagging_freq.
struct ScheduleCase {
  int32_t freq;
  std::vector<int32_t> redraw_iters;  // among iterations 1..8
};

class BlockTrainerBagSchedule : public ::testing::TestWithParam<ScheduleCase> {};

TEST_P(BlockTrainerBagSchedule, RedrawsOnSchedule) {
  const ScheduleCase& c = GetParam();
  std::vector<bool> bag;
  std::vector<bool> previous;
  for (int32_t iter = 1; iter <= 8; ++iter) {
    SCOPED_TRACE(iter);
    Xorshift128Plus rng = MakeIterationGenerator(1, iter);
    const bool expect_redraw = std::count(c.redraw_iters.begin(), c.redraw_iters.end(), iter) > 0;
    EXPECT_EQ(UpdateBag(0.5, c.freq, iter, 200, rng, bag), expect_redraw);
    ASSERT_EQ(bag.size(), 200u);
    if (!expect_redraw) {
      EXPECT_EQ(bag, previous);
    } else if (!previous.empty()) {
      EXPECT_NE(bag, previous);  // 200 fresh coin flips never repeat the last bag
    }
    previous = bag;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Freq, BlockTrainerBagSchedule,
    ::testing::Values(ScheduleCase{0, {1, 2, 3, 4, 5, 6, 7, 8}},  // default: every iteration
                      ScheduleCase{1, {1, 2, 3, 4, 5, 6, 7, 8}},
                      ScheduleCase{3, {1, 4, 7}}));

TEST(BlockTrainerBagging, EmptyBagIsRedrawnOffSchedule) {
  // A run whose bag is empty at iteration 2 (freq 3) draws it at once.
  Xorshift128Plus rng = MakeIterationGenerator(1, 2);
  std::vector<bool> bag;
  EXPECT_TRUE(UpdateBag(0.5, 3, 2, 50, rng, bag));
  EXPECT_EQ(bag.size(), 50u);
}

TEST(BlockTrainerBagging, NoSelectedRowSelectsEveryRow) {
  Xorshift128Plus rng = MakeIterationGenerator(2, 1);
  std::vector<bool> bag;
  ASSERT_TRUE(UpdateBag(1e-300, 0, 1, 40, rng, bag));
  EXPECT_EQ(bag, std::vector<bool>(40, true));
}

// How many features a sample keeps and whether it draws.
struct SampleCase {
  int32_t num_candidates;
  double fraction;
  int32_t expected_size;
  bool draws;
};

class BlockTrainerFeatureSample : public ::testing::TestWithParam<SampleCase> {};

TEST_P(BlockTrainerFeatureSample, KeepsRoundedCountAscending) {
  const SampleCase& c = GetParam();
  std::vector<int32_t> candidates;
  for (int32_t i = 0; i < c.num_candidates; ++i) candidates.push_back(3 * (c.num_candidates - i));
  if (!c.draws) std::sort(candidates.begin(), candidates.end());

  Xorshift128Plus rng = MakeIterationGenerator(9, 4);
  const std::vector<int32_t> sample = SampleFeatures(rng, candidates, c.fraction);

  ASSERT_EQ(static_cast<int32_t>(sample.size()), c.expected_size);
  EXPECT_TRUE(std::is_sorted(sample.begin(), sample.end()));
  EXPECT_EQ(std::adjacent_find(sample.begin(), sample.end()), sample.end());
  for (int32_t f : sample) {
    EXPECT_NE(std::find(candidates.begin(), candidates.end(), f), candidates.end()) << f;
  }
  // Fisher-Yates from the back takes n - 1 draws; no sampling takes none.
  Xorshift128Plus expected = MakeIterationGenerator(9, 4);
  if (c.draws) {
    for (int32_t i = c.num_candidates; i >= 2; --i) expected.Next();
  } else {
    EXPECT_EQ(sample, candidates);
  }
  EXPECT_TRUE(SameState(rng, expected));
}

INSTANTIATE_TEST_SUITE_P(
    Rounding, BlockTrainerFeatureSample,
    ::testing::Values(SampleCase{5, 1.0, 5, false},        // fraction 1: all, in order
                      SampleCase{5, 0.9999999995, 5, false},
                      SampleCase{1, 0.1, 1, false},        // fewer than 2 candidates
                      SampleCase{0, 0.5, 0, false},
                      SampleCase{3, 0.5, 2, true},         // 1.5 rounds up
                      SampleCase{5, 0.5, 3, true},         // 2.5 rounds away from zero
                      SampleCase{10, 0.34, 3, true},       // 3.4 rounds down
                      SampleCase{3, 0.1, 1, true},         // 0.3 rounds to 0, at least 1
                      SampleCase{2, 0.0, 1, true}));

TEST(BlockTrainerFeatureSample, ShufflesFromTheBack) {
  // From an independent implementation: Fisher-Yates with i = n..2 swapping
  // positions i-1 and draw mod i, then the first 5 sorted.
  Xorshift128Plus rng = MakeIterationGenerator(3, 2);
  const std::vector<int32_t> candidates = {10, 11, 12, 13, 14, 15, 16, 17, 18, 19};
  EXPECT_EQ(SampleFeatures(rng, candidates, 0.5), (std::vector<int32_t>{10, 12, 13, 14, 15}));
}

struct WarmupCase {
  int32_t num_iterations;
  int32_t attn_warmup;
  int32_t expected;
};

class BlockTrainerWarmup : public ::testing::TestWithParam<WarmupCase> {};

TEST_P(BlockTrainerWarmup, IsMinOfRampAndSetting) {
  const WarmupCase& c = GetParam();
  EXPECT_EQ(BlockTrainer::WarmupIters(c.num_iterations, c.attn_warmup), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Lengths, BlockTrainerWarmup,
    ::testing::Values(WarmupCase{5, 10, 1},      // fewer than 10 iterations: ramp 1
                      WarmupCase{9, 10, 1},
                      WarmupCase{10, 10, 2},     // floor(10 / 5)
                      WarmupCase{49, 10, 9},
                      WarmupCase{1000, 10, 10},  // capped by attn_warmup
                      WarmupCase{1000, 0, 0},    // no frozen iteration
                      WarmupCase{1, 3, 1}));

}  // namespace
}  // namespace quorvel
