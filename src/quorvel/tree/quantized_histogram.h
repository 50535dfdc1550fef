#pragma once

// Internal to the tree learner: a leaf's histograms over integer gradients
// (QuantizedGH). Not part of the public interface. Laid out as TreeLearner
// (tree_learner.h) describes; integer sums are exact, so their order never
// matters.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "quorvel/tree/bin_blocks.h"

namespace quorvel {
namespace tree_internal {

// K integer gradient sums, K integer Hessian sums and one count per entry
// (entry e, output k at e * K + k).
struct QuantHist {
  std::vector<int64_t> grad;
  std::vector<int64_t> hess;
  std::vector<int64_t> count;

  QuantHist() = default;
  QuantHist(size_t num_entries, int K) { Resize(num_entries, K); }
  void Resize(size_t num_entries, int K) {
    grad.resize(num_entries * K);
    hess.resize(num_entries * K);
    count.resize(num_entries);
  }
  bool Empty() const { return count.empty(); }
};

// Bytes of one integer sum while a histogram over `num_rows` rows is
// accumulated or reduced: the narrowest of 2, 4 and 8 that holds
// num_rows * levels, the largest sum one entry can reach.
int NarrowestSumBytes(int64_t num_rows, int32_t levels);

// Overwrites `hist`'s entries of `features` with the sums over the rows;
// row i's integers are row_grad[i * K + k] and row_hess[i * K + k].
void BuildQuantizedHistogram(const BinLayout& layout, const std::vector<int32_t>& features,
                             const std::vector<int32_t>& offsets, int K, int32_t levels,
                             const int32_t* rows, int32_t num_rows, const int8_t* row_grad,
                             const int8_t* row_hess, QuantHist* hist);

// larger -= smaller over entries first .. first + num_entries - 1.
void SubtractQuantizedHistogram(const QuantHist& smaller, size_t first, size_t num_entries, int K,
                                QuantHist* larger);

// Sums the first `num_entries` entries over the ranks, sent in the narrowest
// sums for `total_rows`, the leaf's rows on all ranks. Alone, nothing happens.
void AllReduceQuantizedHistogram(QuantHist* hist, size_t num_entries, int K, int64_t total_rows,
                                 int32_t levels);

}  // namespace tree_internal
}  // namespace quorvel
