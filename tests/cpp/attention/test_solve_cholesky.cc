/*
 * Checks SolveCholesky against a double-precision reference solve on random symmetric positive
 * definite systems of every size from 1 to kMaxCholeskyDim, and checks that it reports failure on
 * a zero or negative pivot. The first test also requires that the solver reads only the lower
 * triangle and leaves the matrix and right-hand side unchanged.
 */
#include "quorvel/attention/solve_cholesky.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "reference_solve.h"
namespace quorvel {
namespace {

TEST(SolveCholeskyTest, RandomSPDSystemsMatchReferenceAndReadLowerTriangle) {
  std::mt19937 rng(3);
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  for (int n = 1; n <= kMaxCholeskyDim; ++n) {
    std::vector<float> M(n * n), A(n * n, 0.0f), b(n);
    for (float& x : M) x = u(rng);
    for (float& x : b) x = u(rng);
    for (int r = 0; r < n; ++r)
      for (int c = 0; c < n; ++c) {
        for (int k = 0; k < n; ++k) A[r * n + c] += M[r * n + k] * M[c * n + k];
        if (r == c) A[r * n + c] += 0.5f;
      }
    std::vector<double> Ad(A.begin(), A.end()), bd(b.begin(), b.end());
    const std::vector<double> expected = ReferenceSolve(Ad, bd, n);
    for (int r = 0; r < n; ++r)
      for (int c = r + 1; c < n; ++c) A[r * n + c] = 1e6f;  // upper triangle must not be read
    const std::vector<float> A_before = A, b_before = b;
    std::vector<float> x(n);
    ASSERT_TRUE(SolveCholesky(A.data(), b.data(), x.data(), n)) << "n " << n;
    for (int m = 0; m < n; ++m) EXPECT_NEAR(x[m], expected[m], 1e-4 * (1 + std::fabs(expected[m]))) << n;
    EXPECT_EQ(A, A_before);
    EXPECT_EQ(b, b_before);
  }
}

TEST(SolveCholeskyTest, ScalarAndFailedPivots) {
  const float a = 2.5f, b = 1.5f;
  float x = 0.0f;
  ASSERT_TRUE(SolveCholesky(&a, &b, &x, 1));
  // Exact equality asks for a forward then a back substitution, each dividing by sqrt(a): 1.5 /
  // sqrt(2.5) / sqrt(2.5).
  EXPECT_EQ(x, (b / std::sqrt(a)) / std::sqrt(a));
  const float zero = 0.0f;
  EXPECT_FALSE(SolveCholesky(&zero, &b, &x, 1));
  const float indefinite[4] = {1.0f, 2.0f, 2.0f, 1.0f};  // second pivot 1 - 4 < 0
  const float rhs[2] = {1.0f, 1.0f};
  float out[2];
  EXPECT_FALSE(SolveCholesky(indefinite, rhs, out, 2));
}

}  // namespace
}  // namespace quorvel
