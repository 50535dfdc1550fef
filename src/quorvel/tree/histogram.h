#pragma once

// Internal to the tree learner: a leaf's histograms, built from its rows.
// Not part of the public interface. Histograms, rows and gathered gradients
// are laid out as TreeLearner (tree_learner.h) describes. Every entry adds its
// rows in row order, so a histogram does not depend on the path that built it.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "quorvel/tree/bin_blocks.h"
#include "quorvel/tree/split.h"

namespace quorvel {
namespace tree_internal {

// A single-output histogram over all candidate features.
struct SingleHist {
  std::vector<HistEntry> entries;

  SingleHist() = default;
  SingleHist(size_t num_entries, int /*K*/) : entries(num_entries) {}
  void Resize(size_t num_entries, int /*K*/) { entries.resize(num_entries); }
  bool Empty() const { return entries.empty(); }
};

// A K-output histogram: K gradient and K Hessian sums and one count per entry
// (entry e, output k at e * K + k).
struct MultiHist {
  std::vector<double> grad;    // K sums per entry
  std::vector<double> hess;    // K sums per entry
  std::vector<int64_t> count;  // one per entry

  MultiHist() = default;
  MultiHist(size_t num_entries, int K)
      : grad(num_entries * K), hess(num_entries * K), count(num_entries) {}
  void Resize(size_t num_entries, int K) {
    grad.resize(num_entries * K);
    hess.resize(num_entries * K);
    count.resize(num_entries);
  }
  bool Empty() const { return count.empty(); }
};

// Overwrites `hist` with the single-output histograms of `features` over the rows.
void BuildHistogram(const BinLayout& layout, const std::vector<int32_t>& features,
                    const std::vector<int32_t>& offsets, const int32_t* rows, int32_t num_rows,
                    const double* row_grad, const double* row_hess, HistEntry* hist);

// Overwrites the three arrays with the K-output histograms of `features` over
// the rows; row i's sums are row_grad[i * K + k] and row_hess[i * K + k].
void BuildHistogramMO(const BinLayout& layout, const std::vector<int32_t>& features,
                      const std::vector<int32_t>& offsets, int K, const int32_t* rows,
                      int32_t num_rows, const double* row_grad, const double* row_hess,
                      double* hist_grad, double* hist_hess, int64_t* hist_count);

// Which features of a leaf's list this rank searches. Alone, or across two
// ranks (which swap whole histograms), every rank searches all of them;
// across more, each rank sums and searches only its own run of positions,
// the runs cut in rank order with near-equal histogram entries, and the
// ranks' best candidates are then compared in rank order: the same choice,
// ties included, as one rank searching every position in order.
struct FeatureShare {
  size_t first = 0;          // this rank's positions are [first, last)
  size_t last = 0;
  std::vector<size_t> cuts;  // every rank's first position, then the end; empty when not shared
};
FeatureShare ShareFeatures(const std::vector<int32_t>& offsets);

// Training across ranks, each entry of this rank's positions summed over
// them in rank order (all positions unless shared), and the `shared_entries`
// entries after the features' on every rank; alone, nothing happens.
void ReduceHistogram(HistEntry* hist, const std::vector<int32_t>& offsets, const FeatureShare& share,
                     size_t shared_entries);
void ReduceHistogramMO(double* hist_grad, double* hist_hess, int64_t* hist_count,
                       const std::vector<int32_t>& offsets, int K, const FeatureShare& share);
// Replaces each of `best[0 .. n)` by the best of all ranks' (KeepBetter in
// rank order) when the features are shared.
void BestOverRanks(SplitCandidate* best, size_t n, const FeatureShare& share);

// larger -= smaller, entry by entry, over one feature's `num_entries` entries.
inline void SubtractHistogram(const HistEntry* smaller, int32_t num_entries, HistEntry* larger) {
  for (int32_t b = 0; b < num_entries; ++b) {
    larger[b].sum_grad -= smaller[b].sum_grad;
    larger[b].sum_hess -= smaller[b].sum_hess;
    larger[b].count -= smaller[b].count;
  }
}

// The K-output form of SubtractHistogram: every output's sums and the counts.
inline void SubtractHistogramMO(const double* smaller_grad, const double* smaller_hess,
                                const int64_t* smaller_count, int32_t num_entries, int K,
                                double* larger_grad, double* larger_hess, int64_t* larger_count) {
  const size_t num_sums = static_cast<size_t>(num_entries) * K;
  for (size_t j = 0; j < num_sums; ++j) {
    larger_grad[j] -= smaller_grad[j];
    larger_hess[j] -= smaller_hess[j];
  }
  for (int32_t b = 0; b < num_entries; ++b) larger_count[b] -= smaller_count[b];
}

}  // namespace tree_internal
}  // namespace quorvel
