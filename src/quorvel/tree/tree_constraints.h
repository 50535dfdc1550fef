#pragma once

#include <cstdint>
#include <limits>
#include <vector>

namespace quorvel {

// What may limit the trees a learner grows, per feature; an empty list
// limits nothing.
struct TreeConstraints {
  std::vector<int8_t> monotone;   // 1: a split must not give its left side the greater value; -1 the reverse; 0 free
  std::vector<int32_t> group_of;  // interaction group of each feature: a root-to-leaf path keeps to one group
};

// The range a leaf's value must keep to. A split on a monotone feature
// divides its leaf's range at the midpoint of its two sides' values, so
// every value below one side stays on its side of every value below the
// other, whatever values the leaves finally get within their ranges.
// Float bounds: a float leaf value clamped to them needs no rounding.
struct LeafBounds {
  float lower = -std::numeric_limits<float>::infinity();
  float upper = std::numeric_limits<float>::infinity();

  bool Limits() const {
    return lower != -std::numeric_limits<float>::infinity() || upper != std::numeric_limits<float>::infinity();
  }
  double Clamp(double value) const {
    return value < lower ? static_cast<double>(lower) : value > upper ? static_cast<double>(upper) : value;
  }
};

}  // namespace quorvel
