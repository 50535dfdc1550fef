#pragma once

// Internal to the tree learner: a leaf's rows and their gathered gradients.
// Not part of the public interface.

#include <algorithm>
#include <cstdint>
#include <vector>

#include "quorvel/common/parallel.h"
#include "quorvel/tree/grow_buffers.h"

namespace quorvel {
namespace tree_internal {

// Rows ahead whose scattered data is prefetched in the row-by-row passes.
constexpr int32_t kPrefetchDistance = 32;

// The bagged rows, ascending. Each leaf owns one contiguous range kept in row
// order; a split partitions the range stably in place: range = [left | right].
class RowPartition {
 public:
  RowPartition(int32_t num_data, const std::vector<bool>& row_mask, GrowBuffers* buffers)
      : all_rows_(row_mask.empty()), rows_(buffers->rows), scratch_(buffers->partition_scratch) {
    rows_.clear();
    if (all_rows_) {
      rows_.resize(num_data);
      for (int32_t r = 0; r < num_data; ++r) rows_[r] = r;
    } else {
      for (int32_t r = 0; r < num_data; ++r) {
        if (row_mask[r]) rows_.push_back(r);
      }
    }
  }

  int32_t NumRows() const { return static_cast<int32_t>(rows_.size()); }
  // True when every row is taken, so row i is rows[i] = i.
  bool AllRows() const { return all_rows_; }
  const int32_t* Rows(int32_t begin) const { return rows_.data() + begin; }

  // leaf_of[row] = leaf for the `count` rows from position `begin`.
  void WriteLeaf(int32_t begin, int32_t count, int16_t leaf, int16_t* leaf_of) const {
    const int32_t* rows = rows_.data() + begin;
    for (int32_t i = 0; i < count; ++i) leaf_of[rows[i]] = leaf;
  }

  // Stable partition of [begin, end): row r goes left when
  // goes_left[column[r]] is nonzero. Returns the left count.
  int32_t Partition(int32_t begin, int32_t end, const uint8_t* column, const uint8_t* goes_left) {
    const int64_t count = end - begin;
    const int64_t threads = CurrentNumThreads();
    if (threads < 2 || count < 2 * kMinParallelRows) return PartitionRange(begin, end, column, goes_left);
    // Ranges in parallel, each split stably on its own (rights into the
    // scratch at the range's own offset); then every range's lefts and
    // rights are moved to their places, after the lefts of the ranges
    // before it: the same order as one pass, with integers only.
    const int64_t num_ranges = std::min<int64_t>(threads * 2, count / kMinParallelRows);
    if (scratch_.size() < static_cast<size_t>(count)) scratch_.resize(count);
    std::vector<int32_t> lefts(num_ranges);
    auto range_begin = [&](int64_t r) { return begin + static_cast<int32_t>(r * count / num_ranges); };
    ParallelFor(num_ranges, [&](int64_t r, int32_t) {
      const int32_t lo = range_begin(r);
      lefts[r] = SplitRange(lo, range_begin(r + 1), column, goes_left, scratch_.data() + (lo - begin));
    });
    std::vector<int32_t> left_at(num_ranges + 1, begin);
    for (int64_t r = 0; r < num_ranges; ++r) left_at[r + 1] = left_at[r] + lefts[r];
    const int32_t num_left = left_at[num_ranges] - begin;
    // Lefts move only towards begin: range r's land before range r+1's
    // start, but may overlap range r-1's source, so they move in order.
    for (int64_t r = 1; r < num_ranges; ++r) {
      std::copy_n(rows_.data() + range_begin(r), lefts[r], rows_.data() + left_at[r]);
    }
    ParallelFor(num_ranges, [&](int64_t r, int32_t) {
      const int32_t lo = range_begin(r);
      const int32_t num_right = range_begin(r + 1) - lo - lefts[r];
      std::copy_n(scratch_.data() + (lo - begin), num_right,
                  rows_.data() + begin + num_left + (lo - begin) - (left_at[r] - begin));
    });
    return num_left;
  }

 private:
  // Rows a range of the parallel partition has at least.
  static constexpr int64_t kMinParallelRows = 32768;

