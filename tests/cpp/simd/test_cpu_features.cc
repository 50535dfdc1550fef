#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "quorvel/common/same_bits.h"
#include "quorvel/simd/cpu_features.h"

namespace quorvel {
namespace {

bool SwitchedOff() {
  const char* value = std::getenv("QUORVEL_SIMD");
  return value != nullptr && std::strcmp(value, "off") == 0;
}

// make test runs the suite once as is and once with QUORVEL_SIMD=off.
TEST(CpuFeatures, SwitchDecidesWhetherVectorPathsRun) {
  if (SwitchedOff()) {
    EXPECT_FALSE(SimdEnabled());
    EXPECT_FALSE(CpuHasAvx2());
    EXPECT_FALSE(CpuHasAvx512());
    return;
  }
  EXPECT_TRUE(SimdEnabled());
#if defined(__x86_64__)
  EXPECT_EQ(CpuHasAvx2(), __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma"));
#endif
}

// Fused chains and wide double vectors, as in the dispatched kernels: the
// AVX2 build and the plain build give the same bits.
std::vector<double> FusedChains(const std::vector<double>& x) {
  typedef double Quad __attribute__((vector_size(32), aligned(32)));
  std::vector<double> out(x.size());
  double acc = 0.0;
  Quad lanes = {0.0, 0.0, 0.0, 0.0};
  for (size_t i = 0; i + 4 <= x.size(); i += 4) {
    acc = std::fma(x[i], x[i + 1], acc);
    lanes += Quad{x[i], x[i + 1], x[i + 2], x[i + 3]} * Quad{x[i + 3], x[i + 2], x[i + 1], x[i]};
    out[i] = acc * x[i + 2] + x[i + 3];
    for (int q = 0; q < 4; ++q) out[i + 1] += lanes[q];
    out[i + 2] = static_cast<double>(std::fmaf(static_cast<float>(x[i]), static_cast<float>(acc), 1.0f));
  }
  return out;
}

TEST(CpuFeatures, DispatchedBuildKeepsTheBits) {
  std::mt19937_64 rng(5);
  std::uniform_real_distribution<double> uniform(-3.0, 3.0);
  std::vector<double> x(4096);
  for (double& v : x) v = uniform(rng);
  const std::vector<double> plain = FusedChains(x);
  const std::vector<double> dispatched = DispatchAvx2([&] { return FusedChains(x); });
  EXPECT_TRUE(SameBits(dispatched, plain));
}

}  // namespace
}  // namespace quorvel
