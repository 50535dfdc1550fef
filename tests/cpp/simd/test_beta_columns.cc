#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "quorvel/simd/beta_columns.h"

namespace quorvel {
namespace {

// Column sums give the bits of the plain per-row loop: summed over weighted
// heads (the weight applied first, so products round differently) or kept
// per head, for each head count, for 8 tokens (the transposed columns) and
// token counts that fill lanes or leave a rest, with values read at a stride.
TEST(BetaColumnsTest, SameBitsAsRowLoop) {
  std::mt19937 rng(5);
  std::uniform_real_distribution<float> unit(0.0f, 1.0f);
  std::uniform_real_distribution<float> value(-1e4f, 1e4f);
  for (int32_t trial = 0; trial < 50; ++trial) {
    for (const int32_t P : {8, 1, 3, 5, 16}) {
      for (int32_t H = 1; H <= 4; ++H) {
        const int32_t stride = 1 + trial % 3;
        std::vector<float> beta(static_cast<size_t>(H) * P * P), values(static_cast<size_t>(P) * stride), weights(H);
        for (float& b : beta) b = unit(rng);
        for (float& v : values) v = value(rng);
        for (float& w : weights) w = unit(rng) * 3.0f;
        beta[trial % beta.size()] = 0.0f;
        values[(trial % P) * stride] = -0.0f;
        for (const bool weighted : {false, true}) {
          std::vector<double> expected(weighted ? P : H * P);
          for (int32_t j = 0; j < P; ++j) {
            double sum = 0.0;
            for (int32_t hd = 0; hd < H; ++hd) {
              if (!weighted) sum = 0.0;
              for (int32_t m = 0; m < P; ++m) {
                const float b = beta[(hd * P + j) * P + m];
                const float v = values[m * stride];
                sum += static_cast<double>(weighted ? (weights[hd] * b) * v : b * v);
              }
              if (!weighted) expected[hd * P + j] = sum;
            }
            if (weighted) expected[j] = sum;
          }
          std::vector<double> got(expected.size(), -1.0);
          BetaColumnSums(beta.data(), H, P, values.data(), stride, weighted ? weights.data() : nullptr, got.data());
          EXPECT_EQ(std::memcmp(got.data(), expected.data(), got.size() * sizeof(double)), 0)
              << "trial " << trial << " P " << P << " H " << H << (weighted ? " weighted" : "");
        }
      }
    }
  }
}

}  // namespace
}  // namespace quorvel
