#pragma once

#include <cstdint>

namespace quorvel {

// One histogram bin of one feature over one leaf's rows.
struct HistEntry {
  double sum_grad = 0.0;  // sum of gradients of the rows in this bin
  double sum_hess = 0.0;  // sum of Hessians of the rows in this bin
  int64_t count = 0;      // number of rows in this bin
};

// The best split found for one leaf.
struct SplitCandidate {
  double gain = -1e18;          // split gain; -1e18 when there is no candidate
  int32_t leaf = 0;             // leaf number the split applies to
  int32_t feature = -1;         // feature index; -1 when there is no candidate
  int32_t threshold = 0;        // bins 1 .. threshold go left; 0 for a category set
  int32_t default_left = 0;     // 1 if missing values (bin 0) go left
  bool is_categorical = false;  // a category-set split
  uint64_t cat_mask = 0;        // category set: bit v set means bin v goes left
};

// Keeps the earlier candidate among equal gains: thresholds are offered in
// ascending order, so ties go to the lowest threshold.
inline void OfferNumericalSplit(double gain, int32_t leaf, int32_t feature, int32_t threshold,
                                bool missing_left, SplitCandidate* best) {
  if (!(gain > best->gain)) return;
  best->gain = gain;
  best->leaf = leaf;
  best->feature = feature;
  best->threshold = threshold;
  best->default_left = missing_left ? 1 : 0;
  best->is_categorical = false;
  best->cat_mask = 0;
}

}  // namespace quorvel
