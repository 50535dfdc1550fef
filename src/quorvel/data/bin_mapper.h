#pragma once

#include <cstdint>
#include <vector>

namespace quorvel {

enum class FeatureType : int32_t {
  Numerical = 0,    // ordered values binned by quantile upper bounds
  Categorical = 1,  // integer category codes binned by a lookup table
};

// One feature's mapping from raw float values to 8-bit bins. Bin 0 is
// missing (NaN), and for categorical features also every code without a bin.
struct BinMapper {
  FeatureType type = FeatureType::Numerical;  // selects which table is used
  std::vector<float> upper_bounds;     // numerical: strictly increasing; last = training maximum
  std::vector<int32_t> category_bins;  // categorical: bin of each code, 0 = no bin
  int32_t max_category = 0;            // categorical: largest code that received a bin

  // Fits the table of `feature_type` from `count` values (NaN = missing).
  void Fit(const float* values, int32_t count, int32_t max_bin, FeatureType feature_type);

  // Numerical: u[i-1] < x <= u[i] gives bin i + 1; above u[L-2] gives bin L.
  uint8_t MapValue(float x) const;

  // out[i] = MapValue(values[i]) for i in [0, count).
  void MapArray(const float* values, uint8_t* out, int32_t count) const;

  bool operator==(const BinMapper& other) const;
  bool operator!=(const BinMapper& other) const { return !(*this == other); }
};

}  // namespace quorvel
