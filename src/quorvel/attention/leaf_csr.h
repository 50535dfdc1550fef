#pragma once

#include <cstdint>
#include <vector>

#include "quorvel/attention/block_work.h"

namespace quorvel {

// The samples of every leaf of the block's trees, ascending within a leaf:
// tree t, leaf l -> leaf_samples[t][leaf_offsets[t][l] .. leaf_offsets[t][l+1]).
// Trees 0..P-1 are the token trees, tree P the gate tree.
struct LeafCSR {
  int32_t num_token_trees = 0;  // P
  std::vector<int32_t> leaf_counts;  // L_0 .. L_{P-1}, then G
  std::vector<std::vector<int32_t>> leaf_offsets;  // per tree, L_t + 1 entries
  std::vector<std::vector<int32_t>> leaf_samples;  // per tree, N entries

  // Samples whose leaf is negative or >= the tree's leaf count are left out.
  void Build(const BlockWork& work, int32_t P, int32_t G, const std::vector<int32_t>& token_leaves, int32_t N);

  int32_t LeafSize(int32_t tree, int32_t leaf) const {
    return leaf_offsets[tree][leaf + 1] - leaf_offsets[tree][leaf];
  }
  const int32_t* LeafBegin(int32_t tree, int32_t leaf) const {
    return leaf_samples[tree].data() + leaf_offsets[tree][leaf];
  }
};

}  // namespace quorvel
