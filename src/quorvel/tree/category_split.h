#pragma once

// Internal to the tree learner: the category-set split search of a
// categorical feature. Not part of the public interface.

#include <cstdint>

#include "quorvel/tree/split.h"
#include "quorvel/tree/split_rules.h"

namespace quorvel {
namespace tree_internal {

// Best category-set split of one feature of one leaf from its `num_entries`
// histogram entries, K outputs each (entry e, output k at e * K + k; one
// count per entry; entry 0 holds the missing rows), `leaf` holding K sums of
// each. With at most `max_cat_to_onehot` categories present each
// one is tried alone against the rest; otherwise, for every output, the
// categories with at least `min_data_per_group` rows are ordered by
// gradient / (Hessian + `cat_smooth`) and the prefixes of that order, from
// both ends, up to `max_cat_threshold` long, are tried as the left set. Any
// non-missing bin can join the left set. Missing rows join the side with the
// smaller Hessian sum, ties left; a node without missing rows sends bin 0
// (missing and unseen categories) to the side holding most of its rows, ties
// left. The row-count, Hessian and gain rules
// are those of the threshold sweeps. Among equal gains the first candidate
// tried wins.
SplitCandidate SweepCategories(const SplitRules& rules, const SweptLeaf& leaf, int32_t feature,
                               const double* hist_grad, const double* hist_hess,
                               const int64_t* hist_count, int32_t num_entries, int K);

}  // namespace tree_internal
}  // namespace quorvel
