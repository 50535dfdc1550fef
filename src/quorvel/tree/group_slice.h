#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "quorvel/tree/tree_learner.h"

namespace quorvel {
namespace tree_internal {

// The candidate features of one interaction group: below a split only they
// are searched, so only their histograms are built.
struct GroupSlice {
  std::vector<size_t> positions;   // their positions in the candidate list, ascending
  std::vector<int32_t> features;   // the features at those positions
  std::vector<int32_t> offsets;    // their histogram entries laid end to end (TreeLearner::HistOffsets)
};

inline GroupSlice SliceOfGroup(const TreeLearner& learner, const std::vector<int32_t>& features, int32_t group) {
  GroupSlice slice;
  for (size_t p = 0; p < features.size(); ++p) {
    if (learner.GroupOf(features[p]) != group) continue;
    slice.positions.push_back(p);
    slice.features.push_back(features[p]);
  }
  slice.offsets = learner.HistOffsets(slice.features);
  return slice;
}

}  // namespace tree_internal
}  // namespace quorvel
