#pragma once

namespace quorvel {

// For an 8 x 8 block of self-attention weights (row j = query token, column
// m = key token, row-major), adds to sums[j], column by column in m order,
// double(weight * block[j][m] * values[m]) where weight is given, else
// double(block[j][m] * values[m]); the products are single precision. The
// query tokens run side by side in vector lanes where the machine has them;
// the bits are those of the plain loop either way.
void AddBetaColumns8(const float* block, const float* values, const float* weight, double* sums);

}  // namespace quorvel
