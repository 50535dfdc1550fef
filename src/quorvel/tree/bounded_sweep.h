#pragma once

// Internal to the tree learner: the threshold search of a numerical feature
// when a monotone constraint or a bounded leaf limits the sides' values,
// and the ranges a split passes to its children. Not part of the public
// interface.

#include <cstdint>

#include "quorvel/tree/split.h"
#include "quorvel/tree/split_rules.h"
#include "quorvel/tree/tree_constraints.h"

namespace quorvel {
namespace tree_internal {

// SweepThresholds with each side's value clamped to leaf.bounds and scored
// there (SplitRules::BoundedScore); with `monotone` 1 a threshold whose left
// value exceeds its right one is refused, with -1 the reverse. Candidates,
// missing rows and limits as SweepThresholds; one threshold at a time.
SplitCandidate SweepBoundedThresholds(const SplitRules& rules, const SweptLeaf& leaf, int32_t feature,
                                      const HistEntry* hist, int32_t num_entries, int8_t monotone);

// The ranges of a split's children: the parent's, divided at the midpoint
// of the sides' clamped values when the split's feature is monotone.
void ChildBounds(const SplitRules& rules, const SplitCandidate& split, int8_t monotone, const LeafBounds& parent,
                 LeafBounds* left, LeafBounds* right);

}  // namespace tree_internal
}  // namespace quorvel
