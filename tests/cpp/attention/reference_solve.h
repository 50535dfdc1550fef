/*
 * Solves the dense n-by-n system A x = b, with A stored row-major in one flat vector, by
 * elimination that swaps the largest-magnitude entry of each column into the pivot row, followed
 * by back substitution. A and b are taken by value and reduced in place.
 */
#pragma once

#include <cmath>
#include <utility>
#include <vector>

namespace quorvel {

// Gaussian elimination with partial pivoting in double.
inline std::vector<double> ReferenceSolve(std::vector<double> A, std::vector<double> b, int n) {
  for (int c = 0; c < n; ++c) {
    int pivot = c;
    for (int r = c + 1; r < n; ++r)
      if (std::fabs(A[r * n + c]) > std::fabs(A[pivot * n + c])) pivot = r;
    // The whole row is swapped and b swapped with it, so each equation stays intact.
    for (int k = 0; k < n; ++k) std::swap(A[c * n + k], A[pivot * n + k]);
    std::swap(b[c], b[pivot]);
    for (int r = c + 1; r < n; ++r) {
      const double factor = A[r * n + c] / A[c * n + c];
      for (int k = c; k < n; ++k) A[r * n + k] -= factor * A[c * n + k];
      b[r] -= factor * b[c];
    }
  }
  std::vector<double> x(n);
  for (int r = n - 1; r >= 0; --r) {
    double s = b[r];
    for (int k = r + 1; k < n; ++k) s -= A[r * n + k] * x[k];
    x[r] = s / A[r * n + r];
  }
  return x;
}

}  // namespace quorvel
