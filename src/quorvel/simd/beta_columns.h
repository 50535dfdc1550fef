#pragma once

#include <cstdint>

namespace quorvel {

// Column sums of one sample's self-attention weights: num_heads row-major
// P x P blocks (row j = query token, column m = key token), P = num_tokens;
// the value of key token m is values[m * value_stride]. Each sum starts at
// 0.0 and adds, in m order, the single precision product widened to double.
//   head_weights given: sums[j] over heads in order of
//     double(head_weights[h] * beta[h][j][m] * values[m]).
//   head_weights null: sums[h*P + j] of double(beta[h][j][m] * values[m]).
// Query tokens run side by side in vector lanes; for 8 tokens the columns
// come from an in-register transpose where the machine has AVX2. The bits
// are those of the plain per-row loop either way.
void BetaColumnSums(const float* beta, int32_t num_heads, int32_t num_tokens, const float* values,
                    int32_t value_stride, const float* head_weights, double* sums);

}  // namespace quorvel
