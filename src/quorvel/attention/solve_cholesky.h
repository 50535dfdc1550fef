#pragma once

#include "quorvel/common/limits.h"

namespace quorvel {

// Largest system the attention vector steps solve: one query or key vector.
constexpr int kMaxCholeskyDim = kMaxDAttn;

// Solves A*x = b for a symmetric n x n matrix A (row-major, only the lower
// triangle is read), n <= 8, in single precision. False when A is not
// positive definite; A and b are not modified.
bool SolveCholesky(const float* A, const float* b, float* x, int n);

}  // namespace quorvel
