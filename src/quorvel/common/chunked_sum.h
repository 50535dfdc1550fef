#pragma once

#include <cstdint>

namespace quorvel {

// Number of fixed chunks of every deterministic reduction.
constexpr int kNumSumChunks = 64;

// First index of chunk c of n terms: floor(c * n / 64) in 64-bit integers.
// Chunk c covers [ChunkBegin(c, n), ChunkBegin(c + 1, n)); chunks may be empty.
inline int64_t ChunkBegin(int c, int64_t n) {
  return static_cast<int64_t>(c) * n / kNumSumChunks;
}

// Sum of term(0) ... term(n - 1) in a fixed order that depends only on n:
// each chunk is accumulated in double from 0.0 in index order, then the 64
// partials are added to 0.0 in chunk order. Metrics and refits use it so a
// result never depends on how the work is scheduled.
template <class Term>
double ChunkedSum(int64_t n, Term&& term) {
  double total = 0.0;
  for (int c = 0; c < kNumSumChunks; ++c) {
    const int64_t hi = ChunkBegin(c + 1, n);
    double partial = 0.0;
    for (int64_t i = ChunkBegin(c, n); i < hi; ++i) partial += term(i);
    total += partial;
  }
  return total;
}

}  // namespace quorvel
