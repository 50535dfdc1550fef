/*
 * Builds, subtracts and sums across ranks a leaf's histograms over int8 quantized gradients.
 * NarrowestSumBytes picks the sum width from the row count and levels. A build accumulates in that
 * width in thread-local scratch, then widens each entry into the int64 QuantHist and zeroes the
 * scratch for the next call. The all-reduce packs into that width, folds with FoldSums and
 * unpacks. A single output uses four-lane vector bins through AccumulateHistogram. Several outputs
 * split the features among parallel tasks, each writing only its own features' sections.
 */
#include "quorvel/tree/quantized_histogram.h"

#include <algorithm>
#include <limits>

#include "quorvel/common/collective.h"
#include "quorvel/common/parallel.h"
#include "quorvel/simd/size_aligned.h"
#include "quorvel/tree/bin_accumulate.h"

namespace quorvel {
namespace tree_internal {

namespace {

// One bin while a single-output histogram is built: gradient, Hessian and
// count side by side in one small vector. A quarter of the double bin's
// bytes at 16 bits, so more of a leaf's bins stay in the first-level cache.
typedef int16_t Sums16 __attribute__((vector_size(8)));
// These wider lanes are used when num_rows * levels does not fit in 16 bits. The fourth lane is
// padding and stays 0.
typedef int32_t Sums32 __attribute__((vector_size(16)));
typedef int64_t Sums64 __attribute__((vector_size(32)));

template <typename Sums, typename Lane>
void BuildSingle(const BinLayout& layout, const std::vector<int32_t>& features,
                 const std::vector<int32_t>& offsets, const int32_t* rows, int32_t num_rows,
                 const int8_t* row_grad, const int8_t* row_hess, QuantHist* hist) {
  // offsets.back() is taken as the entry count over all features.
  const size_t num_entries = static_cast<size_t>(offsets.back());
  // Reused by every call on this thread and left all zeros by the copy-out.
  thread_local std::vector<Sums, SizeAligned<Sums>> sums;
  // The scratch only grows, and entries beyond this call's count stay zero from earlier copy-outs.
  if (sums.size() < num_entries) sums.resize(num_entries, Sums{});
  AccumulateHistogram(layout, features, offsets, rows, num_rows, sums.data(), [&](int32_t i) {
    // Lanes hold the gradient, the Hessian, a count of 1 and padding.
    return Sums{static_cast<Lane>(row_grad[i]), static_cast<Lane>(row_hess[i]), 1, 0};
  });
  // Resetting each scratch entry here is what lets the next call on this thread accumulate from
  // zero.
  for (size_t e = 0; e < num_entries; ++e) {
    hist->grad[e] = sums[e][0];
    hist->hess[e] = sums[e][1];
    hist->count[e] = sums[e][2];
    sums[e] = Sums{};
  }
}

// K outputs: each entry's 2K + 1 sums (gradients, Hessians, count) side by
// side in integers of type T.
template <typename T>
void BuildMulti(const BinLayout& layout, const std::vector<int32_t>& features,
                const std::vector<int32_t>& offsets, int K, const int32_t* rows, int32_t num_rows,
                const int8_t* row_grad, const int8_t* row_hess, QuantHist* hist) {
  // With K = 3 an entry has 7 slots: g0..g2, h0..h2, count.
  const size_t stride = 2 * static_cast<size_t>(K) + 1;
  const size_t num_entries = static_cast<size_t>(offsets.back());
  thread_local std::vector<T> sums;
  if (sums.size() < num_entries * stride) sums.resize(num_entries * stride, T{0});
  const size_t num_features = features.size();
  const int64_t num_tasks = HistogramTasks(static_cast<int64_t>(num_features),
                                           static_cast<int64_t>(num_rows) * K, num_features);
  T* all_sums = sums.data();
  ParallelFor(num_tasks, [&](int64_t task, int32_t) {
    // Features are split evenly. With 10 features and 4 tasks the boundaries are 0, 2, 5, 7, 10,
    // so no two tasks touch the same section.
    const size_t first = static_cast<size_t>(task * static_cast<int64_t>(num_features) / num_tasks);
    const size_t last = static_cast<size_t>((task + 1) * static_cast<int64_t>(num_features) / num_tasks);
    // bins[p] is the bin column of own[p], so p also indexes offsets from first.
    const std::vector<int32_t> own(features.begin() + first, features.begin() + last);
    ForEachBinBlock(layout, own, rows, num_rows,
                    [&](const uint8_t* const* bins, const auto& index_of, int32_t start, int32_t count) {
      for (size_t p = 0; p < own.size(); ++p) {
        T* section = all_sums + static_cast<size_t>(offsets[first + p]) * stride;
        for (int32_t i = 0; i < count; ++i) {
          T* entry = section + bins[p][index_of(i)] * stride;
          // Row values are read at start + i, the gathered row order.
          const int8_t* grad = row_grad + static_cast<size_t>(start + i) * K;
          const int8_t* hess = row_hess + static_cast<size_t>(start + i) * K;
          for (int k = 0; k < K; ++k) {
            entry[k] += grad[k];
            entry[K + k] += hess[k];
          }
          entry[2 * K] += 1;
        }
      }
    });
  });
  // Widens into int64 and zeroes the scratch, as in BuildSingle.
  for (size_t e = 0; e < num_entries; ++e) {
    T* entry = all_sums + e * stride;
    for (int k = 0; k < K; ++k) {
      hist->grad[e * K + k] = entry[k];
      hist->hess[e * K + k] = entry[K + k];
    }
    hist->count[e] = entry[2 * K];
    std::fill(entry, entry + stride, T{0});
  }
}

template <typename T>
void FoldSums(void* acc, const void* partial, size_t bytes) {
  T* out = static_cast<T*>(acc);
  const T* in = static_cast<const T*>(partial);
  // The byte count is divided by sizeof(T), and each sum is cast back to T after the integer
  // promotion.
  for (size_t i = 0; i < bytes / sizeof(T); ++i) out[i] = static_cast<T>(out[i] + in[i]);
}

template <typename T>
void AllReduceAs(Collective* collective, QuantHist* hist, size_t num_entries, int K) {
  const size_t stride = 2 * static_cast<size_t>(K) + 1;
  // T was chosen to hold total_rows * levels, which bounds every sum and count of an entry.
  std::vector<T> packed(num_entries * stride);
  for (size_t e = 0; e < num_entries; ++e) {
    T* entry = packed.data() + e * stride;
    for (int k = 0; k < K; ++k) {
      entry[k] = static_cast<T>(hist->grad[e * K + k]);
      entry[K + k] = static_cast<T>(hist->hess[e * K + k]);
    }
    entry[2 * K] = static_cast<T>(hist->count[e]);
  }
  collective->AllReduce(packed.data(), packed.size() * sizeof(T), &FoldSums<T>, sizeof(T));
  for (size_t e = 0; e < num_entries; ++e) {
    const T* entry = packed.data() + e * stride;
    for (int k = 0; k < K; ++k) {
      hist->grad[e * K + k] = entry[k];
      hist->hess[e * K + k] = entry[K + k];
    }
    hist->count[e] = entry[2 * K];
  }
}

}  // namespace

// With 200 rows and 127 levels, 25400 fits in int16, giving 2 bytes; 300 rows (38100) gives 4.
// levels is raised to at least 1 so the count, at most num_rows, also fits.
int NarrowestSumBytes(int64_t num_rows, int32_t levels) {
  const int64_t largest = num_rows * std::max<int64_t>(levels, 1);
  if (largest <= std::numeric_limits<int16_t>::max()) return 2;
  if (largest <= std::numeric_limits<int32_t>::max()) return 4;
  return 8;
}

void BuildQuantizedHistogram(const BinLayout& layout, const std::vector<int32_t>& features,
                             const std::vector<int32_t>& offsets, int K, int32_t levels,
                             const int32_t* rows, int32_t num_rows, const int8_t* row_grad,
                             const int8_t* row_hess, QuantHist* hist) {
  // Only this rank's rows are summed here, so the local row count is enough.
  const int bytes = NarrowestSumBytes(num_rows, levels);
  if (K == 1) {
    if (bytes == 2) return BuildSingle<Sums16, int16_t>(layout, features, offsets, rows, num_rows, row_grad, row_hess, hist);
    if (bytes == 4) return BuildSingle<Sums32, int32_t>(layout, features, offsets, rows, num_rows, row_grad, row_hess, hist);
    return BuildSingle<Sums64, int64_t>(layout, features, offsets, rows, num_rows, row_grad, row_hess, hist);
  }
  if (bytes == 2) return BuildMulti<int16_t>(layout, features, offsets, K, rows, num_rows, row_grad, row_hess, hist);
  if (bytes == 4) return BuildMulti<int32_t>(layout, features, offsets, K, rows, num_rows, row_grad, row_hess, hist);
  BuildMulti<int64_t>(layout, features, offsets, K, rows, num_rows, row_grad, row_hess, hist);
}

void SubtractQuantizedHistogram(const QuantHist& smaller, size_t first, size_t num_entries, int K,
                                QuantHist* larger) {
  const size_t K_ = static_cast<size_t>(K);
  // Integer sums make the subtraction exact, so the result matches a histogram built directly from
  // the rows.
  for (size_t j = first * K_; j < (first + num_entries) * K_; ++j) {
    larger->grad[j] -= smaller.grad[j];
    larger->hess[j] -= smaller.hess[j];
  }
  for (size_t e = first; e < first + num_entries; ++e) larger->count[e] -= smaller.count[e];
}

void AllReduceQuantizedHistogram(QuantHist* hist, size_t num_entries, int K, int64_t total_rows,
                                 int32_t levels) {
  Collective* collective = CurrentCollective();
  // With no collective or a single rank the histogram is left as is.
  if (collective == nullptr || collective->WorldSize() == 1) return;
  // The width uses total_rows because the reduced sums span all ranks' rows.
  const int bytes = NarrowestSumBytes(total_rows, levels);
  if (bytes == 2) return AllReduceAs<int16_t>(collective, hist, num_entries, K);
  if (bytes == 4) return AllReduceAs<int32_t>(collective, hist, num_entries, K);
  AllReduceAs<int64_t>(collective, hist, num_entries, K);
}

}  // namespace tree_internal
}  // namespace quorvel
