#pragma once

#include <algorithm>
#include <cstdint>
#include <type_traits>
#include <vector>

#include "quorvel/common/chunked_sum.h"
#include "quorvel/common/collective.h"
#include "quorvel/common/parallel.h"

namespace quorvel {

// Per-element sums over n samples in ChunkedSum's fixed order: every chunk
// accumulates its own partials from 0.0 in sample order, and the partials are
// added into totals in chunk order. totals holds the starting offsets (usually
// 0). add_sample(i, partials) adds sample i's terms straight into the chunk's
// partials, so one pass serves many sums.
//
// add_sample(i, partials, worker) opts in to threads, as ChunkedSum's term
// does: chunks run in parallel, each into its own partials, and are added
// into totals in chunk order afterwards. It must write nothing shared but
// its worker's scratch.
template <class AddSample>
void ChunkedAccumulate(int64_t n, std::vector<double>& totals, AddSample&& add_sample) {
  const size_t size = totals.size();
  if constexpr (std::is_invocable_v<AddSample&, int64_t, double*, int32_t>) {
    if (CurrentNumThreads() > 1) {
      std::vector<double> partials(size * kNumSumChunks, 0.0);
      ParallelFor(kNumSumChunks, [&](int64_t c, int32_t worker) {
        double* chunk_partials = partials.data() + static_cast<size_t>(c) * size;
        const int64_t hi = ChunkBegin(static_cast<int>(c) + 1, n);
        for (int64_t i = ChunkBegin(static_cast<int>(c), n); i < hi; ++i) add_sample(i, chunk_partials, worker);
      });
      for (int c = 0; c < kNumSumChunks; ++c)
        for (size_t e = 0; e < size; ++e) totals[e] += partials[static_cast<size_t>(c) * size + e];
      return;
    }
  }
  std::vector<double> partials(size);
  for (int c = 0; c < kNumSumChunks; ++c) {
    std::fill(partials.begin(), partials.end(), 0.0);
    const int64_t hi = ChunkBegin(c + 1, n);
    for (int64_t i = ChunkBegin(c, n); i < hi; ++i) {
      if constexpr (std::is_invocable_v<AddSample&, int64_t, double*, int32_t>) {
        add_sample(i, partials.data(), 0);
      } else {
        add_sample(i, partials.data());
      }
    }
    for (size_t e = 0; e < size; ++e) totals[e] += partials[e];
  }
}

// ChunkedAccumulate over the samples of every rank: each rank's sums from
// 0.0, added in rank order, then into totals. Alone, exactly ChunkedAccumulate.
template <class AddSample>
void ChunkedAccumulateOverRanks(int64_t n, std::vector<double>& totals, AddSample&& add_sample) {
  if (CurrentCollective() == nullptr) {
    ChunkedAccumulate(n, totals, add_sample);
    return;
  }
  std::vector<double> sums(totals.size(), 0.0);
  ChunkedAccumulate(n, sums, add_sample);
  AllReduceSum(sums.data(), sums.size());
  for (size_t e = 0; e < totals.size(); ++e) totals[e] += sums[e];
}

}  // namespace quorvel