  int32_t PartitionRange(int32_t begin, int32_t end, const uint8_t* column, const uint8_t* goes_left) {
    if (scratch_.size() < static_cast<size_t>(end - begin)) scratch_.resize(end - begin);
    const int32_t num_left = SplitRange(begin, end, column, goes_left, scratch_.data());
    std::copy_n(scratch_.data(), end - begin - num_left, rows_.data() + begin + num_left);
    return num_left;
  }

  // Moves the left rows of [begin, end) to its front in order and writes its
  // right rows in order to right_rows; returns the left count.
  int32_t SplitRange(int32_t begin, int32_t end, const uint8_t* column, const uint8_t* goes_left,
                     int32_t* right_rows) {
    int32_t num_left = 0;
    int32_t num_right = 0;
    // Branch-free: the side of a row is data, not control flow, since random
    // splits would mispredict half the time. Writing the left slot is safe:
    // begin + num_left <= i.
    for (int32_t i = begin; i < end; ++i) {
      // A sparse leaf's bins are scattered over the column.
      if (i + kPrefetchDistance < end) __builtin_prefetch(column + rows_[i + kPrefetchDistance]);
      const int32_t row = rows_[i];
      const int32_t left = goes_left[column[row]] != 0 ? 1 : 0;
      rows_[begin + num_left] = row;
      right_rows[num_right] = row;
      num_left += left;
      num_right += 1 - left;
    }
    return num_left;
  }

  bool all_rows_;
  std::vector<int32_t>& rows_;
  std::vector<int32_t>& scratch_;
};

// Gradients and Hessians (K per row, exact or integer) of one leaf gathered
// in row order, so the histogram passes read them contiguously.
template <typename T>
class GatheredValues {
 public:
  GatheredValues(const std::vector<T>& grad, const std::vector<T>& hess, int K, GrowBuffers* buffers)
      : grad_(grad), hess_(hess), K_(K), row_grad_(buffers->RowGrad(static_cast<const T*>(nullptr))),
        row_hess_(buffers->RowHess(static_cast<const T*>(nullptr))) {}

  void Gather(const int32_t* rows, int32_t count) {
    const size_t needed = static_cast<size_t>(count) * K_;
    if (row_grad_.size() < needed) {
      row_grad_.resize(needed);
      row_hess_.resize(needed);
    }
    // Copies only: the rows split into ranges in parallel.
    ParallelForRange(count, kMinParallelRows, [&](int64_t begin, int64_t end, int32_t) {
      GatherRange(rows, static_cast<int32_t>(begin), static_cast<int32_t>(end));
    });
    grad_ptr_ = row_grad_.data();
    hess_ptr_ = row_hess_.data();
  }
  // The rows are 0 .. n-1: the caller's arrays are already in row order.
  void UseAllRows() {
    grad_ptr_ = grad_.data();
    hess_ptr_ = hess_.data();
  }

  const T* Grad() const { return grad_ptr_; }
  const T* Hess() const { return hess_ptr_; }

 private:
  // Rows a range of the parallel gather has at least.
  static constexpr int64_t kMinParallelRows = 32768;

  void GatherRange(const int32_t* rows, int32_t begin, int32_t end) {
    for (int32_t i = begin; i < end; ++i) {
      if (i + kPrefetchDistance < end) {
        const size_t ahead = static_cast<size_t>(rows[i + kPrefetchDistance]) * K_;
        __builtin_prefetch(grad_.data() + ahead);
        __builtin_prefetch(hess_.data() + ahead);
      }
      const size_t src = static_cast<size_t>(rows[i]) * K_;
      const size_t dst = static_cast<size_t>(i) * K_;
      for (int k = 0; k < K_; ++k) {
        row_grad_[dst + k] = grad_[src + k];
        row_hess_[dst + k] = hess_[src + k];
      }
    }
  }

  const std::vector<T>& grad_;
  const std::vector<T>& hess_;
  int K_;
  std::vector<T>& row_grad_;
  std::vector<T>& row_hess_;
  const T* grad_ptr_ = nullptr;
  const T* hess_ptr_ = nullptr;
};

using GatheredGH = GatheredValues<double>;

}  // namespace tree_internal
}  // namespace quorvel
