#pragma once

#include <cstddef>
#include <new>

namespace quorvel {

// Allocator aligning each buffer to the element's size. Wide vector types
// (32 bytes and up) are only 16-byte aligned on the plain x86-64 target, and
// a template argument drops an aligned attribute, yet AVX builds move them
// with aligned instructions: buffers of them need this.
template <class T>
struct SizeAligned {
  using value_type = T;
  static constexpr std::align_val_t kAlign{sizeof(T) > alignof(std::max_align_t) ? sizeof(T) : alignof(std::max_align_t)};
  SizeAligned() = default;
  template <class U>
  SizeAligned(const SizeAligned<U>&) {}
  T* allocate(size_t n) { return static_cast<T*>(::operator new(n * sizeof(T), kAlign)); }
  void deallocate(T* p, size_t) { ::operator delete(p, kAlign); }
  template <class U>
  bool operator==(const SizeAligned<U>&) const { return true; }
  template <class U>
  bool operator!=(const SizeAligned<U>&) const { return false; }
};

}  // namespace quorvel
