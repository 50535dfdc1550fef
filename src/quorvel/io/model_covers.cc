/*
 * Saves and restores the leaf covers of every tree as the payload of the covers section. Both
 * functions visit trees through ForEachTree, so the stored order follows the model's blocks.
 * ReadCovers therefore needs the blocks read first, and it checks the tree and leaf counts against
 * them before taking any value. After SetLeafCovers stores the leaves, the root's node cover is
 * checked for overflow.
 */
#include "quorvel/io/model_covers.h"

#include <cmath>
#include <string>
#include <utility>

#include "quorvel/common/errors.h"
#include "quorvel/io/byte_codec.h"
#include "quorvel/io/serializer.h"
#include "quorvel/model/model_trees.h"
#include "quorvel/tree/tree_covers.h"

namespace quorvel {

void WriteCovers(std::vector<uint8_t>& buf, const Model& model) {
  byte_codec::WriteCount(buf, NumTrees(model));
  ForEachTree(model, [&](const Tree& tree) {
    byte_codec::WriteCount(buf, tree.leaf_cover.size());
    for (double cover : tree.leaf_cover) Serializer::WriteF64(buf, cover);
  });
}

void ReadCovers(const uint8_t* data, size_t& pos, size_t end, Model& model) {
  const size_t num_trees = NumTrees(model);
  const uint32_t count = byte_codec::ReadCount(data, pos, end, "covers tree count");
  // A count that differs is refused before any tree is touched, so no tree keeps covers from a
  // mismatched file.
  if (count != num_trees) {
    throw IOError("Invalid model: the covers section holds " + std::to_string(count) + " trees, the model has " +
                  std::to_string(num_trees));
  }
  size_t index = 0;
  ForEachTree(model, [&](Tree& tree) {
    // index counts trees across all blocks in ForEachTree order, so messages name the same tree
    // the writer wrote at that position.
    const std::string which = "covers of tree " + std::to_string(index++);
    const uint32_t num_leaves = byte_codec::ReadCount(data, pos, end, "covers leaf count");
    if (num_leaves != static_cast<uint32_t>(tree.num_leaves)) {
      throw IOError("Invalid model: " + which + ": " + std::to_string(num_leaves) + " values for " +
                    std::to_string(tree.num_leaves) + " leaves");
    }
    // The count was just matched to the tree, and Require bounds its 8 bytes per leaf before the
    // vector is sized.
    byte_codec::Require(pos, end, num_leaves, 8, "covers");
    std::vector<double> leaf_cover(num_leaves);
    for (double& cover : leaf_cover) {
      cover = Serializer::ReadF64(data, pos);
      // Zero is accepted; only negative, NaN and infinite values fail.
      if (!std::isfinite(cover) || cover < 0.0) {
        throw IOError("Invalid model: " + which + ": a cover is negative or not finite");
      }
    }
    SetLeafCovers(&tree, std::move(leaf_cover));
    // Finite leaves can still add up past the largest double.
    if (tree.NumNodes() > 0 && !std::isfinite(tree.node_cover[0])) {
      throw IOError("Invalid model: " + which + ": the covers add up to more than a double holds");
    }
  });
}

}  // namespace quorvel
