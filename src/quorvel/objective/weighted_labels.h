#pragma once

#include <cstdint>

#include "quorvel/common/collective.h"
#include "quorvel/data/dataset.h"

namespace quorvel {

// The dataset's row weights, or nullptr when every row weighs 1.
inline const float* WeightsOrNull(const Dataset& data) {
  return data.Weights().empty() ? nullptr : data.Weights().data();
}

struct WeightedLabelSums {
  double weight = 0.0;          // sum of w_i
  double weighted_label = 0.0;  // sum of w_i * y_i
};

// Both sums in row order and double precision, then over all ranks; w_i = 1
// without weights.
inline WeightedLabelSums SumWeightedLabels(const float* labels, const float* weights, int32_t n) {
  WeightedLabelSums sums;
  for (int32_t i = 0; i < n; ++i) {
    const double w = weights != nullptr ? static_cast<double>(weights[i]) : 1.0;
    sums.weight += w;
    sums.weighted_label += w * static_cast<double>(labels[i]);
  }
  double both[2] = {sums.weight, sums.weighted_label};
  AllReduceSum(both, 2);
  return WeightedLabelSums{both[0], both[1]};
}

}  // namespace quorvel
