#include "quorvel/tree/histogram.h"

#include <algorithm>

#include "quorvel/common/collective.h"
#include "quorvel/common/parallel.h"
#include "quorvel/simd/cpu_features.h"
#include "quorvel/simd/size_aligned.h"
#include "quorvel/tree/bin_accumulate.h"

namespace quorvel {
namespace tree_internal {

namespace {

// One bin while a histogram is built: gradient, Hessian and row count side by
// side, so a row updates its bin with one vector add. Each lane is still its
// own sum in row order, and a count below 2^53 is exact as a double.
typedef double BinSums __attribute__((vector_size(32)));

// Adds a block's rows of one feature into that feature's three histogram
// sections in row order; row i's bin is bins[index_of(i)].
template <typename IndexOf>
void AccumulateFeatureMO(const uint8_t* bins, const IndexOf& index_of, int32_t num_rows, int K,
                         const double* row_grad, const double* row_hess, double* section_grad,
                         double* section_hess, int64_t* section_count) {
  for (int32_t i = 0; i < num_rows; ++i) {
    const size_t entry = bins[index_of(i)];
    ++section_count[entry];
    double* entry_grad = section_grad + entry * K;
    double* entry_hess = section_hess + entry * K;
    const double* grad = row_grad + static_cast<size_t>(i) * K;
    const double* hess = row_hess + static_cast<size_t>(i) * K;
    for (int k = 0; k < K; ++k) {
      entry_grad[k] += grad[k];
      entry_hess[k] += hess[k];
    }
  }
}

// Two features per pass share the row and gradient loads, as the groups of
// the single-output builder do.
template <typename IndexOf>
void AccumulateFeaturePairMO(const uint8_t* bins_a, const uint8_t* bins_b,
                             const IndexOf& index_of, int32_t num_rows, int K,
                             const double* row_grad, const double* row_hess, double* grad_a,
                             double* hess_a, int64_t* count_a, double* grad_b, double* hess_b,
                             int64_t* count_b) {
  for (int32_t i = 0; i < num_rows; ++i) {
    const auto at = index_of(i);
    const size_t entry_a = bins_a[at];
    const size_t entry_b = bins_b[at];
    ++count_a[entry_a];
    ++count_b[entry_b];
    const double* grad = row_grad + static_cast<size_t>(i) * K;
    const double* hess = row_hess + static_cast<size_t>(i) * K;
    for (int k = 0; k < K; ++k) {
      grad_a[entry_a * K + k] += grad[k];
      hess_a[entry_a * K + k] += hess[k];
      grad_b[entry_b * K + k] += grad[k];
      hess_b[entry_b * K + k] += hess[k];
    }
  }
}

}  // namespace

void BuildHistogram(const BinLayout& layout, const std::vector<int32_t>& features,
                    const std::vector<int32_t>& offsets, const int32_t* rows, int32_t num_rows,
                    const double* row_grad, const double* row_hess, HistEntry* hist) {
  const size_t num_entries = static_cast<size_t>(offsets.back());
  // Reused by every call on this thread: a fresh buffer would cost page faults.
  // Every call leaves it all zeros (the copy-out below clears what it reads),
  // so it needs no clearing pass of its own.
  thread_local std::vector<BinSums, SizeAligned<BinSums>> sums;
  static_assert(kTransposedRowBlock <= kColumnRowBlock, "a block's addends must fit");
  if (sums.size() < num_entries) sums.resize(num_entries, BinSums{0.0, 0.0, 0.0, 0.0});
  AccumulateHistogram(layout, features, offsets, rows, num_rows, sums.data(),
                      [&](int32_t i) { return BinSums{row_grad[i], row_hess[i], 1.0, 0.0}; });
  for (size_t e = 0; e < num_entries; ++e) {
    hist[e] = HistEntry{sums[e][0], sums[e][1], static_cast<int64_t>(sums[e][2])};
    sums[e] = BinSums{0.0, 0.0, 0.0, 0.0};
  }
}

void BuildHistogramMO(const BinLayout& layout, const std::vector<int32_t>& features,
                      const std::vector<int32_t>& offsets, int K, const int32_t* rows,
                      int32_t num_rows, const double* row_grad, const double* row_hess,
                      double* hist_grad, double* hist_hess, int64_t* hist_count) {
  const size_t num_entries = static_cast<size_t>(offsets.back());
  std::fill(hist_grad, hist_grad + num_entries * K, 0.0);
  std::fill(hist_hess, hist_hess + num_entries * K, 0.0);
  std::fill(hist_count, hist_count + num_entries, int64_t{0});
  // Feature pairs in parallel as the single-output builder splits its
  // groups: a task owns its features' entries and adds rows in row order.
  const size_t num_features = features.size();
  const int64_t num_pairs = static_cast<int64_t>((num_features + 1) / 2);
  const int64_t num_tasks = HistogramTasks(num_pairs, static_cast<int64_t>(num_rows) * K, num_features);
  ParallelFor(num_tasks, [&](int64_t task, int32_t) {
    const size_t first = std::min(num_features, static_cast<size_t>(task * num_pairs / num_tasks) * 2);
    const size_t last = std::min(num_features, static_cast<size_t>((task + 1) * num_pairs / num_tasks) * 2);
    const std::vector<int32_t> own(features.begin() + first, features.begin() + last);
    DispatchAvx2([&] {
    ForEachBinBlock(layout, own, rows, num_rows,
                    [&](const uint8_t* const* bins, const auto& index_of, int32_t start,
                        int32_t count) {
      const double* grad = row_grad + static_cast<size_t>(start) * K;
      const double* hess = row_hess + static_cast<size_t>(start) * K;
      size_t p = 0;
      for (; p + 1 < own.size(); p += 2) {
        const size_t offset_a = offsets[first + p];
        const size_t offset_b = offsets[first + p + 1];
        AccumulateFeaturePairMO(bins[p], bins[p + 1], index_of, count, K, grad, hess,
                                hist_grad + offset_a * K, hist_hess + offset_a * K,
                                hist_count + offset_a, hist_grad + offset_b * K,
                                hist_hess + offset_b * K, hist_count + offset_b);
      }
      if (p < own.size()) {
        const size_t offset = offsets[first + p];
        AccumulateFeatureMO(bins[p], index_of, count, K, grad, hess, hist_grad + offset * K,
                            hist_hess + offset * K, hist_count + offset);
      }
    });
    });
  });
}

namespace {

// Ranks from which each searches only its share of the features; two ranks
// swap whole histograms in one crossing and both search everything.
constexpr int32_t kShareFromRanks = 3;

void FoldHistEntries(void* acc, const void* partial, size_t bytes) {
  HistEntry* out = static_cast<HistEntry*>(acc);
  const HistEntry* in = static_cast<const HistEntry*>(partial);
  for (size_t e = 0; e < bytes / sizeof(HistEntry); ++e) {
    out[e].sum_grad += in[e].sum_grad;
    out[e].sum_hess += in[e].sum_hess;
    out[e].count += in[e].count;
  }
}

// Entry index of each rank's first position, then the end.
std::vector<size_t> EntryCuts(const std::vector<int32_t>& offsets, const FeatureShare& share, size_t per_entry) {
  std::vector<size_t> cuts(share.cuts.size());
  for (size_t r = 0; r < cuts.size(); ++r) cuts[r] = static_cast<size_t>(offsets[share.cuts[r]]) * per_entry;
  return cuts;
}

}  // namespace

FeatureShare ShareFeatures(const std::vector<int32_t>& offsets) {
  FeatureShare share;
  share.last = offsets.size() - 1;
  Collective* collective = CurrentCollective();
  if (collective == nullptr || collective->WorldSize() < kShareFromRanks) return share;
  const size_t ranks = static_cast<size_t>(collective->WorldSize());
  const size_t total = static_cast<size_t>(offsets.back());
  share.cuts.assign(ranks + 1, share.last);
  share.cuts[0] = 0;
  // Rank r starts at the first position whose entries begin at or past r/R
  // of them all.
  for (size_t r = 1; r < ranks; ++r) {
    const size_t target = total * r / ranks;
    share.cuts[r] = static_cast<size_t>(
        std::lower_bound(offsets.begin(), offsets.end() - 1, static_cast<int32_t>(target)) - offsets.begin());
  }
  const size_t rank = static_cast<size_t>(collective->Rank());
  share.first = share.cuts[rank];
  share.last = share.cuts[rank + 1];
  return share;
}

void ReduceHistogram(HistEntry* hist, const std::vector<int32_t>& offsets, const FeatureShare& share,
                     size_t shared_entries) {
  Collective* collective = CurrentCollective();
  if (collective == nullptr) return;
  const size_t num_entries = static_cast<size_t>(offsets.back()) + shared_entries;
  if (share.cuts.empty()) {
    collective->AllReduce(hist, num_entries * sizeof(HistEntry), &FoldHistEntries, sizeof(HistEntry));
    return;
  }
  collective->ReduceScatter(hist, num_entries * sizeof(HistEntry), EntryCuts(offsets, share, sizeof(HistEntry)),
                            &FoldHistEntries);
}

void ReduceHistogramMO(double* hist_grad, double* hist_hess, int64_t* hist_count,
                       const std::vector<int32_t>& offsets, int K, const FeatureShare& share) {
  const size_t num_entries = static_cast<size_t>(offsets.back());
  if (share.cuts.empty()) {
    AllReduceSum(hist_grad, num_entries * K);
    AllReduceSum(hist_hess, num_entries * K);
    AllReduceSum(hist_count, num_entries);
    return;
  }
  const std::vector<size_t> sums = EntryCuts(offsets, share, static_cast<size_t>(K));
  ReduceScatterSum(hist_grad, num_entries * K, sums);
  ReduceScatterSum(hist_hess, num_entries * K, sums);
  ReduceScatterSum(hist_count, num_entries, EntryCuts(offsets, share, 1));
}

void BestOverRanks(SplitCandidate* best, size_t n, const FeatureShare& share) {
  if (share.cuts.empty()) return;
  const std::vector<SplitCandidate> all = AllGatherConcat(std::vector<SplitCandidate>(best, best + n));
  for (size_t l = 0; l < n; ++l) {
    best[l] = SplitCandidate{};
    for (size_t at = l; at < all.size(); at += n) KeepBetter(all[at], &best[l]);
  }
}

}  // namespace tree_internal
}  // namespace quorvel
