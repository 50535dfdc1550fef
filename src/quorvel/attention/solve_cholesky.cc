/*
 * Solves a symmetric positive-definite system in three passes on stack arrays: a Cholesky
 * factorisation A = L*L^T, a forward solve L*y = b, then a back solve L^T*x = y.
 */
#include "quorvel/attention/solve_cholesky.h"

#include <cmath>

namespace quorvel {

bool SolveCholesky(const float* A, const float* b, float* x, int n) {
  float L[kMaxCholeskyDim][kMaxCholeskyDim] = {};
  for (int i = 0; i < n; ++i) {
    for (int j = 0; j <= i; ++j) {
      float s = A[i * n + j];
      for (int k = 0; k < j; ++k) s = std::fma(-L[i][k], L[j][k], s);
      if (j == i) {
        // The negated test also rejects a NaN pivot, so the function returns false before any
        // square root of a non-positive value or any division by zero.
        if (!(s > 0.0f)) return false;
        L[i][i] = std::sqrt(s);
      } else {
        L[i][j] = s / L[j][j];
      }
    }
  }
  float y[kMaxCholeskyDim];
  for (int k = 0; k < n; ++k) {
    float s = b[k];
    for (int l = 0; l < k; ++l) s = std::fma(-L[k][l], y[l], s);
    y[k] = s / L[k][k];
  }
  for (int m = n - 1; m >= 0; --m) {
    float s = y[m];
    for (int t = m + 1; t < n; ++t) s = std::fma(-L[t][m], x[t], s);
    x[m] = s / L[m][m];
  }
  return true;
}

}  // namespace quorvel
