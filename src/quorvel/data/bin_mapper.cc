#include "quorvel/data/bin_mapper.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <map>
#include <utility>

namespace quorvel {
namespace {

// Bin 0 is missing, so 8-bit bins leave room for 255 value bins.
constexpr size_t kMaxValueBins = 255;

// Category code of a value: truncation toward zero. NaN and values outside
// the 32-bit range have no code.
bool CategoryCode(float x, int32_t* code) {
  if (!(x >= -2147483648.0f && x < 2147483648.0f)) return false;
  *code = static_cast<int32_t>(x);
  return true;
}

// Sorts non-NaN floats ascending (-0.0 before 0.0): an LSD radix sort on
// keys whose unsigned order is the float order, one byte per pass, so each
// pass scatters into few enough places to stay in cache.
void SortAscending(std::vector<float>* values) {
  const size_t n = values->size();
  std::vector<uint32_t> keys(n);
  std::vector<uint32_t> scratch(n);
  // One pass counts every byte's digits.
  size_t counts[4][256] = {};
  for (size_t i = 0; i < n; ++i) {
    uint32_t bits = 0;
    std::memcpy(&bits, &(*values)[i], sizeof bits);
    // Negative: flip every bit; positive: flip the sign bit.
    const uint32_t key = bits ^ ((0u - (bits >> 31)) | 0x80000000u);
    keys[i] = key;
    for (int b = 0; b < 4; ++b) ++counts[b][(key >> (8 * b)) & 0xffu];
  }
  for (int b = 0; b < 4; ++b) {
    const int shift = 8 * b;
    // A byte shared by every key leaves the order as it is.
    if (counts[b][(keys[0] >> shift) & 0xffu] == n) continue;
    size_t offsets[256];
    size_t total = 0;
    for (int d = 0; d < 256; ++d) {
      offsets[d] = total;
      total += counts[b][d];
    }
    for (const uint32_t key : keys) scratch[offsets[(key >> shift) & 0xffu]++] = key;
    keys.swap(scratch);
  }
  for (size_t i = 0; i < n; ++i) {
    const uint32_t bits = keys[i] ^ (((keys[i] >> 31) - 1u) | 0x80000000u);
    std::memcpy(&(*values)[i], &bits, sizeof bits);
  }
}

void FitNumerical(const float* values, int32_t count, int32_t max_bin,
                  std::vector<float>* upper_bounds) {
  std::vector<float> sorted;
  sorted.reserve(static_cast<size_t>(std::max(count, 0)));
  for (int32_t i = 0; i < count; ++i) {
    if (!std::isnan(values[i])) sorted.push_back(values[i]);
  }
  upper_bounds->clear();
  if (sorted.empty()) {
    upper_bounds->push_back(0.0f);
    return;
  }
  SortAscending(&sorted);
  const int32_t n = static_cast<int32_t>(sorted.size());
  // max_bin below 2 is rejected by validation; one bound keeps the mapper usable.
  const int32_t num_quantiles = std::max(1, std::min(max_bin - 1, n));
  const double step = static_cast<double>(n) / num_quantiles;
  for (int32_t j = 1; j <= num_quantiles; ++j) {
    int64_t index = static_cast<int64_t>(step * j) - 1;
    index = std::max<int64_t>(0, std::min<int64_t>(index, n - 1));
    const float bound = sorted[static_cast<size_t>(index)];
    if (upper_bounds->empty() || upper_bounds->back() != bound) upper_bounds->push_back(bound);
  }
  const float max_value = sorted.back();
  bool append_max = upper_bounds->back() < max_value;
  // With max_bin 256 the appended maximum would be bound 256, whose bin
  // number wraps to the missing bin: give up the last quantile bound instead.
  if (upper_bounds->size() + (append_max ? 1 : 0) > kMaxValueBins) {
    upper_bounds->resize(kMaxValueBins - 1);
    append_max = true;
  }
  if (append_max) upper_bounds->push_back(max_value);
}

// Bin of a non-NaN x: 1 + the first i in [0, L-2] with x <= u[i], or L when
// there is none. A bisection whose halving step compiles to a conditional
// move, so unpredictable values cost no mispredicted branches.
inline uint8_t NumericalBin(const float* bounds, size_t num_bounds, float x) {
  if (num_bounds < 2) return 1;
  const float* base = bounds;
  size_t remaining = num_bounds - 1;
  while (remaining > 1) {
    const size_t half = remaining / 2;
    base = base[half] < x ? base + half : base;
    remaining -= half;
  }
  const size_t index = static_cast<size_t>(base - bounds) + (*base < x ? 1 : 0);
  return static_cast<uint8_t>(index + 1);
}

void FitCategorical(const float* values, int32_t count, int32_t max_bin,
                    std::vector<int32_t>* category_bins, int32_t* max_category) {
  std::map<int32_t, int64_t> counts;
  for (int32_t i = 0; i < count; ++i) {
    int32_t code = 0;
    if (CategoryCode(values[i], &code)) ++counts[code];
  }
  // Most frequent first; equal counts in ascending code order.
  std::vector<std::pair<int32_t, int64_t>> ordered(counts.begin(), counts.end());
  std::stable_sort(ordered.begin(), ordered.end(),
                   [](const auto& a, const auto& b) { return a.second > b.second; });

  category_bins->clear();
  *max_category = 0;
  const int64_t num_bins = std::min<int64_t>(
      std::min<int64_t>(max_bin - 1, static_cast<int64_t>(ordered.size())), kMaxValueBins);
  int32_t next_bin = 1;
  for (size_t k = 0; k < ordered.size() && next_bin <= num_bins; ++k) {
    const int32_t code = ordered[k].first;
    if (code < 0) continue;  // negative codes never get a bin nor use one up
    if (category_bins->size() < static_cast<size_t>(code) + 1) {
      category_bins->resize(static_cast<size_t>(code) + 1, 0);
    }
    (*category_bins)[static_cast<size_t>(code)] = next_bin;
    *max_category = std::max(*max_category, code);
    ++next_bin;
  }
}

}  // namespace

void BinMapper::Fit(const float* values, int32_t count, int32_t max_bin,
                    FeatureType feature_type) {
  type = feature_type;
  if (type == FeatureType::Categorical) {
    FitCategorical(values, count, max_bin, &category_bins, &max_category);
  } else {
    FitNumerical(values, count, max_bin, &upper_bounds);
  }
}

uint8_t BinMapper::MapValue(float x) const {
  if (std::isnan(x)) return 0;
  if (type == FeatureType::Categorical) {
    int32_t code = 0;
    if (!CategoryCode(x, &code) || code < 0 ||
        static_cast<size_t>(code) >= category_bins.size()) {
      return 0;
    }
    return static_cast<uint8_t>(category_bins[static_cast<size_t>(code)]);
  }
  return NumericalBin(upper_bounds.data(), upper_bounds.size(), x);
}

void BinMapper::MapArray(const float* values, uint8_t* out, int32_t count) const {
  if (type == FeatureType::Categorical) {
    for (int32_t i = 0; i < count; ++i) out[i] = MapValue(values[i]);
    return;
  }
  const float* bounds = upper_bounds.data();
  const size_t num_bounds = upper_bounds.size();
  if (num_bounds < 2) {
    for (int32_t i = 0; i < count; ++i) out[i] = std::isnan(values[i]) ? uint8_t{0} : uint8_t{1};
    return;
  }
  // Eight values bisect side by side, so their chains of dependent loads
  // overlap; each lane makes exactly NumericalBin's comparisons.
  constexpr int32_t kLanes = 8;
  int32_t i = 0;
  for (; i + kLanes <= count; i += kLanes) {
    const float* base[kLanes];
#pragma GCC unroll 8
    for (int32_t j = 0; j < kLanes; ++j) base[j] = bounds;
    size_t remaining = num_bounds - 1;
    while (remaining > 1) {
      const size_t half = remaining / 2;
#pragma GCC unroll 8
      for (int32_t j = 0; j < kLanes; ++j) {
        base[j] = base[j][half] < values[i + j] ? base[j] + half : base[j];
      }
      remaining -= half;
    }
#pragma GCC unroll 8
    for (int32_t j = 0; j < kLanes; ++j) {
      const float x = values[i + j];
      const size_t index = static_cast<size_t>(base[j] - bounds) + (*base[j] < x ? 1 : 0);
      out[i + j] = std::isnan(x) ? uint8_t{0} : static_cast<uint8_t>(index + 1);
    }
  }
  for (; i < count; ++i) {
    const float x = values[i];
    out[i] = std::isnan(x) ? uint8_t{0} : NumericalBin(bounds, num_bounds, x);
  }
}

bool BinMapper::operator==(const BinMapper& other) const {
  return type == other.type && upper_bounds == other.upper_bounds &&
         category_bins == other.category_bins && max_category == other.max_category;
}

}  // namespace quorvel
