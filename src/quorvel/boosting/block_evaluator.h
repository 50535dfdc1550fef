#pragma once

#include <cstdint>

#include "quorvel/boosting/attentive_block.h"
#include "quorvel/boosting/block_lut.h"

namespace quorvel {

// Adds one trained block's contribution to one row's V scores:
//   scores[k] += learning_rate * sum_p w[p] * mixed[p][k]
// where w are the readout weights over tokens and mixed the token values
// after self-attention. `token_leaf` holds P leaf numbers, `contrib` (P
// floats, may be null) accumulates w, `lut` (may be null) supplies scores
// by lookup. Uses a per-thread scratch buffer, so rows may be evaluated on
// several threads at once. Requires P <= 16 and H <= 4.
void ApplyBlock(const AttentiveBlock& block, const int16_t* token_leaf, int16_t gate_leaf,
                double* scores, float* contrib, const BlockLUT* lut, double learning_rate,
                double eta_attn);

}  // namespace quorvel
