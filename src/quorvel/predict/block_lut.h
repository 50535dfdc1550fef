#pragma once

#include <cstdint>
#include <vector>

#include "quorvel/model/attentive_block.h"

namespace quorvel {

// A trained block's attention scores by lookup, so that scoring a row needs
// no dot products. Lmax = max(1, largest token tree leaf count).
struct BlockLUT {
  std::vector<float> readout_table;    // H*P*G*Lmax; head h, token p, gate leaf g, leaf l at ((h*P + p)*G + g)*Lmax + l
  std::vector<float> self_attn_table;  // H*P*P*Lmax*Lmax at (((h*P + j)*P + m)*Lmax + a)*Lmax + b, or empty
  int32_t max_leaves = 0;              // Lmax
  std::vector<float> gate_weights;     // G*P readout weights at g*P + p when rows of a gate leaf share them, or empty
  // readout_table with the heads of one cell side by side: head h, token p,
  // gate leaf g, leaf l at ((p*G + g)*Lmax + l)*H + h, so a row's scores of
  // one token share a cache line.
  std::vector<float> readout_by_cell;
  // The block's sa_queries and sa_keys followed by kRowPadding zeros, so that
  // vector lanes may load whole rows of them; empty below tier 2.
  std::vector<float> padded_sa_queries, padded_sa_keys;
};

// Fills `lut` from `block`; the self-attention table only when asked for and
// the block has one (tier 2). Masks are applied at evaluation, not here.
// Gate weights are filled when the readout scores make them row-independent
// (warm-up blocks, "score_tree" mode, one-token blocks).
void BuildBlockLUT(const AttentiveBlock& block, BlockLUT* lut, bool with_self_attn);

// Readout weights w[p] of every gate leaf (G*P, at g*P + p) as the row path
// computes them from `lut`'s readout table, when that is the same for every
// row in the gate leaf: the scores do not depend on the token leaves, or P
// is 1 and every score is finite (a one-token softmax is then 1). Empty
// otherwise.
std::vector<float> ReadoutWeightsByGate(const AttentiveBlock& block, const BlockLUT& lut);

}  // namespace quorvel
