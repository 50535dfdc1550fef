#pragma once

#include <cstdint>
#include <string>

#include "quorvel/common/limits.h"
#include "quorvel/model/model.h"
#include "quorvel/tree/tree.h"

namespace quorvel {

// A block must respect the limits of common/limits.h so that prediction's
// fixed arrays and offset formulas stay in bounds.

// Throws IOError unless `tree` has 1..64 leaves, node arrays of num_leaves - 1
// entries (cat_mask may be empty), split features >= 0 and child references
// inside the tree. Internal children must point to a later node, so routing
// always ends. Category words past bin 63 (cat_high) belong to category-set
// nodes only and end in a non-zero word within bin 255. `what` names the tree in the message ("block 2 gate tree").
void CheckTree(const Tree& tree, const std::string& what);

// Throws IOError unless num_outputs is backed by the blocks or, without
// blocks, by as many initial scores, every block agrees with it and
// its arrays have the sizes its num_tokens, num_heads, d_attn, token_leaves,
// attention_mode and tier imply. When the model carries bin mappers, every
// split feature must also be below their count, and every category set
// within its feature's bins. Its feature names and
// category tables must fit its features (FeatureMeaningProblem).
void CheckModel(const Model& model);

}  // namespace quorvel
