#pragma once

#include <cstdint>

namespace quorvel {

// Column sums of a sample's self-attention weights for 8 tokens: num_heads
// row-major 8 x 8 blocks (row j = query token, column m = key token). Each
// sum starts at 0.0 and adds, column by column in m order, the single
// precision product widened to double.
//   head_weights given: sums[j] over heads in order of
//     double(head_weights[h] * beta[h][j][m] * values[m]).
//   head_weights null: sums[h*8 + j] of double(beta[h][j][m] * values[m]).
// The query tokens run side by side in vector lanes where the machine has
// them; the bits are those of the plain loop either way.
void BetaColumnSums8(const float* beta, int32_t num_heads, const float* values, const float* head_weights,
                     double* sums);

}  // namespace quorvel
