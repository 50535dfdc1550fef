/*
 * Checks BlockContributions, which splits an attentive block's update (learning rate times the
 * block output, as ApplyBlock computes it) into a bias plus per-feature contributions, and
 * optionally into a pairwise interaction matrix. Blocks come from RandomBlock with small
 * hand-built trees whose leaf covers are set through SetCovers. The tests run over all 1024 rows
 * formed from four bins on features 0 to 4. One test checks that bias plus contributions reproduce
 * the update. Exact tests compare against brute-force Shapley values and interaction indices of a
 * value function that follows the row for features in a coalition and splits by cover otherwise.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "model/block_fixture.h"
#include "quorvel/predict/block_contributions.h"
#include "quorvel/common/errors.h"
#include "quorvel/predict/block_evaluator.h"
#include "quorvel/tree/tree_covers.h"

namespace quorvel {
namespace {

using testing_model::BlockShape;
using testing_model::RandomBlock;

// AllRows fixes feature 5 at bin 2 and no tree splits on it, so its contribution must be zero. Six
// features keep the brute-force sums at 64 coalitions.
constexpr int32_t kFeatures = 6;  // feature 5 is never tested
// Both constants go to BlockContributions and to ApplyBlock; the comparisons hold only while the
// two calls share them.
constexpr double kLearningRate = 0.3;
constexpr double kEta = 0.4;

TreeNode Split(int32_t feature, uint8_t threshold, bool missing_left, int32_t left, int32_t right) {
  // The last two fields stay 0 for a numeric split; CategorySplit sets them to 1 and a mask of
  // bins that go left.
  return TreeNode{feature, threshold, static_cast<uint8_t>(missing_left), left, right, 0, 0};
}

// Three leaves: `first` splits off leaf 0, then feature 4 (shared by every
// tree) splits leaves 1 and 2.
Tree ThreeLeafTree(int32_t first, uint8_t threshold, const std::vector<double>& leaf_cover) {
  Tree tree;
  // Child refs below zero are leaves decoded with ~ref: -1 is leaf 0, -2 and -3 are leaves 1 and
  // 2.
  tree.AddNode(Split(first, threshold, true, -1, 1));
  tree.AddNode(Split(4, 3, false, -2, -3));
  tree.num_leaves = 3;
  std::vector<int16_t> leaf_of = {0, 1, 2};
  std::vector<float> weights(leaf_cover.begin(), leaf_cover.end());
  // Each leaf is passed as one row weighted by its cover, so the stored covers equal leaf_cover.
  EXPECT_TRUE(SetCovers(&tree, leaf_of.data(), 3, weights.data()));
  return tree;
}

// Token tree p starts on feature p, the gate tree on feature 3.
AttentiveBlock BlockWithTrees(const BlockShape& shape, std::mt19937& rng) {
  AttentiveBlock block = RandomBlock(shape, rng);
  std::uniform_int_distribution<int32_t> cover(1, 9);
  auto covers = [&] { return std::vector<double>{double(cover(rng)), double(cover(rng)), double(cover(rng))}; };
  // Token p first tests feature p, so the token trees differ in their first feature and share
  // feature 4.
  for (int32_t p = 0; p < shape.num_tokens; ++p) block.token_trees.push_back(ThreeLeafTree(p, 2, covers()));
  // Other shapes keep the gate tree RandomBlock produced.
  if (shape.gate_leaves == 3) block.gate_tree = ThreeLeafTree(3, 1, covers());
  return block;
}

// Every combination of missing, low, middle and high bins on features 0..4.
std::vector<std::vector<uint8_t>> AllRows() {
  const uint8_t levels[] = {0, 1, 3, 6};
  std::vector<std::vector<uint8_t>> rows;
  // The five 2-bit digits of code pick a level for features 0 to 4, giving 4^5 = 1024 rows. For
  // example, code 6 gives feature 0 bin 3 (digit 2) and feature 1 bin 1 (digit 1).
  for (uint32_t code = 0; code < 1024; ++code) {
    std::vector<uint8_t> bins(kFeatures, 2);
    for (int32_t f = 0; f < 5; ++f) bins[f] = levels[(code >> (2 * f)) & 3u];
    rows.push_back(bins);
  }
  return rows;
}

// learning_rate * f of the row, as prediction computes it.
std::vector<double> BlockUpdate(const AttentiveBlock& block, const std::vector<int32_t>& leaves) {
  std::vector<int16_t> token_leaf;
  // leaves[0] is the gate leaf and leaves[1..] the token leaves, the layout LeavesOf builds.
  for (int32_t p = 0; p < block.num_tokens; ++p) token_leaf.push_back(static_cast<int16_t>(leaves[p + 1]));
  std::vector<double> scores(block.num_outputs, 0.0);
  ApplyBlock(block, token_leaf.data(), static_cast<int16_t>(leaves[0]), scores.data(), nullptr, nullptr, kLearningRate,
             kEta);
  return scores;
}

std::vector<int32_t> LeavesOf(const AttentiveBlock& block, const uint8_t* bins) {
  std::vector<int32_t> leaves = {block.gate_tree.LeafOfRow(bins)};
  for (const Tree& tree : block.token_trees) leaves.push_back(tree.LeafOfRow(bins));
  return leaves;
}

struct ContribCase {
  std::string name;
  BlockShape shape;
  std::vector<int32_t> masks;  // attn_masks, empty for none
};

void PrintTo(const ContribCase& c, std::ostream* os) { *os << c.name; }

class BlockContributionsTest : public ::testing::TestWithParam<ContribCase> {};

// Local accuracy on every row, and nothing for the feature no tree tests.
TEST_P(BlockContributionsTest, SumsToTheBlockUpdate) {
  std::mt19937 rng(11);
  AttentiveBlock block = BlockWithTrees(GetParam().shape, rng);
  // Masks are set after construction, so each case tests the same random block with its own masks.
  block.attn_masks = GetParam().masks;
  const BlockContributions contributions(block, kLearningRate, kEta);
  BlockContributions::Workspace work;
  const int32_t V = block.num_outputs;
  for (const std::vector<uint8_t>& bins : AllRows()) {
    // Feature-major layout: feature f, output k at f * V + k. It is zeroed per row so each row's
    // check stands alone.
    std::vector<double> phi(static_cast<size_t>(kFeatures) * V, 0.0);
    contributions.Add(bins.data(), phi.data(), &work);
    const std::vector<double> update = BlockUpdate(block, LeavesOf(block, bins.data()));
    for (int32_t k = 0; k < V; ++k) {
      double total = contributions.Bias()[k];
      for (int32_t f = 0; f < kFeatures; ++f) total += phi[f * V + k];
      // Tolerance grows with the update's size so large outputs are not held to an absolute 1e-6.
      EXPECT_NEAR(total, update[k], 1e-6 * (1.0 + std::fabs(update[k])));
      EXPECT_EQ(phi[5 * V + k], 0.0);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Blocks, BlockContributionsTest,
    ::testing::Values(
        ContribCase{"tier1_qk_leaf", {3, 2, 1, 4, 3, 1, "qk_leaf", {3, 3, 3}, false}, {}},
        ContribCase{"tier1_score_tree", {3, 2, 1, 4, 3, 1, "score_tree", {3, 3, 3}, false}, {}},
        ContribCase{"tier2_qk_leaf", {3, 2, 1, 4, 3, 2, "qk_leaf", {3, 3, 3}, true}, {}},
        ContribCase{"tier2_score_tree", {3, 2, 1, 4, 3, 2, "score_tree", {3, 3, 3}, true}, {}},
        // Token 1 may attend only to token 0, token 2 to nothing but itself.
        ContribCase{"tier2_masked", {3, 2, 1, 4, 3, 2, "qk_leaf", {3, 3, 3}, true}, {0b111, 0b001, 0b100}},
        ContribCase{"tier2_three_outputs", {3, 2, 3, 4, 3, 2, "qk_leaf", {3, 3, 3}, true}, {}},
        ContribCase{"one_token", {1, 1, 2, 4, 3, 0, "qk_leaf", {3}, false}, {}}),
    [](const ::testing::TestParamInfo<ContribCase>& info) { return info.param.name; });

// P(leaf | the features of `mask` follow the row, the others split by cover).
std::vector<double> LeafProbability(const Tree& tree, const uint8_t* bins, uint32_t mask) {
  std::vector<double> prob(tree.num_leaves, 0.0);
  // A one-leaf tree has no split nodes to walk, so its single leaf takes all the mass.
  if (tree.num_leaves == 1) {
    prob[0] = 1.0;
    return prob;
  }
  // Depth-first walk carrying probability mass from the root; mass reaching a leaf ref is added to
  // that leaf.
  std::vector<std::pair<int32_t, double>> stack = {{0, 1.0}};
  while (!stack.empty()) {
    const auto [ref, p] = stack.back();
    stack.pop_back();
    if (ref < 0) {
      prob[~ref] += p;
      continue;
    }
    const int32_t f = tree.split_feature[ref];
    const int32_t left = tree.left_child[ref], right = tree.right_child[ref];
    // A feature in the coalition follows the row's branch with its full mass; otherwise the mass
    // is shared between both children by CoverFraction.
    if ((mask >> f) & 1u) {
      stack.push_back({tree.GoesLeft(ref, bins[f]) ? left : right, p});
    } else {
      stack.push_back({left, p * CoverFraction(tree, ref, left)});
      stack.push_back({right, p * CoverFraction(tree, ref, right)});
    }
  }
  return prob;
}

// With a one-leaf gate in "score_tree" mode the weights are the same on
// every row, and the attribution is the exact Shapley value of the block
// under the path-dependent value function, trees integrated independently.
TEST(BlockContributionsExactTest, ConstantWeightsGiveBruteForceShapley) {
  std::mt19937 rng(5);
  const AttentiveBlock block = BlockWithTrees({2, 2, 1, 4, 1, 1, "score_tree", {3, 3}, false}, rng);
  const BlockContributions contributions(block, kLearningRate, kEta);
  BlockContributions::Workspace work;
  // v(S): the expected update when features in mask follow the row. It sums over all 3 x 3
  // token-leaf pairs, weighting each by the two trees' independent leaf probabilities, with gate
  // leaf 0.
  auto value = [&](const uint8_t* bins, uint32_t mask) {
    const std::vector<double> p0 = LeafProbability(block.token_trees[0], bins, mask);
    const std::vector<double> p1 = LeafProbability(block.token_trees[1], bins, mask);
    double total = 0.0;
    for (int32_t a = 0; a < 3; ++a)
      for (int32_t b = 0; b < 3; ++b) total += p0[a] * p1[b] * BlockUpdate(block, {0, a, b})[0];
    return total;
  };
  // Factorials up to 6! for the Shapley weight |S|! (M - |S| - 1)! / M! with M = 6; for |S| = 0
  // that is 120 / 720 = 1/6.
  const double factorial[] = {1, 1, 2, 6, 24, 120, 720};
  for (const std::vector<uint8_t>& bins : AllRows()) {
    std::vector<double> phi(kFeatures, 0.0);
    contributions.Add(bins.data(), phi.data(), &work);
    // The bias must equal v of the empty coalition.
    EXPECT_NEAR(contributions.Bias()[0], value(bins.data(), 0), 1e-6);
    for (int32_t i = 0; i < kFeatures; ++i) {
      double reference = 0.0;
      for (uint32_t mask = 0; mask < (1u << kFeatures); ++mask) {
        if ((mask >> i) & 1u) continue;
        const int32_t s = __builtin_popcount(mask);
        reference += factorial[s] * factorial[kFeatures - s - 1] / factorial[kFeatures] *
                     (value(bins.data(), mask | (1u << i)) - value(bins.data(), mask));
      }
      EXPECT_NEAR(phi[i], reference, 1e-6) << "feature " << i;
    }
  }
}

// Two tokens that are mirror images on features 0 and 1: a row with equal
// bins on both credits them equally, weights and self-attention included.
TEST(BlockContributionsExactTest, MirroredTokensGetEqualCredit) {
  std::mt19937 rng(3);
  const BlockShape shape{2, 2, 1, 4, 3, 2, "qk_leaf", {3, 3}, true};
  AttentiveBlock block = RandomBlock(shape, rng);
  block.token_trees = {ThreeLeafTree(0, 2, {2, 5, 3}), ThreeLeafTree(1, 2, {2, 5, 3})};
  block.gate_tree = ThreeLeafTree(3, 1, {4, 1, 2});
  // span is one token's slice of keys and self-attention parameters. Copying token 0's slice into
  // token 1's leaves the tokens differing only in which feature their tree tests first.
  const int32_t H = 2, P = 2, span = H * shape.d_attn * 3;
  for (int32_t i = 0; i < span; ++i) {
    block.keys[span + i] = block.keys[i];
    block.sa_queries[span + i] = block.sa_queries[i];
    block.sa_keys[span + i] = block.sa_keys[i];
  }
  // Token 1's three leaf values match token 0's.
  for (int32_t l = 0; l < 3; ++l) block.leaf_values[3 + l] = block.leaf_values[l];
  for (int32_t h = 0; h < H; ++h) {
    block.readout_bias[h * P + 1] = block.readout_bias[h * P];
    // sa_bias is indexed (h * P + from) * P + to. The 1-to-1 entry takes the 0-to-0 value and the
    // 1-to-0 entry takes the 0-to-1 value, making the pair symmetric.
    block.sa_bias[(h * P + 1) * P + 1] = block.sa_bias[(h * P) * P];
    block.sa_bias[(h * P + 1) * P] = block.sa_bias[(h * P) * P + 1];
  }
  const BlockContributions contributions(block, kLearningRate, kEta);
  BlockContributions::Workspace work;
  int32_t rows = 0;
  for (const std::vector<uint8_t>& bins : AllRows()) {
    // Only rows with the same bin on features 0 and 1 are mirror images.
    if (bins[0] != bins[1]) continue;
    std::vector<double> phi(kFeatures, 0.0);
    contributions.Add(bins.data(), phi.data(), &work);
    EXPECT_NEAR(phi[0], phi[1], 1e-12 * (1.0 + std::fabs(phi[0])));
    // Counting rows with nonzero credit keeps the test from passing when every contribution is
    // zero.
    rows += phi[0] != 0.0 ? 1 : 0;
  }
  EXPECT_GT(rows, 0);
}

TEST(BlockContributionsExactTest, RefusesTreesWithoutCovers) {
  std::mt19937 rng(2);
  AttentiveBlock block = BlockWithTrees({2, 1, 1, 4, 3, 1, "qk_leaf", {3, 3}, false}, rng);
  // Only one token tree loses its covers, which is enough for HasCovers to report false and for
  // construction to throw.
  block.token_trees[1].leaf_cover.clear();
  EXPECT_FALSE(BlockContributions::HasCovers(block));
  try {
    BlockContributions contributions(block, kLearningRate, kEta);
    FAIL() << "no error";
  } catch (const DataError& e) {
    // The error text must name the training covers.
    EXPECT_NE(std::string(e.what()).find("training covers"), std::string::npos);
  }
}

TreeNode CategorySplit(int32_t feature, uint64_t left_bins, bool missing_left, int32_t left, int32_t right) {
  // Threshold is unused here; bins whose bit is set in left_bins go left.
  return TreeNode{feature, 0, static_cast<uint8_t>(missing_left), left, right, 1, left_bins};
}

Tree TreeOf(const std::vector<TreeNode>& nodes, const std::vector<double>& leaf_cover) {
  Tree tree;
  for (const TreeNode& node : nodes) tree.AddNode(node);
  // A chain of n split nodes ends in n + 1 leaves.
  tree.num_leaves = static_cast<int32_t>(nodes.size()) + 1;
  std::vector<int16_t> leaf_of;
  std::vector<float> weights;
  for (int32_t l = 0; l < tree.num_leaves; ++l) {
    leaf_of.push_back(static_cast<int16_t>(l));
    weights.push_back(static_cast<float>(leaf_cover[l]));
  }
  EXPECT_TRUE(SetCovers(&tree, leaf_of.data(), tree.num_leaves, weights.data()));
  return tree;
}

// Blocks whose weights are the same on every row: a tier-0 block of one
// token, or token trees under a one-leaf "score_tree" gate.
struct InteractionCase {
  std::string name;
  BlockShape shape;
  std::vector<Tree> trees;
};

void PrintTo(const InteractionCase& c, std::ostream* os) { *os << c.name; }

class BlockInteractionsTest : public ::testing::TestWithParam<InteractionCase> {};

// Against the Shapley interaction index of the block's path-dependent value
// function, enumerated over every coalition of the six features; the
// diagonal is each feature's Shapley value minus its interactions.
TEST_P(BlockInteractionsTest, MatchesBruteForceShapleyInteractions) {
  std::mt19937 rng(17);
  AttentiveBlock block = RandomBlock(GetParam().shape, rng);
  block.token_trees = GetParam().trees;
  const BlockContributions contributions(block, kLearningRate, kEta);
  // Interactions are computed only when the weights are the same on every row, so this is a
  // precondition of the case.
  ASSERT_FALSE(contributions.WeightsVary());
  BlockContributions::Workspace work;
  // Each output's plane is W x W, one wider than the features. Column M is checked to be zero for
  // every feature row.
  const int32_t V = block.num_outputs, P = block.num_tokens, M = kFeatures, W = kFeatures + 1;

  // The update of every combination of token leaves, and v(S) from them.
  std::vector<std::vector<int32_t>> combos = {{0}};
  for (int32_t p = 0; p < P; ++p) {
    std::vector<std::vector<int32_t>> longer;
    for (const auto& c : combos)
      for (int32_t l = 0; l < block.token_trees[p].num_leaves; ++l) {
        longer.push_back(c);
        longer.back().push_back(l);
      }
    combos = longer;
  }
  std::vector<std::vector<double>> update;
  // Updates depend only on the leaves, not the row, so they are computed once.
  for (const auto& c : combos) update.push_back(BlockUpdate(block, c));
  const double factorial[] = {1, 1, 2, 6, 24, 120, 720};

  int32_t rows_with_pairs = 0;
  for (const std::vector<uint8_t>& bins : AllRows()) {
    std::vector<double> value(static_cast<size_t>(1u << M) * V, 0.0);
    for (uint32_t mask = 0; mask < (1u << M); ++mask) {
      std::vector<std::vector<double>> prob;
      for (const Tree& tree : block.token_trees) prob.push_back(LeafProbability(tree, bins.data(), mask));
      for (size_t c = 0; c < combos.size(); ++c) {
        double weight = 1.0;
        // A combination's probability is the product of each token tree's leaf probability.
        for (int32_t p = 0; p < P; ++p) weight *= prob[p][combos[c][p + 1]];
        for (int32_t k = 0; k < V; ++k) value[mask * V + k] += weight * update[c][k];
      }
    }
    std::vector<double> matrix(static_cast<size_t>(V) * W * W, 0.0);
    // Output k's plane starts at k * W * W, with entry (i, j) at i * W + j.
    contributions.AddInteractions(bins.data(), W, matrix.data(), &work);
    std::vector<double> phi(static_cast<size_t>(M) * V, 0.0);
    contributions.Add(bins.data(), phi.data(), &work);
    for (int32_t k = 0; k < V; ++k) {
      auto v = [&](uint32_t mask) { return value[mask * V + k]; };
      const double* plane = matrix.data() + static_cast<size_t>(k) * W * W;
      for (int32_t i = 0; i < M; ++i) {
        double shapley = 0.0, row_sum = 0.0, off = 0.0;
        for (uint32_t mask = 0; mask < (1u << M); ++mask) {
          if ((mask >> i) & 1u) continue;
          const int32_t s = __builtin_popcount(mask);
          shapley += factorial[s] * factorial[M - s - 1] / factorial[M] * (v(mask | (1u << i)) - v(mask));
        }
        for (int32_t j = 0; j < M; ++j) {
          row_sum += plane[i * W + j];
          if (j == i) continue;
          double reference = 0.0;
          for (uint32_t mask = 0; mask < (1u << M); ++mask) {
            if (((mask >> i) & 1u) || ((mask >> j) & 1u)) continue;
            const int32_t s = __builtin_popcount(mask);
            const uint32_t a = 1u << i, b = 1u << j;
            // Shapley interaction weight |S|! (M - |S| - 2)! / (2 (M - 1)!). It is halved between
            // (i, j) and (j, i), so a row of the plane sums to feature i's Shapley value.
            reference += factorial[s] * factorial[M - s - 2] / (2.0 * factorial[M - 1]) *
                         (v(mask | a | b) - v(mask | a) - v(mask | b) + v(mask));
          }
          off += reference;
          EXPECT_NEAR(plane[i * W + j], reference, 1e-9) << "features " << i << ", " << j << ", output " << k;
          EXPECT_EQ(plane[i * W + j], plane[j * W + i]);
          rows_with_pairs += std::fabs(reference) > 1e-6 ? 1 : 0;
        }
        // Diagonal is what remains of the Shapley value after the off-diagonal terms, which makes
        // the row sum equal phi, checked next.
        EXPECT_NEAR(plane[i * W + i], shapley - off, 1e-9) << "feature " << i << ", output " << k;
        EXPECT_NEAR(row_sum, phi[i * V + k], 1e-12) << "feature " << i << ", output " << k;
        EXPECT_EQ(plane[i * W + M], 0.0);
      }
    }
  }
  // Guards against a case where every pair interaction is zero and the comparisons prove little.
  EXPECT_GT(rows_with_pairs, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Blocks, BlockInteractionsTest,
    ::testing::Values(
        InteractionCase{"tier0_missing_left", {1, 1, 1, 4, 1, 0, "qk_leaf", {3}, false}, {ThreeLeafTree(0, 2, {4, 1, 3})}},
        // Feature 1 tested twice on one path, a category set (bins 1 and 6
        // left, missing right) and a leaf no training row reached.
        InteractionCase{"tier0_category_repeated_empty_leaf",
                        {1, 1, 2, 4, 1, 0, "qk_leaf", {5}, false},
                        {TreeOf({Split(1, 4, false, 1, 3), Split(1, 1, true, -1, 2),
                                 CategorySplit(2, (1u << 1) | (1u << 6), false, -2, -3), Split(0, 3, true, -4, -5)},
                                {2, 3, 0, 4, 1})}},
        InteractionCase{"two_tokens_fixed_weights",
                        {2, 2, 1, 4, 1, 1, "score_tree", {3, 3}, false},
                        {ThreeLeafTree(0, 2, {2, 5, 3}), ThreeLeafTree(3, 1, {4, 1, 2})}}),
    [](const ::testing::TestParamInfo<InteractionCase>& info) { return info.param.name; });

TEST(BlockInteractionsTest, RefusesWeightsThatVaryByRow) {
  std::mt19937 rng(4);
  const AttentiveBlock block = BlockWithTrees({3, 2, 1, 4, 3, 1, "qk_leaf", {3, 3, 3}, false}, rng);
  const BlockContributions contributions(block, kLearningRate, kEta);
  EXPECT_TRUE(contributions.WeightsVary());
  BlockContributions::Workspace work;
  std::vector<double> matrix(49, 0.0);
  // 49 is a 7 x 7 plane for W = 7 and one output; the "qk_leaf" block's weights vary by row, so
  // AddInteractions throws.
  EXPECT_THROW(contributions.AddInteractions(AllRows()[5].data(), 7, matrix.data(), &work), DataError);
}

}  // namespace
}  // namespace quorvel
