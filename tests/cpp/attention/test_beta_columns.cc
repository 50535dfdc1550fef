#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "quorvel/attention/beta_columns.h"

namespace quorvel {
namespace {

// Column sums give the bits of the plain per-row loop, weighted or not,
// added onto running sums, with products that round differently when the
// weight is applied first.
TEST(BetaColumnsTest, SameBitsAsRowLoop) {
  std::mt19937 rng(5);
  std::uniform_real_distribution<float> unit(0.0f, 1.0f);
  std::uniform_real_distribution<float> value(-1e4f, 1e4f);
  for (int32_t trial = 0; trial < 200; ++trial) {
    std::vector<float> block(64), values(8);
    for (float& b : block) b = unit(rng);
    for (float& v : values) v = value(rng);
    block[trial % 64] = 0.0f;
    values[trial % 8] = -0.0f;
    const float weight = unit(rng) * 3.0f;
    for (const float* w : {static_cast<const float*>(nullptr), &weight}) {
      double start[8];
      for (double& s : start) s = value(rng);
      double expected[8];
      for (int32_t j = 0; j < 8; ++j) {
        double sum = start[j];
        for (int32_t m = 0; m < 8; ++m) {
          const float product = w != nullptr ? (*w * block[j * 8 + m]) * values[m] : block[j * 8 + m] * values[m];
          sum += static_cast<double>(product);
        }
        expected[j] = sum;
      }
      double got[8];
      std::memcpy(got, start, sizeof(got));
      AddBetaColumns8(block.data(), values.data(), w, got);
      EXPECT_EQ(std::memcmp(got, expected, sizeof(got)), 0) << "trial " << trial << (w ? " weighted" : "");
    }
  }
}

}  // namespace
}  // namespace quorvel
