#pragma once

// Internal to the tree learner: a leaf's K gradient and K Hessian sums, as
// the multi-output and quantized learners keep them (OutputSums, or the
// integer sums of quantized gradients). Not part of the public interface.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "quorvel/common/collective.h"

namespace quorvel {
namespace tree_internal {

// The K sums of `count` rows' values (row i, output k at i * K + k), in row order.
template <typename Sums, typename Value>
Sums SumOutputs(const Value* grad, const Value* hess, int32_t count, int K) {
  using Sum = typename decltype(Sums::grad)::value_type;
  Sums sums{std::vector<Sum>(K, Sum{0}), std::vector<Sum>(K, Sum{0})};
  for (int32_t i = 0; i < count; ++i) {
    for (int k = 0; k < K; ++k) {
      sums.grad[k] += grad[static_cast<size_t>(i) * K + k];
      sums.hess[k] += hess[static_cast<size_t>(i) * K + k];
    }
  }
  return sums;
}

template <typename Sums>
void ReduceOutputs(Sums* sums) {
  AllReduceSum(sums->grad.data(), sums->grad.size());
  AllReduceSum(sums->hess.data(), sums->hess.size());
}

// parent - child, output by output.
template <typename Sums>
Sums MinusOutputs(const Sums& parent, const Sums& child) {
  Sums rest{parent.grad, parent.hess};
  for (size_t k = 0; k < rest.grad.size(); ++k) {
    rest.grad[k] -= child.grad[k];
    rest.hess[k] -= child.hess[k];
  }
  return rest;
}

}  // namespace tree_internal
}  // namespace quorvel
