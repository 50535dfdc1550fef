#include "quorvel/data/bin_mapper.h"

#include <gtest/gtest.h>

#include "quorvel/common/random.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>
#include <vector>

namespace quorvel {
namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

std::vector<float> Range(int first, int last) {
  std::vector<float> values;
  for (int v = first; v <= last; ++v) values.push_back(static_cast<float>(v));
  return values;
}

struct NumericalCase {
  const char* name;
  std::vector<float> values;
  int32_t max_bin;
  std::vector<float> expected_bounds;
  std::vector<std::pair<float, int>> expected_bins;  // value -> bin
};

class NumericalFitTest : public testing::TestWithParam<NumericalCase> {};

TEST_P(NumericalFitTest, BoundsAndMapping) {
  const NumericalCase& c = GetParam();
  BinMapper mapper;
  mapper.Fit(c.values.data(), static_cast<int32_t>(c.values.size()), c.max_bin,
             FeatureType::Numerical);
  EXPECT_EQ(mapper.type, FeatureType::Numerical);
  EXPECT_EQ(mapper.upper_bounds, c.expected_bounds);
  EXPECT_TRUE(mapper.category_bins.empty());
  EXPECT_EQ(mapper.max_category, 0);
  for (const auto& [x, bin] : c.expected_bins) {
    EXPECT_EQ(mapper.MapValue(x), bin) << "x = " << x;
  }
}

INSTANTIATE_TEST_SUITE_P(
    BinMapper, NumericalFitTest,
    testing::Values(
        NumericalCase{"AllNaN", {kNaN, kNaN, kNaN}, 255, {0.0f},
                      {{kNaN, 0}, {0.0f, 1}, {-5.0f, 1}, {1e30f, 1}}},
        NumericalCase{"Constant", {3.5f, 3.5f, 3.5f, 3.5f, 3.5f}, 255, {3.5f},
                      {{3.5f, 1}, {-100.0f, 1}, {100.0f, 1}, {kNaN, 0}}},
        // K = 4, step 1: every value is its own bound.
        NumericalCase{"OneToFour", {4, 2, 1, 3}, 255, {1, 2, 3, 4},
                      {{1.0f, 1}, {2.5f, 3}, {4.0f, 4}, {10.0f, 4}, {kNaN, 0}}},
        // K = 2, step 5: indices 4 and 9; a value equal to a bound stays low.
        NumericalCase{"OneToTenMaxBin3", Range(1, 10), 3, {5, 10},
                      {{5.0f, 1}, {5.0001f, 2}, {10.0f, 2}, {11.0f, 2}, {-kInf, 1}}},
        // K = 2, step 2: indices 1 and 3.
        NumericalCase{"Duplicates", {1, 1, 1, 2}, 3, {1, 2}, {{1.0f, 1}, {1.5f, 2}}},
        // NaN rows never shape the bounds; the 8 others hold 7 distinct values.
        NumericalCase{"NaNIgnored", {7, kNaN, 1, 2, 2, 3, kNaN, 4, 5, 6}, 255,
                      {1, 2, 3, 4, 5, 6, 7},
                      {{kNaN, 0}, {2.0f, 2}, {6.5f, 7}, {100.0f, 7}}},
        NumericalCase{"Infinities", {kInf, 0.0f, -kInf}, 255, {-kInf, 0.0f, kInf},
                      {{-kInf, 1}, {-1.0f, 2}, {0.0f, 2}, {1.0f, 3}, {kInf, 3}}},
        // step = 61 / 7: trunc(step * 7) = 60 falls one short, so the maximum
        // is appended as an eighth bound.
        NumericalCase{"MaximumAppended", Range(1, 61), 8, {8, 17, 26, 34, 43, 52, 60, 61},
                      {{60.0f, 7}, {60.5f, 8}, {61.0f, 8}, {1000.0f, 8}}}),
    [](const testing::TestParamInfo<NumericalCase>& info) { return info.param.name; });

TEST(BinMapper, MaxBin256KeepsBinsWithinEightBits) {
  // 16325 distinct values: trunc((16325 / 255) * 255) = 16324, so the
  // maximum would be appended as a 256th bound whose bin wraps to 0.
  const int n = 16325;
  ASSERT_LT(std::trunc((static_cast<double>(n) / 255) * 255), n);
  const std::vector<float> values = Range(0, n - 1);
  BinMapper mapper;
  mapper.Fit(values.data(), n, 256, FeatureType::Numerical);
  ASSERT_EQ(mapper.upper_bounds.size(), 255u);
  EXPECT_EQ(mapper.upper_bounds.back(), static_cast<float>(n - 1));
  std::vector<uint8_t> bins(values.size());
  mapper.MapArray(values.data(), bins.data(), n);
  for (int i = 0; i < n; ++i) ASSERT_NE(bins[static_cast<size_t>(i)], 0) << "value " << i;
  EXPECT_EQ(bins.back(), 255);
  EXPECT_EQ(mapper.MapValue(1e9f), 255);
}

TEST(BinMapper, MaxBin256WithoutRoundingUsesAllBins) {
  const std::vector<float> values = Range(1, 1000);
  BinMapper mapper;
  mapper.Fit(values.data(), 1000, 256, FeatureType::Numerical);
  EXPECT_EQ(mapper.upper_bounds.size(), 255u);
  EXPECT_EQ(mapper.upper_bounds.back(), 1000.0f);
  EXPECT_EQ(mapper.MapValue(1000.0f), 255);
}

TEST(BinMapper, MapArrayMatchesMapValue) {
  const std::vector<float> train = {0.5f, -2.0f, 3.0f, 3.0f, 9.0f, kNaN, 1.0f, 7.0f};
  BinMapper mapper;
  mapper.Fit(train.data(), 8, 4, FeatureType::Numerical);
  const std::vector<float> probe = {kNaN, -kInf, -2.0f, 0.0f, 1.0f, 2.9f, 3.0f, 8.0f, 9.0f, kInf};
  std::vector<uint8_t> out(probe.size(), 77);
  mapper.MapArray(probe.data(), out.data(), static_cast<int32_t>(probe.size()));
  for (size_t i = 0; i < probe.size(); ++i) EXPECT_EQ(out[i], mapper.MapValue(probe[i])) << i;
}

// With fewer distinct values than bins every value is a bound, so the bounds
// are the sorted distinct values: a check of the sort on data whose keys
// share high bytes (a narrow range), mixed signs and magnitudes, and repeats.
// The same mappers then bin many probes, bounds and their neighbours
// included, exactly as the one-value path does.
TEST(BinMapper, SortedBoundsAndBatchBinningOnRandomData) {
  Xorshift128Plus rng(SplitMix64(3 + kGolden64), SplitMix64(4 + kGolden64));
  std::vector<std::vector<float>> samples(3);
  for (int i = 0; i < 200; ++i) {
    samples[0].push_back(1000.0f + static_cast<float>(rng.NextDouble()));
    samples[1].push_back(static_cast<float>((rng.NextDouble() - 0.5) * std::pow(10.0, i % 12 - 6)));
    samples[2].push_back(static_cast<float>(static_cast<int>(rng.Next() % 40) - 20));
  }
  for (std::vector<float>& values : samples) {
    std::vector<float> expected = values;
    std::sort(expected.begin(), expected.end());
    expected.erase(std::unique(expected.begin(), expected.end()), expected.end());
    BinMapper mapper;
    mapper.Fit(values.data(), static_cast<int32_t>(values.size()), 255, FeatureType::Numerical);
    EXPECT_EQ(mapper.upper_bounds, expected);

    std::vector<float> probe = {kNaN, -kInf, kInf, -0.0f, 0.0f};
    for (const float bound : expected) {
      probe.push_back(bound);
      probe.push_back(std::nextafter(bound, -kInf));
      probe.push_back(std::nextafter(bound, kInf));
    }
    std::vector<uint8_t> out(probe.size(), 77);
    mapper.MapArray(probe.data(), out.data(), static_cast<int32_t>(probe.size()));
    for (size_t i = 0; i < probe.size(); ++i) {
      ASSERT_EQ(out[i], mapper.MapValue(probe[i])) << "probe " << i << " = " << probe[i];
    }
  }
}

TEST(BinMapper, CategoricalByFrequency) {
  // Counts {5: 10, 2: 7, 9: 7, -3: 20, 0: 1}, max_bin 3 so K = 2. -3 is the
  // most frequent but negative: skipped without using a bin number. 2 and 9
  // tie; the lower code wins.
  std::vector<float> values;
  const std::vector<std::pair<float, int>> counts = {{5, 10}, {2, 7}, {9, 7}, {-3, 20}, {0, 1}};
  for (const auto& [code, count] : counts) values.insert(values.end(), count, code);
  values.push_back(kNaN);
  values.push_back(3e9f);  // outside the 32-bit range: never a code
  BinMapper mapper;
  mapper.Fit(values.data(), static_cast<int32_t>(values.size()), 3, FeatureType::Categorical);

  EXPECT_EQ(mapper.type, FeatureType::Categorical);
  EXPECT_TRUE(mapper.upper_bounds.empty());
  EXPECT_EQ(mapper.category_bins, (std::vector<int32_t>{0, 0, 2, 0, 0, 1}));
  EXPECT_EQ(mapper.max_category, 5);
  const std::vector<std::pair<float, int>> expected = {
      {5.0f, 1}, {5.7f, 1}, {2.0f, 2}, {2.9f, 2}, {9.0f, 0}, {0.0f, 0}, {-3.0f, 0},
      {kNaN, 0}, {3e9f, 0}, {-3e9f, 0}, {kInf, 0}, {100.0f, 0}};
  for (const auto& [x, bin] : expected) EXPECT_EQ(mapper.MapValue(x), bin) << "x = " << x;
}

TEST(BinMapper, CategoricalTruncatesTowardZero) {
  const std::vector<float> values = {0, 0, 0, 1, 1, 4};
  BinMapper mapper;
  mapper.Fit(values.data(), 6, 255, FeatureType::Categorical);
  EXPECT_EQ(mapper.category_bins, (std::vector<int32_t>{1, 2, 0, 0, 3}));
  EXPECT_EQ(mapper.max_category, 4);
  EXPECT_EQ(mapper.MapValue(-0.5f), 1);  // code 0
  EXPECT_EQ(mapper.MapValue(1.99f), 2);
  EXPECT_EQ(mapper.MapValue(-1.0f), 0);
}

TEST(BinMapper, CategoricalWithoutCodes) {
  const std::vector<float> values = {kNaN, -1.0f, 5e9f};
  BinMapper mapper;
  mapper.Fit(values.data(), 3, 255, FeatureType::Categorical);
  EXPECT_TRUE(mapper.category_bins.empty());
  EXPECT_EQ(mapper.max_category, 0);
  EXPECT_EQ(mapper.MapValue(0.0f), 0);
}

}  // namespace
}  // namespace quorvel
