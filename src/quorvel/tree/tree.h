#pragma once

#include <cstdint>
#include <vector>

namespace quorvel {

// A structure-only decision tree over bins; leaf values live with the block.
// Child reference c >= 0 is an internal node, c < 0 is leaf ~c (-1 is leaf 0).
// All node arrays hold num_leaves - 1 entries; node 0 is the root.
struct Tree {
  int32_t num_leaves = 1;              // number of leaves, at least 1
  std::vector<int32_t> split_feature;  // per node: feature index tested
  std::vector<uint8_t> threshold_bin;  // per node: non-missing bin <= this goes left
  std::vector<uint8_t> default_left;   // per node: 1 if missing (bin 0) goes left
  std::vector<int32_t> left_child;     // per node: left child reference
  std::vector<int32_t> right_child;    // per node: right child reference
  std::vector<uint8_t> is_categorical; // per node: 1 for a category-set split
  std::vector<uint64_t> cat_mask;      // per node: bit v set means bin v goes left
  // Per node: the gain that chose the split. Kept only while training (the
  // model file has no room for it), so a loaded tree has none.
  std::vector<double> split_gain;

  int32_t NumNodes() const { return static_cast<int32_t>(split_feature.size()); }

  // The routing rule every tree reader uses: whether a row whose bin for
  // this node's feature is `bin` takes the left child.
  bool GoesLeft(int32_t node, uint32_t bin) const {
    if (bin == 0) return default_left[node] != 0;
    if (is_categorical[node] != 0) return bin <= 63 && ((cat_mask[node] >> bin) & 1u) != 0;
    return bin <= threshold_bin[node];
  }

  // The routing rule of one node for every bin value: out[bin] is 1 when
  // that bin takes the left child. Readers that route many rows look up
  // this table instead of branching on the rule.
  void GoesLeftTable(int32_t node, uint8_t* out) const {
    for (uint32_t bin = 0; bin < 256; ++bin) out[bin] = GoesLeft(node, bin) ? 1 : 0;
  }

  // Leaf number a row reaches; bin_of(feature) gives the row's bin of that feature.
  template <typename BinOf>
  int32_t LeafOf(const BinOf& bin_of) const {
    if (num_leaves <= 1) return 0;
    int32_t node = 0;
    for (;;) {
      const int32_t next = GoesLeft(node, bin_of(split_feature[node])) ? left_child[node]
                                                                      : right_child[node];
      if (next < 0) return ~next;
      node = next;
    }
  }

  // Row given as its bins in feature order (one byte per feature).
  int32_t LeafOfRow(const uint8_t* row_bins) const {
    return LeafOf([row_bins](int32_t feature) -> uint32_t { return row_bins[feature]; });
  }

  // Row `row` of feature-major bin columns (a dataset's `bins`).
  int32_t LeafOfColumns(const std::vector<std::vector<uint8_t>>& bins, int32_t row) const {
    return LeafOf([&bins, row](int32_t feature) -> uint32_t { return bins[feature][row]; });
  }
};

}  // namespace quorvel
