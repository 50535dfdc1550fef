#pragma once

#include <cstdlib>
#include <cstring>
#include <utility>

// Targets of functions written for those lanes: only such functions are
// built for them, so the rest of the library runs on any x86-64 machine.
#define QUORVEL_TARGET_AVX2 __attribute__((target("avx2,fma")))
#define QUORVEL_TARGET_AVX512 __attribute__((target("avx512f,avx2,fma")))

namespace quorvel {

// False when the environment sets QUORVEL_SIMD=off (read once): every kernel
// then runs its plain path, as on a machine without vector lanes or FMA, so
// the plain paths can be tested on any machine.
inline bool SimdEnabled() {
  static const bool enabled = [] {
    const char* value = std::getenv("QUORVEL_SIMD");
    return value == nullptr || std::strcmp(value, "off") != 0;
  }();
  return enabled;
}

// What vector lanes this machine runs. Kernels that use them give the same
// bits as their plain forms, so these choose speed only.
inline bool CpuHasAvx2() {
#if defined(__x86_64__)
  static const bool has = [] {
    __builtin_cpu_init();  // may run from a static constructor before libgcc's
    return SimdEnabled() && __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
  }();
  return has;
#else
  return false;
#endif
}

inline bool CpuHasAvx512() {
#if defined(__x86_64__)
  static const bool has = CpuHasAvx2() && __builtin_cpu_supports("avx512f");
  return has;
#else
  return false;
#endif
}

namespace simd_internal {

template <class Fn>
QUORVEL_TARGET_AVX2 __attribute__((flatten)) decltype(auto) RunAvx2(Fn& fn) {
  return fn();
}

}  // namespace simd_internal

// Runs fn() built for AVX2 and FMA where the machine has them, else its plain
// build. Everything fn calls that the compiler sees inlines into the AVX2
// build (flatten), so wide vector types use the wide registers and std::fma
// is one instruction in place of a library call. The bits are the same: no
// fast-math, no contraction, and std::fma is exact either way. Branches once
// per call: put it around a loop, not inside one.
template <class Fn>
decltype(auto) DispatchAvx2(Fn&& fn) {
  if (CpuHasAvx2()) return simd_internal::RunAvx2(fn);
  return fn();
}

// Runs fn() built for AVX2 and FMA and returns true where the machine has
// them; returns false without running it elsewhere. For kernels whose wide
// form has no plain build (the caller then runs its plain form).
template <class Fn>
bool RunOnAvx2(Fn&& fn) {
  if (!CpuHasAvx2()) return false;
  simd_internal::RunAvx2(fn);
  return true;
}

}  // namespace quorvel
