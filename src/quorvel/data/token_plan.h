#pragma once

#include <cstdint>
#include <vector>

namespace quorvel {

// Which features each token's tree may split on, and which tokens may attend
// to which in self-attention. At most 16 tokens, so a mask fits in 32 bits.
struct TokenPlan {
  int32_t num_tokens = 0;                           // P
  std::vector<std::vector<int32_t>> token_features;  // per token, ascending feature ids
  std::vector<uint32_t> attn_masks;                  // bit k of entry j: token j may attend to k

  bool operator==(const TokenPlan& other) const {
    return num_tokens == other.num_tokens && token_features == other.token_features &&
           attn_masks == other.attn_masks;
  }
  bool operator!=(const TokenPlan& other) const { return !(*this == other); }
};

}  // namespace quorvel
