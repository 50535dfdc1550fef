#pragma once

#include <cstdint>
#include <vector>

namespace quorvel {

// The k-th smallest value with k = trunc(clamp(alpha * (m - 1), 0, m - 1)),
// found by linear-time selection without interpolation: alpha 0.5 on an even
// count gives the lower middle value. 0 when there are no values; a NaN
// alpha selects the smallest.
double QuantileOf(std::vector<double> values, double alpha);

// Same, on a copy of count floats widened to double.
double QuantileOf(const float* values, int64_t count, double alpha);

// QuantileOf of every rank's values together: exact, as the selected value
// does not depend on the order the values come in.
double QuantileOverRanks(std::vector<double> values, double alpha);
double QuantileOverRanks(const float* values, int64_t count, double alpha);

}  // namespace quorvel
