#pragma once

#include <cstdint>
#include <string>

namespace quorvel {

// Largest accepted category code: every integer up to 2^24 is exact in a
// float, and a code c makes its mapper's lookup table c + 1 entries long.
constexpr int32_t kMaxCategoryCode = (1 << 24) - 1;

// Checks column `feature` of a row-major matrix declared categorical: every
// non-NaN value must be an integer in [0, kMaxCategoryCode]. Returns an empty
// string when it is, otherwise a message naming the column and the first
// offending value.
std::string CategoryCodeProblem(const float* X, int32_t num_data, int32_t num_features,
                                int32_t feature);

}  // namespace quorvel
