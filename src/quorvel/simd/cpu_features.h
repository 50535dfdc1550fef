#pragma once

// Targets of functions written for those lanes: only such functions are
// built for them, so the rest of the library runs anywhere.
#define QUORVEL_TARGET_AVX2 __attribute__((target("avx2,fma")))
#define QUORVEL_TARGET_AVX512 __attribute__((target("avx512f,avx2,fma")))

namespace quorvel {

// What vector lanes this machine runs. Kernels that use them give the same
// bits as their plain forms, so these choose speed only.
inline bool CpuHasAvx2() {
#if defined(__x86_64__)
  static const bool has = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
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

}  // namespace quorvel
