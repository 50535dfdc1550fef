#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "quorvel/predict/tree_shap.h"
#include "quorvel/tree/tree.h"
#include "quorvel/tree/tree_covers.h"

namespace quorvel {
namespace {

constexpr int32_t kFeatures = 4;

TreeNode Numeric(int32_t feature, uint8_t threshold, bool missing_left, int32_t left, int32_t right) {
  return TreeNode{feature, threshold, static_cast<uint8_t>(missing_left), left, right, 0, 0};
}

TreeNode Category(int32_t feature, uint64_t left_bins, bool missing_left, int32_t left, int32_t right) {
  return TreeNode{feature, 0, static_cast<uint8_t>(missing_left), left, right, 1, left_bins};
}

// A tree and its leaf covers (node covers follow from them).
struct ShapCase {
  std::string name;
  std::vector<TreeNode> nodes;
  std::vector<double> leaf_cover;
};

Tree MakeTree(const ShapCase& c) {
  Tree tree;
  for (const TreeNode& node : c.nodes) tree.AddNode(node);
  tree.num_leaves = static_cast<int32_t>(c.nodes.size()) + 1;
  // Covers from rows: leaf l gets leaf_cover[l] rows of weight 1, or one row of that weight.
  std::vector<int16_t> leaf_of;
  std::vector<float> weights;
  for (int32_t l = 0; l < tree.num_leaves; ++l) {
    leaf_of.push_back(static_cast<int16_t>(l));
    weights.push_back(static_cast<float>(c.leaf_cover[l]));
  }
  EXPECT_TRUE(SetCovers(&tree, leaf_of.data(), static_cast<int32_t>(leaf_of.size()), weights.data()));
  return tree;
}

// The path-dependent value of coalition `mask`: a feature in the coalition
// follows the row, any other splits the row by the children's covers.
double Expectation(const Tree& tree, int32_t ref, const uint8_t* bins, uint32_t mask,
                   const std::vector<double>& value) {
  if (ref < 0) return value[~ref];
  const int32_t f = tree.split_feature[ref];
  const int32_t left = tree.left_child[ref];
  const int32_t right = tree.right_child[ref];
  if ((mask >> f) & 1u) return Expectation(tree, tree.GoesLeft(ref, bins[f]) ? left : right, bins, mask, value);
  return CoverFraction(tree, ref, left) * Expectation(tree, left, bins, mask, value) +
         CoverFraction(tree, ref, right) * Expectation(tree, right, bins, mask, value);
}

// Shapley values by enumerating every coalition of the kFeatures features.
std::vector<double> BruteForceShapley(const Tree& tree, const uint8_t* bins, const std::vector<double>& value) {
  std::vector<double> phi(kFeatures, 0.0);
  std::vector<double> factorial(kFeatures + 1, 1.0);
  for (int32_t i = 1; i <= kFeatures; ++i) factorial[i] = factorial[i - 1] * i;
  for (int32_t i = 0; i < kFeatures; ++i)
    for (uint32_t mask = 0; mask < (1u << kFeatures); ++mask) {
      if ((mask >> i) & 1u) continue;
      const int32_t s = __builtin_popcount(mask);
      const double w = factorial[s] * factorial[kFeatures - s - 1] / factorial[kFeatures];
      phi[i] += w * (Expectation(tree, 0, bins, mask | (1u << i), value) - Expectation(tree, 0, bins, mask, value));
    }
  return phi;
}

void PrintTo(const ShapCase& c, std::ostream* os) { *os << c.name; }

class TreeShapTest : public ::testing::TestWithParam<ShapCase> {};

TEST_P(TreeShapTest, MatchesBruteForceShapleyOnEveryRow) {
  const Tree tree = MakeTree(GetParam());
  std::mt19937 rng(7);
  std::uniform_real_distribution<double> uniform(-2.0, 2.0);
  std::vector<double> value(tree.num_leaves);
  for (double& v : value) v = uniform(rng);
  std::vector<double> share;
  LeafShares(tree, &share);
  double expected = 0.0;
  for (int32_t l = 0; l < tree.num_leaves; ++l) expected += share[l] * value[l];
  EXPECT_NEAR(expected, Expectation(tree, 0, nullptr, 0, value), 1e-12);

  TreeShap shap;
  // Every bin combination the trees tell apart: missing (0), low, middle, high.
  const uint8_t levels[] = {0, 1, 3, 6};
  for (uint32_t code = 0; code < 256; ++code) {
    uint8_t bins[kFeatures];
    for (int32_t f = 0; f < kFeatures; ++f) bins[f] = levels[(code >> (2 * f)) & 3u];
    std::vector<double> phi(kFeatures, 0.0);
    shap.Run(tree, [&](int32_t f) -> uint32_t { return bins[f]; },
             [&](int32_t f, double coef, int32_t leaf) { phi[f] += coef * value[leaf]; });
    const std::vector<double> reference = BruteForceShapley(tree, bins, value);
    double total = expected;
    for (int32_t f = 0; f < kFeatures; ++f) {
      EXPECT_NEAR(phi[f], reference[f], 1e-12) << "feature " << f << ", row code " << code;
      total += phi[f];
    }
    EXPECT_NEAR(total, value[tree.LeafOfRow(bins)], 1e-12) << "row code " << code;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Trees, TreeShapTest,
    ::testing::Values(
        // One split, missing values to the right.
        ShapCase{"stump", {Numeric(0, 2, false, -1, -2)}, {3, 5}},
        // Two features, the second only on the right.
        ShapCase{"two_features", {Numeric(0, 2, true, -1, 1), Numeric(1, 4, false, -2, -3)}, {4, 1, 3}},
        // Feature 0 tested twice on one path: it must enter once.
        ShapCase{"repeated_feature",
                 {Numeric(0, 4, false, 1, -3), Numeric(0, 1, true, -1, 2), Numeric(2, 3, false, -2, -4)},
                 {2, 3, 4, 1}},
        // A category set: bins 1 and 6 go left, missing goes left too.
        ShapCase{"category_set",
                 {Category(1, (1u << 1) | (1u << 6), true, 1, 2), Numeric(0, 2, false, -1, -2),
                  Category(3, 1u << 3, false, -3, -4)},
                 {1, 2, 6, 3}},
        // A leaf no training row reached: its branch weighs 0.
        ShapCase{"empty_leaf",
                 {Numeric(2, 2, true, 1, -3), Numeric(3, 5, false, -1, -2), },
                 {0, 4, 2}},
        // No training row at all below a node: both children count half.
        ShapCase{"empty_node",
                 {Numeric(0, 3, false, -1, 1), Numeric(1, 2, true, -2, 2), Numeric(2, 1, false, -3, -4)},
                 {5, 0, 0, 0}},
        // Depth 4 over all four features, mixed missing directions.
        ShapCase{"deep",
                 {Numeric(0, 3, false, 1, 4), Numeric(1, 2, true, 2, -3), Numeric(2, 4, false, 3, -2),
                  Numeric(3, 1, true, -1, -6), Numeric(1, 5, false, -4, 5), Numeric(0, 6, true, -5, -7)},
                 {2, 1, 4, 3, 2, 5, 1}}),
    [](const ::testing::TestParamInfo<ShapCase>& info) { return info.param.name; });

TEST(TreeCoversTest, RefusesLeavesOutsideTheTree) {
  Tree tree;
  tree.AddNode(Numeric(0, 2, false, -1, -2));
  tree.num_leaves = 2;
  const int16_t leaf_of[] = {0, 2};
  EXPECT_FALSE(SetCovers(&tree, leaf_of, 2, nullptr));
  EXPECT_FALSE(tree.HasCovers());
  const int16_t good[] = {0, 1, 1};
  ASSERT_TRUE(SetCovers(&tree, good, 3, nullptr));
  EXPECT_EQ(tree.node_cover[0], 3.0);
  EXPECT_EQ(tree.leaf_cover[1], 2.0);
}

}  // namespace
}  // namespace quorvel
