#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "quorvel/model/model.h"

namespace quorvel {

// The file section holding the category sets that reach past bin 63 (the
// node records keep bins 0..63 in cat_mask). Payload: u32 entry count, then
// per entry u32 block, u32 tree (token trees 0..P-1, P for the gate tree),
// u32 node, u32 word count n >= 1 and n u64 words (Tree::cat_high, the last
// one non-zero). Entries run in (block, tree, node) order.

// Whether some tree of `model` has such a set.
bool HasWideCategorySets(const Model& model);

void WriteWideCategorySets(std::vector<uint8_t>& buf, const Model& model);

// Reads the payload between `pos` and `end` into the trees of `model`'s
// blocks, which must be read already. Throws IOError for an entry naming no
// category-set node, entries out of order, or words that cannot be canonical.
// The bins against each column's bins are checked with the whole model.
void ReadWideCategorySets(const uint8_t* data, size_t& pos, size_t end, Model& model);

}  // namespace quorvel
