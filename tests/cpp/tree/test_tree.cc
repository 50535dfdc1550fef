#include <gtest/gtest.h>

#include <vector>

#include "quorvel/tree/tree.h"
#include "tree/learner_fixture.h"

namespace quorvel {
namespace {

// Three nodes: root on feature 0 (threshold 3, missing right) -> node 1 on
// feature 1 (threshold 1, missing left) on the left, and a category-set node 2
// on feature 2 (bins 2 and 5 go left, missing right) on the right.
//        node0
//       /     \
//    node1    node2
//    /  \     /   \
//  L0   L2   L1   L3
Tree ThreeNodeTree() {
  Tree tree;
  tree.num_leaves = 4;
  tree.split_feature = {0, 1, 2};
  tree.threshold_bin = {3, 1, 0};
  tree.default_left = {0, 1, 0};
  tree.left_child = {1, ~0, ~1};
  tree.right_child = {2, ~2, ~3};
  tree.is_categorical = {0, 0, 1};
  tree.cat_mask = {0, 0, (1ull << 2) | (1ull << 5)};
  return tree;
}

struct RouteCase {
  const char* what;
  std::vector<uint8_t> row_bins;  // bins of features 0, 1, 2
  int32_t leaf;
};

TEST(TreeRouting, FollowsMissingThresholdAndCategoryRules) {
  const Tree tree = ThreeNodeTree();
  const std::vector<RouteCase> cases = {
      {"bin equal to the threshold goes left", {3, 2, 0}, 2},
      {"bin above the threshold goes right", {4, 0, 2}, 1},
      {"missing at a default-right node goes right", {0, 1, 5}, 1},
      {"missing at a default-left node goes left", {1, 0, 0}, 0},
      {"non-missing bin at threshold 1 goes left", {2, 1, 7}, 0},
      {"category bit clear goes right", {9, 1, 3}, 3},
      {"missing at a category node follows default_left", {9, 1, 0}, 3},
      {"bin above 63 never matches a category mask", {9, 1, 200}, 3},
  };
  for (const RouteCase& c : cases) {
    EXPECT_EQ(tree.LeafOfRow(c.row_bins.data()), c.leaf) << c.what;
  }
}

TEST(TreeRouting, ColumnsAndRowsAgree) {
  const Tree tree = ThreeNodeTree();
  // Feature-major columns of four rows.
  const std::vector<std::vector<uint8_t>> columns = {{3, 4, 0, 1}, {2, 0, 1, 0}, {0, 2, 5, 0}};
  for (int32_t row = 0; row < 4; ++row) {
    const uint8_t row_bins[3] = {columns[0][row], columns[1][row], columns[2][row]};
    EXPECT_EQ(tree.LeafOfColumns(columns, row), tree.LeafOfRow(row_bins)) << "row " << row;
  }
}

TEST(TreeRouting, OneLeafTreeSendsEveryRowToLeafZero) {
  const Tree tree;
  const uint8_t row_bins[2] = {0, 17};
  EXPECT_EQ(tree.num_leaves, 1);
  EXPECT_TRUE(tree.split_feature.empty());
  EXPECT_EQ(tree.LeafOfRow(row_bins), 0);
}

// Node records written with AddNode fill the same arrays ThreeNodeTree sets
// by hand, and Node reads each one back field for field.
TEST(TreeNodes, AddNodeAndNodeMatchTheArrays) {
  const std::vector<TreeNode> nodes = {
      TreeNode{0, 3, 0, 1, 2, 0, 0},
      TreeNode{1, 1, 1, ~0, ~2, 0, 0},
      TreeNode{2, 0, 0, ~1, ~3, 1, (1ull << 2) | (1ull << 5)},
  };
  const Tree expected = ThreeNodeTree();
  Tree tree;
  tree.num_leaves = 4;
  for (int32_t k = 0; k < 3; ++k) EXPECT_EQ(tree.AddNode(nodes[k]), k);
  tree_test::ExpectSameTree(tree, expected);
  for (int32_t k = 0; k < 3; ++k) {
    const TreeNode node = expected.Node(k);
    EXPECT_EQ(node.split_feature, nodes[k].split_feature) << "node " << k;
    EXPECT_EQ(node.threshold_bin, nodes[k].threshold_bin) << "node " << k;
    EXPECT_EQ(node.default_left, nodes[k].default_left) << "node " << k;
    EXPECT_EQ(node.left_child, nodes[k].left_child) << "node " << k;
    EXPECT_EQ(node.right_child, nodes[k].right_child) << "node " << k;
    EXPECT_EQ(node.is_categorical, nodes[k].is_categorical) << "node " << k;
    EXPECT_EQ(node.cat_mask, nodes[k].cat_mask) << "node " << k;
  }
}

// A category set past bin 63: AddNode keeps its own copy of the words, and
// every reader (row routing, the per-bin table) sends exactly its bins left.
TEST(TreeRouting, CategorySetPastBin63) {
  std::vector<uint64_t> words = {1ull << 2, 1ull << 63};  // bins 66 and 191
  Tree tree;
  tree.num_leaves = 2;
  TreeNode node{0, 0, 1, ~0, ~1, 1, 1ull << 5};
  node.cat_high = words.data();
  node.num_cat_high = 2;
  tree.AddNode(node);
  words.assign(2, ~0ull);
  ASSERT_TRUE(tree.HasWideSets());
  uint8_t table[256];
  tree.GoesLeftTable(0, table);
  for (uint32_t bin = 0; bin < 256; ++bin) {
    const bool left = bin == 0 || bin == 5 || bin == 66 || bin == 191;
    const uint8_t row[1] = {static_cast<uint8_t>(bin)};
    EXPECT_EQ(tree.LeafOfRow(row), left ? 0 : 1) << "bin " << bin;
    EXPECT_EQ(table[bin], left ? 1 : 0) << "bin " << bin;
  }
}

}  // namespace
}  // namespace quorvel
