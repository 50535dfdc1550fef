#pragma once

#include <cstddef>
#include <cstring>
#include <type_traits>
#include <vector>

namespace quorvel {

// Bitwise equality: tells 0.0f from -0.0f and matches equal NaNs, so equal
// inputs give equal results of any computation.
inline bool SameBits(const void* a, const void* b, size_t bytes) { return bytes == 0 || std::memcmp(a, b, bytes) == 0; }

template <class T>
bool SameBits(const std::vector<T>& a, const std::vector<T>& b) {
  static_assert(std::is_trivially_copyable<T>::value, "compares object bytes");
  return a.size() == b.size() && SameBits(a.data(), b.data(), a.size() * sizeof(T));
}

template <class T>
bool SameBits(const std::vector<std::vector<T>>& a, const std::vector<std::vector<T>>& b) {
  if (a.size() != b.size()) return false;
  for (size_t e = 0; e < a.size(); ++e) {
    if (!SameBits(a[e], b[e])) return false;
  }
  return true;
}

}  // namespace quorvel
