#pragma once

// Internal to the tree learner: histogram buffers and the working memory a
// learner keeps from one Grow call to the next. Not part of the public
// interface.

#include <cstddef>
#include <cstdint>
#include <vector>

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

// A K-output histogram: K gradient and K Hessian sums and one count per entry.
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

// Working memory of one Grow call that the learner keeps for its next call:
// fresh multi-megabyte row lists, gradient copies and histograms on every
// tree would fault in new pages each time. Histograms are rebuilt from rows
// before they are read, so stale contents never matter.
struct GrowBuffers {
  std::vector<int32_t> rows;
  std::vector<int32_t> partition_scratch;
  std::vector<double> row_grad;
  std::vector<double> row_hess;
  std::vector<SingleHist> single_hists;
  std::vector<MultiHist> multi_hists;

  std::vector<SingleHist>& FreeHists(const SingleHist*) { return single_hists; }
  std::vector<MultiHist>& FreeHists(const MultiHist*) { return multi_hists; }
};

}  // namespace tree_internal
}  // namespace quorvel
