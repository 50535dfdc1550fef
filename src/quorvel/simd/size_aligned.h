#pragma once

#include <cstddef>
#include <new>

namespace quorvel {

// Allocator aligning each buffer to `Align` bytes.
template <class T, size_t Align>
struct AlignedAllocator {
  using value_type = T;
  template <class U>
  struct rebind {
    using other = AlignedAllocator<U, Align>;
  };
  static constexpr std::align_val_t kAlign{Align};
  AlignedAllocator() = default;
  template <class U>
  AlignedAllocator(const AlignedAllocator<U, Align>&) {}
  T* allocate(size_t n) { return static_cast<T*>(::operator new(n * sizeof(T), kAlign)); }
  void deallocate(T* p, size_t) { ::operator delete(p, kAlign); }
  template <class U>
  bool operator==(const AlignedAllocator<U, Align>&) const { return true; }
  template <class U>
  bool operator!=(const AlignedAllocator<U, Align>&) const { return false; }
};

// Each buffer aligned to the element's size. Wide vector types (32 bytes and
// up) are only 16-byte aligned on the plain x86-64 target, and a template
// argument drops an aligned attribute, yet AVX builds move them with aligned
// instructions: buffers of them need this.
template <class T>
using SizeAligned =
    AlignedAllocator<T, (sizeof(T) > alignof(std::max_align_t) ? sizeof(T) : alignof(std::max_align_t))>;

// Each buffer aligned to a cache line: threads that write their own parts of
// one buffer, parts a multiple of 64 bytes long, then never write to the same
// line.
template <class T>
using CacheLineAligned = AlignedAllocator<T, 64>;

}  // namespace quorvel
