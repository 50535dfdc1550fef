/*
 * Checks that QuantileOf returns the value at position floor(alpha * (n - 1)) of the sorted input,
 * with no interpolation. It tests both the vector-of-doubles form and the float pointer-and-count
 * form. A parameterised table covers empty input, alpha clamping, NaN alpha and ties, and a second
 * test compares against a full sort on pseudo-random data.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "quorvel/common/random.h"
#include "quorvel/objective/quantile.h"

namespace quorvel {
namespace {

// One table row: the input values, the quantile level and the exact result both overloads must
// return.
struct QuantileCase {
  std::vector<double> values;
  double alpha;
  double expected;
};

class QuantileOfTest : public testing::TestWithParam<QuantileCase> {};

TEST_P(QuantileOfTest, SelectsTheKthSmallest) {
  const QuantileCase& c = GetParam();
  EXPECT_EQ(QuantileOf(c.values, c.alpha), c.expected);
  // Every table value is exact in float, so the float overload must give the same expected result.
  const std::vector<float> as_float(c.values.begin(), c.values.end());
  EXPECT_EQ(QuantileOf(as_float.data(), static_cast<int64_t>(as_float.size()), c.alpha),
            c.expected);
}

const double kNaN = std::numeric_limits<double>::quiet_NaN();

INSTANTIATE_TEST_SUITE_P(
    Cases, QuantileOfTest,
    testing::Values(QuantileCase{{}, 0.5, 0.0},                 // no values
                    QuantileCase{{4, 1, 3, 2}, 0.5, 2.0},       // lower median, no interpolation
                    QuantileCase{{4, 1, 3, 2, 5}, 0.5, 3.0},    // odd count
                    QuantileCase{{5, 0.5, 1, 2}, 0.5, 1.0},     // Huber threshold example
                    QuantileCase{{4, 1, 3, 2}, 0.0, 1.0},       // smallest
                    QuantileCase{{4, 1, 3, 2}, 1.0, 4.0},       // largest
                    QuantileCase{{4, 1, 3, 2}, -3.0, 1.0},      // below 0 clamps
                    QuantileCase{{4, 1, 3, 2}, 7.0, 4.0},       // above 1 clamps
                    QuantileCase{{4, 1, 3, 2}, kNaN, 1.0},      // NaN position becomes 0
                    QuantileCase{{4, 1, 3, 2}, 0.9, 3.0},       // pos 2.7 truncates to 2
                    QuantileCase{{7, 7, 7}, 0.5, 7.0}));        // all equal

TEST(QuantileOfTest, AgreesWithSortOnRandomData) {
  Xorshift128Plus rng(3, 5);
  for (int m : {1, 2, 17, 1000}) {
    std::vector<double> values(m);
    // Flooring values in [0, 50) yields integers 0..49, so with m = 1000 most values repeat and
    // selection must cope with ties.
    for (auto& v : values) v = std::floor(rng.NextDouble() * 50.0);  // many ties
    std::vector<double> sorted = values;
    std::sort(sorted.begin(), sorted.end());
    for (double alpha : {0.0, 0.1, 0.25, 0.5, 0.77, 0.99, 1.0}) {
      // Reference position truncates like the code under test: m = 17, alpha = 0.77 gives 12.32,
      // so index 12; m = 1 gives index 0 for every alpha.
      const auto k = static_cast<size_t>(alpha * (m - 1));
      EXPECT_EQ(QuantileOf(values, alpha), sorted[k]) << "m=" << m << " alpha=" << alpha;
    }
  }
}

}  // namespace
}  // namespace quorvel
