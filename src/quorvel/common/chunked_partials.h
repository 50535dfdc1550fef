#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

#include "quorvel/common/chunked_sum.h"

namespace quorvel {

// Per-element sums over n samples in ChunkedSum's fixed order: every chunk
// accumulates its own partials from 0.0 in sample order, and the partials are
// added into totals in chunk order. totals holds the starting offsets (usually
// 0). add_sample(i, partials) adds sample i's terms straight into the chunk's
// partials, so one pass serves many sums.
template <class AddSample>
void ChunkedAccumulate(int64_t n, std::vector<double>& totals, AddSample&& add_sample) {
  std::vector<double> partials(totals.size());
  for (int c = 0; c < kNumSumChunks; ++c) {
    std::fill(partials.begin(), partials.end(), 0.0);
    const int64_t hi = ChunkBegin(c + 1, n);
    for (int64_t i = ChunkBegin(c, n); i < hi; ++i) add_sample(i, partials.data());
    for (size_t e = 0; e < totals.size(); ++e) totals[e] += partials[e];
  }
}

}  // namespace quorvel
