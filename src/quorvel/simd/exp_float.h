#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>

namespace quorvel {

// Single-precision exponential with the same bits on every machine: the
// table method of the C library's expf (32 entries, a cubic in double), with
// the fused steps of its FMA build, so these are exactly the bits that expf
// gives where the library picks that build. Written out here because the
// library picks its build by the machine's FMA support, and the two builds
// disagree on a few arguments; and so the attention softmax can run the same
// steps in vector lanes.
namespace exp_float {

inline constexpr uint64_t kTable[32] = {
    0x3ff0000000000000, 0x3fefd9b0d3158574, 0x3fefb5586cf9890f, 0x3fef9301d0125b51,
    0x3fef72b83c7d517b, 0x3fef54873168b9aa, 0x3fef387a6e756238, 0x3fef1e9df51fdee1,
    0x3fef06fe0a31b715, 0x3feef1a7373aa9cb, 0x3feedea64c123422, 0x3feece086061892d,
    0x3feebfdad5362a27, 0x3feeb42b569d4f82, 0x3feeab07dd485429, 0x3feea47eb03a5585,
    0x3feea09e667f3bcd, 0x3fee9f75e8ec5f74, 0x3feea11473eb0187, 0x3feea589994cce13,
    0x3feeace5422aa0db, 0x3feeb737b0cdc5e5, 0x3feec49182a3f090, 0x3feed503b23e255d,
    0x3feee89f995ad3ad, 0x3feeff76f2fb5e47, 0x3fef199bdd85529c, 0x3fef3720dcef9069,
    0x3fef5818dcfba487, 0x3fef7c97337b9b5f, 0x3fefa4afa2a490da, 0x3fefd0765b6e4540};  // 2^(i/32) - (i << 47)
inline constexpr double kInvLn2N = 0x1.71547652b82fep+0 * 32;
inline constexpr double kShift = 0x1.8p+52;  // adding it rounds to an integer in the low bits
inline constexpr double kC0 = 0x1.c6af84b912394p-5 / 32 / 32 / 32;
inline constexpr double kC1 = 0x1.ebfce50fac4f3p-3 / 32 / 32;
inline constexpr double kC2 = 0x1.62e42ff0c52d6p-1 / 32;
inline constexpr float kOverflow = 0x1.62e42ep6f;    // above: +inf
inline constexpr float kUnderflow = -0x1.9fe368p6f;  // below: +0

}  // namespace exp_float

inline float ExpFloat(float x) {
  using namespace exp_float;
  if (!(x <= kOverflow && x >= kUnderflow)) {
    if (x != x) return x + x;
    return x > 0.0f ? INFINITY : 0.0f;
  }
  const double xd = x;
  // x*32/ln2 = k + r, r in [-1/2, 1/2]; k's low bits land in kd's mantissa.
  double kd = std::fma(kInvLn2N, xd, kShift);
  uint64_t ki;
  std::memcpy(&ki, &kd, sizeof(ki));
  kd -= kShift;
  const double r = std::fma(kInvLn2N, xd, -kd);
  const uint64_t t = kTable[ki % 32] + (ki << 47);
  double s;
  std::memcpy(&s, &t, sizeof(s));
  const double r2 = r * r;
  const double y = std::fma(std::fma(kC0, r, kC1), r2, std::fma(kC2, r, 1.0));
  return static_cast<float>(y * s);
}

// ExpFloat of n floats in place, eight at a time in the widest vector lanes
// the machine has, up to max_vector_bits; the bits are those of ExpFloat
// whichever lanes run.
void ExpFloatArray(float* x, int64_t n, int32_t max_vector_bits = 512);

}  // namespace quorvel
