#pragma once

#include <cstdint>
#include <type_traits>

#include "quorvel/common/parallel.h"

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
//
// A term written term(i, worker) opts in to threads: the chunks then run in
// parallel (worker indexes per-worker scratch, see ParallelFor) and only the
// final chunk-order additions stay serial, so the bits are the same. A term
// written term(i) runs on the calling thread.
template <class Term>
double ChunkedSum(int64_t n, Term&& term) {
  double partials[kNumSumChunks];
  auto chunk = [&](int64_t c, int32_t worker) {
    const int64_t hi = ChunkBegin(static_cast<int>(c) + 1, n);
    double partial = 0.0;
    for (int64_t i = ChunkBegin(static_cast<int>(c), n); i < hi; ++i) {
      if constexpr (std::is_invocable_v<Term&, int64_t, int32_t>) {
        partial += term(i, worker);
      } else {
        partial += term(i);
      }
    }
    partials[c] = partial;
  };
  if constexpr (std::is_invocable_v<Term&, int64_t, int32_t>) {
    ParallelFor(kNumSumChunks, chunk);
  } else {
    for (int c = 0; c < kNumSumChunks; ++c) chunk(c, 0);
  }
  double total = 0.0;
  for (int c = 0; c < kNumSumChunks; ++c) total += partials[c];
  return total;
}

// ChunkedSum where add(i, partial) adds index i's terms to its chunk's
// partial itself (several terms of one index may follow one another), for
// sums whose every term is cheap: a lone partial would wait on each addition
// before the next. Four chunks run side by side, each partial still adding
// its own indices in order, so the bits are ChunkedSum's. Indices are
// visited out of order; groups of chunks run in parallel, on the worker
// given as add's third argument. Each group runs as run(body), body() doing
// its work: a caller may build it for another instruction set that way.
struct RunAsIs {
  template <class Body>
  void operator()(Body&& body) const {
    body();
  }
};

template <class AddTerms, class Run = RunAsIs>
double ChunkedSumInterleaved(int64_t n, AddTerms&& add, Run&& run = Run()) {
  constexpr int kWays = 4;
  double partials[kNumSumChunks];
  ParallelFor(kNumSumChunks / kWays, [&](int64_t group, int32_t worker) { run([&] {
    const int first = static_cast<int>(group) * kWays;
    int64_t begin[kWays];
    int64_t length[kWays];
    double partial[kWays] = {};
    int64_t common = n;
    for (int w = 0; w < kWays; ++w) {
      begin[w] = ChunkBegin(first + w, n);
      length[w] = ChunkBegin(first + w + 1, n) - begin[w];
      common = length[w] < common ? length[w] : common;
    }
    for (int64_t t = 0; t < common; ++t) {
      for (int w = 0; w < kWays; ++w) add(begin[w] + t, partial[w], worker);
    }
    for (int w = 0; w < kWays; ++w) {
      for (int64_t t = common; t < length[w]; ++t) add(begin[w] + t, partial[w], worker);
      partials[first + w] = partial[w];
    }
  }); });
  double total = 0.0;
  for (int c = 0; c < kNumSumChunks; ++c) total += partials[c];
  return total;
}

}  // namespace quorvel
