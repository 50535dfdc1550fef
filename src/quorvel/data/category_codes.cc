/*
 * Scans one column of a row-major float matrix and returns, as a ready message, the first non-NaN
 * value that is not a whole number in [0, kMaxCategoryCode]; an empty string means every value
 * passed.
 */
#include "quorvel/data/category_codes.h"

#include <cmath>
#include <cstddef>
#include <cstdio>

namespace quorvel {

std::string CategoryCodeProblem(const float* X, int32_t num_data, int32_t num_features,
                                int32_t feature) {
  const size_t stride = static_cast<size_t>(num_features);
  for (int32_t r = 0; r < num_data; ++r) {
    const float x = X[static_cast<size_t>(r) * stride + static_cast<size_t>(feature)];
    if (std::isnan(x)) continue;
    // Negatives, fractions and infinities fail this test, while -0.0 passes as 0.
    if (x >= 0.0f && x <= static_cast<float>(kMaxCategoryCode) && std::floor(x) == x) continue;
    char value[32];
    std::snprintf(value, sizeof value, "%.9g", static_cast<double>(x));
    return "categorical feature " + std::to_string(feature) + " has the value " + value +
           " in row " + std::to_string(r) + ": category codes must be integers in [0, " +
           std::to_string(kMaxCategoryCode) + "] (NaN for missing)";
  }
  return std::string();
}

}  // namespace quorvel
