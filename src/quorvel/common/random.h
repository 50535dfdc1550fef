#pragma once

#include <cstdint>

namespace quorvel {

// SplitMix64 finalizer: turns a seed-derived word into a well-mixed state word.
inline uint64_t SplitMix64(uint64_t z) {
  z ^= z >> 30;
  z *= 0xBF58476D1CE4E5B9ULL;
  z ^= z >> 27;
  z *= 0x94D049BB133111EBULL;
  z ^= z >> 31;
  return z;
}

// The golden-ratio increment that every seeding formula adds.
constexpr uint64_t kGolden64 = 0x9E3779B97F4A7C15ULL;

// xorshift128+ with shifts 23, 18, 5. Every random choice of the library
// uses a fresh one; each caller derives (s0, s1) by its own formula.
class Xorshift128Plus {
 public:
  Xorshift128Plus(uint64_t s0, uint64_t s1) : s0_(s0), s1_(s1) {}

  uint64_t Next() {
    uint64_t t = s0_;
    const uint64_t u = s1_;
    s0_ = u;
    t ^= t << 23;
    s1_ = t ^ u ^ (t >> 18) ^ (u >> 5);
    return s1_ + u;
  }

  // Uniform in [0, 1) from the top 53 bits.
  double NextDouble() { return static_cast<double>(Next() >> 11) * 0x1.0p-53; }

  uint64_t s0() const { return s0_; }
  uint64_t s1() const { return s1_; }

 private:
  uint64_t s0_;
  uint64_t s1_;
};

}  // namespace quorvel
