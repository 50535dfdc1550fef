#pragma once

// Internal to the tree learner: the threshold search of a numerical feature.
// Not part of the public interface.

#include <cstdint>

#include "quorvel/tree/split.h"
#include "quorvel/tree/split_rules.h"

namespace quorvel {
namespace tree_internal {

// Best threshold of one numerical feature of one leaf from its `num_entries`
// histogram entries (entry 0 the missing rows): bins 1 .. i go left, for i up
// to num_entries - 2. Missing rows join the side with the smaller Hessian
// sum, ties left; a side needs min_hess and min_data; the gain is
// 0.5 * (score(left) + score(right) - parent_term) - min_gain, score
// SplitRules::LeafScore. One output: `leaf` holds one sum of each. The
// first threshold with the strictly greatest gain wins. Thresholds are
// evaluated side by side in vector lanes where the machine has them; every
// lane does the arithmetic of one threshold alone, so the result has the
// same bits on any machine.
SplitCandidate SweepThresholds(const SplitRules& rules, const SweptLeaf& leaf, int32_t feature,
                               const HistEntry* hist, int32_t num_entries);

}  // namespace tree_internal
}  // namespace quorvel
