#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "quorvel/simd/exp_float.h"

namespace quorvel {
namespace {

uint32_t Bits(float x) {
  uint32_t b;
  std::memcpy(&b, &x, sizeof(b));
  return b;
}

float FromBits(uint32_t b) {
  float x;
  std::memcpy(&x, &b, sizeof(x));
  return x;
}

// Arguments where a table method goes wrong first: the range ends and their
// neighbours, zeros, denormals, infinities, NaN, the masked-score size, and
// the only two floats whose result depends on forming x*32/ln2 - k in one rounding.
std::vector<float> EdgeArguments() {
  const float inf = std::numeric_limits<float>::infinity();
  std::vector<float> x = {0.0f,  -0.0f, 1.0f,    -1.0f,   inf,      -inf,           std::nanf(""),
                          1e-45f, -1e-45f, 1e-38f, -1e-30f, -1e30f,  88.0f,          -88.0f,
                          88.72f, -103.9f, -104.0f, 0x1.62e42ep6f, -0x1.9fe368p6f, 1e30f, -150.0f,
                          0x1.04845ep+5f, -0x1.f8cbb2p+5f};
  for (const float edge : {0x1.62e42ep6f, -0x1.9fe368p6f, -0x1.9d1d9ep6f}) {
    x.push_back(std::nextafter(edge, inf));
    x.push_back(std::nextafter(edge, -inf));
  }
  return x;
}

// The vector lanes give ExpFloat's bits on every argument kind, including
// an array length that leaves a tail.
TEST(ExpFloatTest, ArrayHasTheBitsOfTheScalar) {
  std::vector<float> x = EdgeArguments();
  std::mt19937 rng(7);
  for (int32_t e = 0; e < 1 << 20; ++e) x.push_back(FromBits(static_cast<uint32_t>(rng())));
  for (float v = -110.0f; v < 90.0f; v += 0.0137f) x.push_back(v);
  x.push_back(1.5f);  // length not a multiple of eight
  for (const int32_t max_vector_bits : {0, 256, 512}) {
    std::vector<float> lanes = x;
    ExpFloatArray(lanes.data(), static_cast<int64_t>(lanes.size()), max_vector_bits);
    int64_t mismatches = 0;
    for (size_t e = 0; e < x.size(); ++e) {
      const float expected = ExpFloat(x[e]);
      const bool same = Bits(lanes[e]) == Bits(expected) || (std::isnan(lanes[e]) && std::isnan(expected));
      if (!same && ++mismatches <= 5) ADD_FAILURE() << "x " << x[e] << ": " << lanes[e] << " vs " << expected;
    }
    EXPECT_EQ(mismatches, 0) << "lanes up to " << max_vector_bits << " bits";
  }
}

TEST(ExpFloatTest, AgreesWithTheExponential) {
  EXPECT_EQ(ExpFloat(0.0f), 1.0f);
  EXPECT_EQ(ExpFloat(-0.0f), 1.0f);
  EXPECT_EQ(ExpFloat(-std::numeric_limits<float>::infinity()), 0.0f);
  EXPECT_EQ(ExpFloat(std::numeric_limits<float>::infinity()), std::numeric_limits<float>::infinity());
  EXPECT_EQ(ExpFloat(89.0f), std::numeric_limits<float>::infinity());
  EXPECT_EQ(ExpFloat(-1e30f), 0.0f);
  EXPECT_TRUE(std::isnan(ExpFloat(std::nanf(""))));
  EXPECT_GT(ExpFloat(-103.0f), 0.0f);  // a denormal result, not flushed
  // Within one unit in the last place of the correctly rounded value.
  std::mt19937 rng(3);
  std::uniform_real_distribution<float> arg(-103.0f, 88.0f);
  for (int32_t e = 0; e < 100000; ++e) {
    const float x = arg(rng);
    const double exact = std::exp(static_cast<double>(x));
    const float got = ExpFloat(x);
    const double ulp = std::nextafter(static_cast<float>(exact), std::numeric_limits<float>::infinity()) -
                       static_cast<float>(exact);
    ASSERT_LE(std::fabs(got - exact), ulp) << "x " << x;
  }
}

}  // namespace
}  // namespace quorvel
