/*
 * Checks BetaColumnSums8 bit for bit against a scalar loop over eight-by-eight beta blocks, one
 * block per head, for one to four heads. Without weights it writes one sum per head and column;
 * with weights it writes one sum per column over all heads. Random data gets an exact zero and a
 * negative zero at positions that rotate with the trial number.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "quorvel/attention/beta_columns.h"

namespace quorvel {
namespace {

// Column sums give the bits of the plain per-row loop: summed over weighted
// heads (the weight applied first, so products round differently) or kept
// per head, for each head count.
TEST(BetaColumnsTest, SameBitsAsRowLoop) {
  std::mt19937 rng(5);
  std::uniform_real_distribution<float> unit(0.0f, 1.0f);
  std::uniform_real_distribution<float> value(-1e4f, 1e4f);
  for (int32_t trial = 0; trial < 100; ++trial) {
    for (int32_t H = 1; H <= 4; ++H) {
      // beta holds H blocks of 8 x 8 indexed [head][j][m]; values has one entry per m.
      std::vector<float> beta(64 * H), values(8), weights(H);
      for (float& b : beta) b = unit(rng);
      for (float& v : values) v = value(rng);
      for (float& w : weights) w = unit(rng) * 3.0f;
      beta[trial % beta.size()] = 0.0f;
      values[trial % 8] = -0.0f;
      for (const bool weighted : {false, true}) {
        std::vector<double> expected(weighted ? 8 : 8 * H);
        for (int32_t j = 0; j < 8; ++j) {
          double sum = 0.0;
          for (int32_t hd = 0; hd < H; ++hd) {
            // Unweighted sums restart per head. Weighted sums carry on across heads in head order.
            if (!weighted) sum = 0.0;
            for (int32_t m = 0; m < 8; ++m) {
              const float b = beta[(hd * 8 + j) * 8 + m];
              // Weight times beta is rounded in float before multiplying by the value, and only
              // the product is widened.
              sum += static_cast<double>(weighted ? (weights[hd] * b) * values[m] : b * values[m]);
            }
            if (!weighted) expected[hd * 8 + j] = sum;
          }
          if (weighted) expected[j] = sum;
        }
        // Prefilled with -1 so any entry the call leaves unwritten fails the comparison.
        std::vector<double> got(expected.size(), -1.0);
        BetaColumnSums8(beta.data(), H, values.data(), weighted ? weights.data() : nullptr, got.data());
        EXPECT_EQ(std::memcmp(got.data(), expected.data(), got.size() * sizeof(double)), 0)
            << "trial " << trial << " H " << H << (weighted ? " weighted" : "");
      }
    }
  }
}

}  // namespace
}  // namespace quorvel
