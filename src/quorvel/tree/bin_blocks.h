#pragma once

// Internal to the tree learner: a leaf's bins handed to the histogram
// builders block by block. Not part of the public interface.

#include <algorithm>
#include <cstdint>
#include <vector>

#include "quorvel/common/parallel.h"

namespace quorvel {
namespace tree_internal {

// The learner's bins in two layouts. Consecutive rows read the feature-major
// columns front to back. A leaf's scattered rows would cost a cache line per
// row and feature there; in the row-major copy one row's bins of all
// features share one or two lines.
struct BinLayout {
  const std::vector<std::vector<uint8_t>>* columns;  // columns[f][r]
  const uint8_t* row_major;                          // row_major[r * num_features + f]
  size_t num_features;                               // row stride of row_major
};

// The row-major copy of feature-major columns: row r, feature f at
// r * num_features + f.
inline std::vector<uint8_t> RowMajorBins(const std::vector<std::vector<uint8_t>>& columns,
                                         int32_t num_data, int32_t num_features) {
  // Transposed in tiles of rows so both sides stay in cache; the tiles are
  // copies, so ranges of them run in parallel.
  constexpr int32_t kTileRows = 256;
  std::vector<uint8_t> row_major(static_cast<size_t>(num_data) * num_features);
  const int64_t num_tiles = (static_cast<int64_t>(num_data) + kTileRows - 1) / kTileRows;
  ParallelForRange(num_tiles, 64, [&](int64_t first_tile, int64_t end_tile, int32_t) {
    for (int64_t tile = first_tile; tile < end_tile; ++tile) {
      const int32_t start = static_cast<int32_t>(tile * kTileRows);
      const int32_t end = std::min(num_data, start + kTileRows);
      for (int32_t f = 0; f < num_features; ++f) {
        const uint8_t* column = columns[f].data();
        for (int32_t r = start; r < end; ++r) {
          row_major[static_cast<size_t>(r) * num_features + f] = column[r];
        }
      }
    }
  });
  return row_major;
}

// Blocks keep a block's gradients and bins in cache while every feature
// reads them. Transposed blocks are smaller, so their bins stay near the
// first level of cache.
constexpr int32_t kColumnRowBlock = 8192;
constexpr int32_t kTransposedRowBlock = 1024;
// Distance between two features' transposed bins. A power of two would map
// every feature's bins of one row to the same few cache sets.
constexpr size_t kTransposedPitch = kTransposedRowBlock + 64;
// Rows covering at least 1 / kDenseSpan of their span read the columns.
constexpr int64_t kDenseSpan = 8;
// Rows ahead whose row-major bins are prefetched while transposing.
constexpr int32_t kPrefetchRows = 32;

// Calls block(bins, index_of, start, count) for consecutive blocks of a
// leaf's ascending rows: the bin of feature features[p] for row
// rows[start + i] is bins[p][index_of(i)]. Rows dense in their span are read
// from the columns (nearly every line of them is needed anyway); sparser
// rows are transposed from the row-major copy first. Ascending distinct rows
// spanning exactly num_rows values are consecutive (the unbagged root).
template <typename Block>
void ForEachBinBlock(const BinLayout& layout, const std::vector<int32_t>& features,
                     const int32_t* rows, int32_t num_rows, const Block& block) {
  if (num_rows == 0) return;
  const size_t num_features = features.size();
  std::vector<const uint8_t*> bins(num_features);
  const int64_t span = static_cast<int64_t>(rows[num_rows - 1]) - rows[0] + 1;
  if (span == num_rows) {
    for (int32_t start = 0; start < num_rows; start += kColumnRowBlock) {
      const int32_t count = std::min(kColumnRowBlock, num_rows - start);
      for (size_t p = 0; p < num_features; ++p) {
        bins[p] = (*layout.columns)[features[p]].data() + rows[start];
      }
      block(bins.data(), [](int32_t i) { return i; }, start, count);
    }
    return;
  }
  if (static_cast<int64_t>(num_rows) * kDenseSpan >= span) {
    for (size_t p = 0; p < num_features; ++p) bins[p] = (*layout.columns)[features[p]].data();
    for (int32_t start = 0; start < num_rows; start += kColumnRowBlock) {
      const int32_t count = std::min(kColumnRowBlock, num_rows - start);
      const int32_t* block_rows = rows + start;
      block(bins.data(), [block_rows](int32_t i) { return block_rows[i]; }, start, count);
    }
    return;
  }
  std::vector<uint8_t> transposed(num_features * kTransposedPitch);
  for (size_t p = 0; p < num_features; ++p) {
    bins[p] = transposed.data() + p * kTransposedPitch;
  }
  const size_t stride = layout.num_features;
  for (int32_t start = 0; start < num_rows; start += kTransposedRowBlock) {
    const int32_t count = std::min(kTransposedRowBlock, num_rows - start);
    for (int32_t i = 0; i < count; ++i) {
      if (start + i + kPrefetchRows < num_rows) {
        const uint8_t* ahead =
            layout.row_major + static_cast<size_t>(rows[start + i + kPrefetchRows]) * stride;
        __builtin_prefetch(ahead);
        __builtin_prefetch(ahead + stride - 1);
      }
      const uint8_t* row_bins = layout.row_major + static_cast<size_t>(rows[start + i]) * stride;
      for (size_t p = 0; p < num_features; ++p) {
        transposed[p * kTransposedPitch + i] = row_bins[features[p]];
      }
    }
    block(bins.data(), [](int32_t i) { return i; }, start, count);
  }
}

}  // namespace tree_internal
}  // namespace quorvel
