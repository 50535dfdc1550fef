#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace quorvel {

// One internal node of a tree: its test and its two child references.
struct TreeNode {
  int32_t split_feature = 0;   // feature index tested
  uint8_t threshold_bin = 0;   // non-missing bin <= this goes left
  uint8_t default_left = 0;    // 1 if missing (bin 0) goes left
  int32_t left_child = 0;      // left child reference
  int32_t right_child = 0;     // right child reference
  uint8_t is_categorical = 0;  // 1 for a category-set split
  uint64_t cat_mask = 0;       // bit v set means bin v goes left
  // A category set reaching past bin 63 goes on in these words: bit v of
  // word w set means bin 64 + 64 * w + v goes left. Points into the owner
  // of the words (a tree or a split candidate), which must outlive the node.
  const uint64_t* cat_high = nullptr;
  uint32_t num_cat_high = 0;

  // The routing rule every tree reader uses: whether a row whose bin for
  // this node's feature is `bin` takes the left child.
  bool GoesLeft(uint32_t bin) const {
    if (bin == 0) return default_left != 0;
    if (is_categorical != 0) {
      if (bin <= 63) return ((cat_mask >> bin) & 1u) != 0;
      const uint32_t word = (bin - 64) >> 6;
      return word < num_cat_high && ((cat_high[word] >> ((bin - 64) & 63)) & 1u) != 0;
    }
    return bin <= threshold_bin;
  }

  // The rule for every bin value: out[bin] is 1 when that bin takes the left
  // child. Readers that route many rows look up this table instead of
  // branching on the rule.
  void GoesLeftTable(uint8_t* out) const {
    for (uint32_t bin = 0; bin < 256; ++bin) out[bin] = GoesLeft(bin) ? 1 : 0;
  }
};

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
  // Per node: the words of its category set past bin 63 (TreeNode::cat_high),
  // empty for every other node; the array itself may stop short of the last
  // nodes, which then have none. Empty in a tree without such sets.
  std::vector<std::vector<uint64_t>> cat_high;
  // Per node: the gain that chose the split. Kept only while training (the
  // model file has no room for it), so a loaded tree has none.
  std::vector<double> split_gain;
  // Per node and per leaf: the training rows' weight that reached it (rows
  // count 1 without weights). Kept in memory like split_gain; feature
  // contributions need them, so a tree read from a file has none.
  std::vector<double> node_cover;
  std::vector<double> leaf_cover;

  bool HasCovers() const {
    return node_cover.size() == split_feature.size() && leaf_cover.size() == static_cast<size_t>(num_leaves);
  }
  // Per leaf: the range its value must keep to under monotone constraints.
  // Kept only while training, and empty without such constraints.
  std::vector<float> leaf_lower;
  std::vector<float> leaf_upper;

  int32_t NumNodes() const { return static_cast<int32_t>(split_feature.size()); }

  TreeNode Node(int32_t node) const {
    TreeNode n{split_feature[node], threshold_bin[node], default_left[node],
               left_child[node],    right_child[node],   is_categorical[node],
               static_cast<size_t>(node) < cat_mask.size() ? cat_mask[node] : 0};
    if (static_cast<size_t>(node) < cat_high.size() && !cat_high[node].empty()) {
      n.cat_high = cat_high[node].data();
      n.num_cat_high = static_cast<uint32_t>(cat_high[node].size());
    }
    return n;
  }

  // Whether some node's category set reaches past bin 63.
  bool HasWideSets() const {
    for (const std::vector<uint64_t>& words : cat_high)
      if (!words.empty()) return true;
    return false;
  }

  // Appends `node` to the node arrays and returns its index.
  int32_t AddNode(const TreeNode& node) {
    split_feature.push_back(node.split_feature);
    threshold_bin.push_back(node.threshold_bin);
    default_left.push_back(node.default_left);
    left_child.push_back(node.left_child);
    right_child.push_back(node.right_child);
    is_categorical.push_back(node.is_categorical);
    cat_mask.push_back(node.cat_mask);
    if (node.num_cat_high > 0) {
      cat_high.resize(split_feature.size() - 1);
      cat_high.emplace_back(node.cat_high, node.cat_high + node.num_cat_high);
    }
    return NumNodes() - 1;
  }

  // TreeNode::GoesLeft of node `node`; reads only what the node's kind needs.
  bool GoesLeft(int32_t node, uint32_t bin) const {
    if (bin == 0) return default_left[node] != 0;
    if (is_categorical[node] != 0) return Node(node).GoesLeft(bin);
    return bin <= threshold_bin[node];
  }

  // TreeNode::GoesLeftTable of node `node`.
  void GoesLeftTable(int32_t node, uint8_t* out) const { Node(node).GoesLeftTable(out); }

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
