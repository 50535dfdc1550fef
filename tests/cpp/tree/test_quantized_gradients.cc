#include "quorvel/tree/quantized_gradients.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

namespace quorvel {
namespace {

// 0.37 sits at 1.48 steps of 0.25 (levels 4, largest |gradient| 1): rounding
// to the nearest step or truncating gives 0.25 for every row, a bias of
// 0.12; unbiased stochastic rounding averages back to 0.37. The Hessian 0.1
// sits at 0.4 of its step (largest 1), which any deterministic rounding
// sends to 0 or 0.25.
TEST(QuantizedGradients, RoundingIsUnbiased) {
  constexpr int32_t kRows = 40000;
  std::vector<double> grad(kRows, 0.37), hess(kRows, 0.1);
  grad[0] = -1.0;
  hess[0] = 1.0;
  QuantizedGH q;
  QuantizeGradients(grad, hess, 1, 4, QuantizeDraw{5, 3, 0, 0}, &q);
  ASSERT_EQ(q.grad_scale, std::vector<double>{0.25});
  ASSERT_EQ(q.hess_scale, std::vector<double>{0.25});
  EXPECT_EQ(q.grad[0], -4);
  EXPECT_EQ(q.hess[0], 4);
  double grad_mean = 0.0, hess_mean = 0.0;
  for (int32_t r = 1; r < kRows; ++r) {
    ASSERT_TRUE(q.grad[r] == 1 || q.grad[r] == 2) << "row " << r;  // the two steps around 1.48
    ASSERT_TRUE(q.hess[r] == 0 || q.hess[r] == 1) << "row " << r;
    grad_mean += q.grad[r] * q.grad_scale[0];
    hess_mean += q.hess[r] * q.hess_scale[0];
  }
  grad_mean /= kRows - 1;
  hess_mean /= kRows - 1;
  // The standard error of either mean is about 0.0015.
  EXPECT_NEAR(grad_mean, 0.37, 0.006);
  EXPECT_NEAR(hess_mean, 0.1, 0.006);
}

// A row's integer is a function of (seed, iteration, tree, row among all
// rows): the rows quantized in two parts, the second told where it starts,
// get the integers of one pass. Another tree or seed draws anew.
TEST(QuantizedGradients, DrawsDependOnTheGlobalRowOnly) {
  constexpr int K = 3;
  constexpr int32_t kRows = 5000;
  std::vector<double> grad(kRows * K), hess(kRows * K);
  for (size_t i = 0; i < grad.size(); ++i) {
    grad[i] = std::sin(0.37 * i);
    hess[i] = 0.5 + 0.5 * std::cos(0.11 * i);
  }
  // Both halves hold each output's largest values, so their scales agree
  // with the whole's as they would over ranks.
  for (int k = 0; k < K; ++k) {
    for (int32_t r : {0, kRows - 1}) {
      grad[r * K + k] = -1.5;
      hess[r * K + k] = 1.5;
    }
  }
  const QuantizeDraw draw{9, 4, 2, 0};
  QuantizedGH whole;
  QuantizeGradients(grad, hess, K, 16, draw, &whole);
  const size_t half = static_cast<size_t>(kRows / 2) * K;
  const std::vector<double> grad_a(grad.begin(), grad.begin() + half), hess_a(hess.begin(), hess.begin() + half);
  const std::vector<double> grad_b(grad.begin() + half, grad.end()), hess_b(hess.begin() + half, hess.end());
  QuantizedGH a, b;
  QuantizeGradients(grad_a, hess_a, K, 16, draw, &a);
  QuantizeGradients(grad_b, hess_b, K, 16, QuantizeDraw{9, 4, 2, kRows / 2}, &b);
  a.grad.insert(a.grad.end(), b.grad.begin(), b.grad.end());
  a.hess.insert(a.hess.end(), b.hess.begin(), b.hess.end());
  EXPECT_EQ(a.grad, whole.grad);
  EXPECT_EQ(a.hess, whole.hess);
  for (const QuantizeDraw& other : {QuantizeDraw{9, 4, 3, 0}, QuantizeDraw{10, 4, 2, 0}, QuantizeDraw{9, 5, 2, 0}}) {
    QuantizedGH redrawn;
    QuantizeGradients(grad, hess, K, 16, other, &redrawn);
    EXPECT_NE(redrawn.grad, whole.grad);
  }
}

}  // namespace
}  // namespace quorvel
