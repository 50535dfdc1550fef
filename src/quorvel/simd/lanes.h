#pragma once

#include <cstdint>
#include <cstring>

namespace quorvel {

// Runs one formula on four independent sums at once where four are left and
// on single ones for the rest. Each lane does exactly the scalar arithmetic
// (same operations, order and rounding, no fused multiply-adds), so a result
// does not depend on which kind of lane computed it.
//   body(first, lane): handle elements first .. first + decltype(lane)::kWidth - 1.
template <class Body>
void ForEachLanes(int32_t n, Body&& body);

// One element: plain float and double.
struct SingleLane {
  static constexpr int32_t kWidth = 1;
  using F = float;
  using D = double;
  static F Splat(float x) { return x; }
  static D SplatD(double x) { return x; }
  static F Load(const float* p) { return *p; }
  static D LoadD(const double* p) { return *p; }
  static F LoadStrided(const float* p, int64_t) { return *p; }
  static void Store(float* p, F x) { *p = x; }
  static void StoreD(double* p, D x) { *p = x; }
  static void StoreStrided(float* p, int64_t, F x) { *p = x; }
  static void StoreStridedD(double* p, int64_t, D x) { *p = x; }
  static D Widen(F x) { return static_cast<double>(x); }
  static F Narrow(D x) { return static_cast<float>(x); }
};

// Four consecutive elements in vector registers.
struct QuadLane {
  static constexpr int32_t kWidth = 4;
  using F = float __attribute__((vector_size(16)));
  // Aligned to its size, which the plain x86-64 target would cap at 16 bytes:
  // AVX2 builds move it with aligned instructions.
  using D = double __attribute__((vector_size(32), aligned(32)));
  static F Splat(float x) { return F{x, x, x, x}; }
  static D SplatD(double x) { return D{x, x, x, x}; }
  static F Load(const float* p) {
    F x;
    std::memcpy(&x, p, sizeof(x));
    return x;
  }
  static D LoadD(const double* p) {
    D x;
    std::memcpy(&x, p, sizeof(x));
    return x;
  }
  static F LoadStrided(const float* p, int64_t stride) {
    if (stride == 1) return Load(p);
    return F{p[0], p[stride], p[2 * stride], p[3 * stride]};
  }
  static void Store(float* p, F x) { std::memcpy(p, &x, sizeof(x)); }
  static void StoreD(double* p, D x) { std::memcpy(p, &x, sizeof(x)); }
  static void StoreStrided(float* p, int64_t stride, F x) {
    if (stride == 1) return Store(p, x);
    for (int32_t q = 0; q < 4; ++q) p[q * stride] = x[q];
  }
  static void StoreStridedD(double* p, int64_t stride, D x) {
    if (stride == 1) return StoreD(p, x);
    for (int32_t q = 0; q < 4; ++q) p[q * stride] = x[q];
  }
  static D Widen(F x) { return __builtin_convertvector(x, D); }
  static F Narrow(D x) { return __builtin_convertvector(x, F); }
};

template <class Body>
void ForEachLanes(int32_t n, Body&& body) {
  const int32_t quads = n / QuadLane::kWidth;
  for (int32_t q = 0; q < quads; ++q) body(q * QuadLane::kWidth, QuadLane{});
  for (int32_t first = quads * QuadLane::kWidth; first < n; ++first) body(first, SingleLane{});
}

}  // namespace quorvel
