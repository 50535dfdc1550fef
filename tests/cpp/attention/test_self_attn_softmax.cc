#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "quorvel/common/same_bits.h"
#include "quorvel/attention/self_attn_lut.h"
#include "quorvel/attention/self_attn_softmax.h"

namespace quorvel {
namespace {

// The self-attention softmax in vector lanes gives the plain path's bits:
// every head count the lanes handle, token counts that fill lanes or not,
// masks, tied and extreme scores.
TEST(SelfAttnSoftmaxTest, VectorLanesGiveThePlainBits) {
  std::mt19937 rng(11);
  for (const int32_t P : {1, 3, 8, 16}) {
    for (int32_t H = 1; H <= 4; ++H) {
      for (const bool masked : {false, true}) {
        const int32_t N = 37, leaves = 5;
        SelfAttnLUT lut;
        lut.num_heads = H;
        lut.num_tokens = P;
        lut.max_leaves = leaves;
        lut.token_leaves.assign(P, leaves);
        lut.table.resize(static_cast<size_t>(H) * P * P * leaves * leaves);
        std::uniform_real_distribution<float> score(-40.0f, 40.0f);
        for (float& s : lut.table) s = score(rng);
        lut.table[3 % lut.table.size()] = 1e30f;
        lut.table[5 % lut.table.size()] = -std::numeric_limits<float>::infinity();
        lut.table[8 % lut.table.size()] = lut.table[9 % lut.table.size()];  // ties
        std::vector<int16_t> leaf_index(static_cast<size_t>(P) * N);
        for (int16_t& l : leaf_index) l = static_cast<int16_t>(rng() % leaves);
        std::vector<uint32_t> masks(P, ~0u);
        if (masked) {
          for (int32_t j = 0; j < P; ++j) masks[j] = static_cast<uint32_t>(rng()) | (1u << j);
          masks[0] = 0;  // a query token that sees no key token
        }
        const size_t size = static_cast<size_t>(N) * H * P * P;
        std::vector<float> plain(size, -7.0f), lanes(size, -7.0f);
        SelfAttnSoftmax(lut, leaf_index.data(), N, masks.data(), 0, N, plain.data(), false);
        // Two calls over parts of the samples, as Forward makes them.
        SelfAttnSoftmax(lut, leaf_index.data(), N, masks.data(), 0, 20, lanes.data(), true);
        SelfAttnSoftmax(lut, leaf_index.data(), N, masks.data(), 20, N, lanes.data() + static_cast<size_t>(20) * H * P * P,
                        true);
        EXPECT_TRUE(SameBits(plain, lanes)) << "P " << P << " H " << H << " masked " << masked;
      }
    }
  }
}

}  // namespace
}  // namespace quorvel
