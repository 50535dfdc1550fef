#pragma once

#include <cstdint>
#include <vector>

#include "quorvel/boosting/attentive_block.h"

namespace quorvel {

// A trained block's attention scores by lookup, so that scoring a row needs
// no dot products. Lmax = max(1, largest token tree leaf count).
struct BlockLUT {
  std::vector<float> readout_table;    // H*P*G*Lmax; head h, token p, gate leaf g, leaf l at ((h*P + p)*G + g)*Lmax + l
  std::vector<float> self_attn_table;  // H*P*P*Lmax*Lmax at (((h*P + j)*P + m)*Lmax + a)*Lmax + b, or empty
  int32_t max_leaves = 0;              // Lmax
};

// Fills `lut` from `block`; the self-attention table only when asked for and
// the block has one (tier 2). Masks are applied at evaluation, not here.
void BuildBlockLUT(const AttentiveBlock& block, BlockLUT* lut, bool with_self_attn);

}  // namespace quorvel
