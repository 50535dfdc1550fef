/*
 * Selects an order statistic of local values, or, when a collective is active, of all ranks'
 * values gathered together.
 */
#include "quorvel/objective/quantile.h"

#include <algorithm>

#include "quorvel/common/collective.h"

namespace quorvel {

double QuantileOf(std::vector<double> values, double alpha) {
  const int64_t m = static_cast<int64_t>(values.size());
  if (m == 0) return 0.0;
  const double last = static_cast<double>(m - 1);
  double pos = alpha * last;
  // Written so a NaN position falls to 0.
  pos = pos > 0.0 ? pos : 0.0;
  pos = std::min(pos, last);
  const int64_t k = static_cast<int64_t>(pos);
  // nth_element reorders only the by-value copy. Values {4, 1, 3, 2} with alpha 0.5 give pos 1.5,
  // k 1 and the result 2.
  std::nth_element(values.begin(), values.begin() + k, values.end());
  return values[k];
}

double QuantileOf(const float* values, int64_t count, double alpha) {
  return QuantileOf(std::vector<double>(values, values + count), alpha);
}

double QuantileOverRanks(std::vector<double> values, double alpha) {
  if (CurrentCollective() == nullptr) return QuantileOf(std::move(values), alpha);
  // Every rank selects from the concatenation of all ranks' values.
  return QuantileOf(AllGatherConcat(values), alpha);
}

double QuantileOverRanks(const float* values, int64_t count, double alpha) {
  return QuantileOverRanks(std::vector<double>(values, values + count), alpha);
}

}  // namespace quorvel
