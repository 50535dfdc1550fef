#pragma once

// Internal to the tree learner: the split search over a leaf's features.
// Not part of the public interface.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "quorvel/common/parallel.h"
#include "quorvel/tree/split.h"

namespace quorvel {
namespace tree_internal {

// Histogram entries (times outputs) below which a leaf's features are swept
// on the calling thread: a smaller sweep takes about as long as a hand-off.
constexpr int64_t kMinParallelSweepEntries = 4096;

// Best candidates of one or two leaves over the features at positions
// 0 .. num_features-1. sweep(p, candidates) fills candidates[0] (and
// candidates[1] for a second leaf) for position p, touching no other
// position's data. Positions run in parallel when the sweep is large, but
// the candidates are compared afterwards in position order, so the chosen
// split (ties included) is the one-thread choice.
template <class Sweep>
void SearchFeatures(size_t num_features, int64_t num_entries, SplitCandidate* best, size_t num_leaves,
                    Sweep&& sweep) {
  const bool split = CurrentNumThreads() > 1 && num_entries >= kMinParallelSweepEntries;
  if (!split) {
    SplitCandidate candidates[2];
    for (size_t p = 0; p < num_features; ++p) {
      candidates[0] = candidates[1] = SplitCandidate{};
      sweep(p, candidates);
      for (size_t l = 0; l < num_leaves; ++l) KeepBetter(candidates[l], &best[l]);
    }
    return;
  }
  std::vector<SplitCandidate> found(num_features * 2);
  ParallelFor(static_cast<int64_t>(num_features),
              [&](int64_t p, int32_t) { sweep(static_cast<size_t>(p), found.data() + 2 * p); });
  for (size_t p = 0; p < num_features; ++p)
    for (size_t l = 0; l < num_leaves; ++l) KeepBetter(found[2 * p + l], &best[l]);
}

}  // namespace tree_internal
}  // namespace quorvel
