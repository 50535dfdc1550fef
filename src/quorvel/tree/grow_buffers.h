#pragma once

// Internal to the tree learner: the working memory a learner keeps from one
// Grow call to the next. Not part of the public interface.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "quorvel/tree/histogram.h"
#include "quorvel/tree/quantized_histogram.h"

namespace quorvel {
namespace tree_internal {

// Working memory of one Grow call that the learner keeps for its next call:
// fresh multi-megabyte row lists, gradient copies and histograms on every
// tree would fault in new pages each time. Histograms are rebuilt from rows
// before they are read, so stale contents never matter.
struct GrowBuffers {
  std::vector<int32_t> rows;
  std::vector<int32_t> partition_scratch;
  std::vector<double> row_grad;
  std::vector<double> row_hess;
  std::vector<int8_t> row_quantized_grad;
  std::vector<int8_t> row_quantized_hess;
  std::vector<SingleHist> single_hists;
  std::vector<MultiHist> multi_hists;
  std::vector<QuantHist> quantized_hists;

  std::vector<SingleHist>& FreeHists(const SingleHist*) { return single_hists; }
  std::vector<MultiHist>& FreeHists(const MultiHist*) { return multi_hists; }
  std::vector<QuantHist>& FreeHists(const QuantHist*) { return quantized_hists; }
  std::vector<double>& RowGrad(const double*) { return row_grad; }
  std::vector<double>& RowHess(const double*) { return row_hess; }
  std::vector<int8_t>& RowGrad(const int8_t*) { return row_quantized_grad; }
  std::vector<int8_t>& RowHess(const int8_t*) { return row_quantized_hess; }
};

}  // namespace tree_internal
}  // namespace quorvel
