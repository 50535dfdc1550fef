#pragma once

#include <cstdint>
#include <vector>

#include "quorvel/config/config.h"
#include "quorvel/data/token_plan.h"

namespace quorvel {

// Groups features into tokens: correlated numerical features together, the
// categorical ones in a token of their own, frequently missing ones in a
// missing token, then one token with every feature and seeded random subsets.
class TokenPlanner {
 public:
  // Rows the correlation clustering reads: Build looks at no bins past these.
  static constexpr int32_t kClusterRows = 100000;

  // `bins` are the feature-major bin columns (bins[f][r]); `is_categorical`
  // and `missing_rates` (share of rows in bin 0) hold one entry per feature.
  static TokenPlan Build(const std::vector<std::vector<uint8_t>>& bins, int32_t num_data,
                         int32_t num_features, const Config& config,
                         const std::vector<bool>& is_categorical,
                         const std::vector<double>& missing_rates);

  // Group id in [0, num_groups) for each numerical column: average-linkage
  // clustering on the distance 1 - |correlation| over the first 100000 rows.
  static std::vector<int32_t> ClusterByCorrelation(
      const std::vector<const uint8_t*>& columns, int32_t num_data, int32_t num_groups);

  // d(i, j) = 1 - |r(i, j)| over rows [0, num_rows), row-major n x n.
  static std::vector<double> CorrelationDistances(const std::vector<const uint8_t*>& columns,
                                                  int32_t num_rows);
};

}  // namespace quorvel
