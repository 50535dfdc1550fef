#pragma once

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
