#pragma once

// Internal to the tree learner: the build loop of the histogram builders
// whose bins are small vectors of sums (exact or integer). Not part of the
// public interface.

#include <algorithm>
#include <cstdint>
#include <vector>

#include "quorvel/common/parallel.h"
#include "quorvel/simd/cpu_features.h"
#include "quorvel/simd/size_aligned.h"
#include "quorvel/tree/bin_blocks.h"

namespace quorvel {
namespace tree_internal {

// Adds `count` rows into the sections of kGroup features at once, so each
// row's addend is loaded once per group and the group's updates overlap;
// every bin still adds its rows in row order. Row i's bin of member j is
// bins[j][index_of(i)]; `Sums` is a vector type whose lanes are the sums.
template <int kGroup, typename Sums, typename IndexOf>
void AccumulateGroup(const uint8_t* const* bins, const IndexOf& index_of, int32_t count,
                     const Sums* rows, Sums* const* sections) {
  const uint8_t* bin[kGroup];
  Sums* section[kGroup];
  for (int j = 0; j < kGroup; ++j) {
    bin[j] = bins[j];
    section[j] = sections[j];
  }
  for (int32_t i = 0; i < count; ++i) {
    const int32_t at = index_of(i);
    const Sums row = rows[i];
#pragma GCC unroll 4
    for (int j = 0; j < kGroup; ++j) section[j][bin[j][at]] += row;
  }
}

// Tasks a histogram is split into: one, or for a large leaf one a thread, at
// most one per feature group. Every task reads the leaf's rows and gradients
// once more: two tasks a thread cost a 2-thread tier-0 fit half again as much
// CPU time as one task a thread, and ran slower than one thread. row_sums
// counts a row's addends (rows times outputs).
inline int64_t HistogramTasks(int64_t num_groups, int64_t row_sums, size_t num_features) {
  constexpr int64_t kMinParallelCells = int64_t{1} << 16;
  const int64_t threads = CurrentNumThreads();
  const bool split = threads > 1 && row_sums * static_cast<int64_t>(num_features) >= kMinParallelCells;
  return split ? std::min(num_groups, threads) : std::min<int64_t>(num_groups, 1);
}

// Adds the leaf's rows into `all_sums`, feature position p's bins from
// offsets[p]; row i (of `rows`) adds addend(i). Feature groups run in
// parallel when the leaf is large: a task owns its features' bins outright
// and adds every row in row order, so each bin's sum is the one-thread sum.
template <typename Sums, typename Addend>
void AccumulateHistogram(const BinLayout& layout, const std::vector<int32_t>& features,
                         const std::vector<int32_t>& offsets, const int32_t* rows, int32_t num_rows,
                         Sums* all_sums, const Addend& addend) {
  // Four features' bins (32 KiB of double sums) fit the first-level cache.
  constexpr size_t kGroup = 4;
  const size_t num_features = features.size();
  const int64_t num_groups = static_cast<int64_t>((num_features + kGroup - 1) / kGroup);
  const int64_t num_tasks = HistogramTasks(num_groups, num_rows, num_features);
  ParallelFor(num_tasks, [&](int64_t task, int32_t) {
    const size_t first = std::min(num_features, static_cast<size_t>(task * num_groups / num_tasks) * kGroup);
    const size_t last = std::min(num_features, static_cast<size_t>((task + 1) * num_groups / num_tasks) * kGroup);
    const std::vector<int32_t> own(features.begin() + first, features.begin() + last);
    const size_t count_features = own.size();
    thread_local std::vector<Sums, SizeAligned<Sums>> row_sums(kColumnRowBlock);
    // Each task runs its AVX2+FMA build where the machine has it (same bits).
    DispatchAvx2([&] {
    ForEachBinBlock(layout, own, rows, num_rows,
                    [&](const uint8_t* const* bins, const auto& index_of, int32_t start,
                        int32_t count) {
      // Each row's addend is built once for all feature groups.
      for (int32_t i = 0; i < count; ++i) row_sums[i] = addend(start + i);
      Sums* sections[kGroup];
      size_t p = 0;
      for (; p + kGroup <= count_features; p += kGroup) {
        for (size_t j = 0; j < kGroup; ++j) sections[j] = all_sums + offsets[first + p + j];
        AccumulateGroup<kGroup>(bins + p, index_of, count, row_sums.data(), sections);
      }
      for (; p < count_features; ++p) {
        sections[0] = all_sums + offsets[first + p];
        AccumulateGroup<1>(bins + p, index_of, count, row_sums.data(), sections);
      }
    });
    });
  });
}

}  // namespace tree_internal
}  // namespace quorvel
