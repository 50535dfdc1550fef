#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "quorvel/model/model.h"

namespace quorvel {

// The payload of the covers section: every tree's leaf covers in model order
// (ForEachTree), as a u32 tree count, then per tree a u32 leaf count and that
// many f64. Node covers are not stored: a node's cover is the sum of its
// children's, and the reader derives them as training does, to the same bits.
void WriteCovers(std::vector<uint8_t>& buf, const Model& model);

// Reads the payload between `pos` and `end` into the trees of `model`, whose
// blocks are read already. Throws IOError when the tree or leaf counts differ
// from the model's, or a cover is negative or not finite.
void ReadCovers(const uint8_t* data, size_t& pos, size_t end, Model& model);

}  // namespace quorvel
