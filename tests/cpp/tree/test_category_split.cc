/*
 * Checks the tree learner's categorical root split against references worked out from the rows
 * themselves. MakeCategoryData builds one categorical column whose rows carry gradients set by
 * their bin. ReferenceGain scores any left set of bins, choosing where bin 0 goes and enforcing
 * the Hessian and row-count guards. For a few categories the learner's gain must equal the best
 * over every subset; for a wide column it must equal the best ordered prefix. Each test also
 * checks the learner's default_left and that every row lands in the leaf its bin implies.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "quorvel/config/config.h"
#include "quorvel/common/random.h"
#include "quorvel/tree/tree_learner.h"
#include "tree/learner_fixture.h"

namespace quorvel {
namespace {

using tree_test::ReferenceScore;

// One categorical feature (column 0): row r has bin bins[r]; output k of a
// row in bin b has gradient effect[b] * (k + 1) plus noise and Hessian 1.
struct CategoryData {
  // Only column 0 is filled; the learner is built from this list of columns.
  std::vector<std::vector<uint8_t>> bins;
  std::vector<double> grad;  // num_data * K
  std::vector<double> hess;  // num_data * K
  int32_t num_data = 0;
  int K = 1;
};

// Rows are laid out grouped by bin, rows_per_bin[b] rows for bin b in bin order, so effect needs
// an entry for every bin that has rows.
CategoryData MakeCategoryData(const std::vector<int>& rows_per_bin, const std::vector<double>& effect,
                              int K, uint64_t seed) {
  Xorshift128Plus rng(SplitMix64(seed + kGolden64), SplitMix64(seed + 2 * kGolden64));
  CategoryData data;
  data.K = K;
  data.bins.assign(1, {});
  for (size_t b = 0; b < rows_per_bin.size(); ++b) {
    for (int i = 0; i < rows_per_bin[b]; ++i) {
      data.bins[0].push_back(static_cast<uint8_t>(b));
      // One noise draw in [-0.5, 0.5) per row, shared by all of the row's outputs before the (k +
      // 1) scaling.
      const double noise = rng.NextDouble() - 0.5;
      for (int k = 0; k < K; ++k) {
        data.grad.push_back((effect[b] + noise) * (k + 1));
        // Output k's Hessian is 0.5 + 0.5 * k, so 0.5 for k = 0 and 1.0 for k = 1.
        data.hess.push_back(0.5 + 0.5 * k);
      }
    }
  }
  // The row count comes from what was pushed: the sum of rows_per_bin.
  data.num_data = static_cast<int32_t>(data.bins[0].size());
  return data;
}

// Gain of sending the bins in `mask` left (missing by the Hessian rule, or
// with the majority of rows when there are none), from
// the rows themselves; no candidate (-1e18) where a guard forbids it.
double ReferenceGain(const Config& config, const CategoryData& data, const std::vector<bool>& in_left,
                     bool* missing_left) {
  const int K = data.K;
  std::vector<double> g[2] = {std::vector<double>(K), std::vector<double>(K)};
  std::vector<double> h[2] = {std::vector<double>(K), std::vector<double>(K)};
  std::vector<double> gm(K), hm(K), G(K), H(K);
  double present_hess[2] = {0.0, 0.0};
  int64_t present_rows[2] = {0, 0};
  int64_t missing_rows = 0;
  for (int32_t r = 0; r < data.num_data; ++r) {
    const int b = data.bins[0][r];
    // in_left is indexed by bin up to 255, so callers pass 256 entries, as BinsOf and LeftSetOf
    // do; side 0 is left.
    const int side = in_left[b] ? 0 : 1;
    for (int k = 0; k < K; ++k) {
      const double gr = data.grad[r * K + k], hr = data.hess[r * K + k];
      G[k] += gr;
      H[k] += hr;
      if (b == 0) {
        // Bin 0 rows are kept apart and join a side only once the missing direction is known.
        gm[k] += gr;
        hm[k] += hr;
      } else {
        g[side][k] += gr;
        h[side][k] += hr;
        present_hess[side] += hr;
      }
    }
    if (b == 0) ++missing_rows; else ++present_rows[side];
  }
  // Without missing rows, bin 0 (unseen categories too) follows most rows.
  *missing_left = missing_rows > 0 ? present_hess[1] >= present_hess[0]
                                   : present_rows[0] >= present_rows[1];
  // m is the side that takes the missing rows: 0 (left) when missing_left is set.
  const int m = *missing_left ? 0 : 1;
  double total[2] = {0.0, 0.0};
  for (int k = 0; k < K; ++k) {
    g[m][k] += gm[k];
    h[m][k] += hm[k];
    total[0] += h[0][k];
    total[1] += h[1][k];
  }
  // Missing rows count toward min_data_in_leaf on the side they join.
  present_rows[m] += missing_rows;
  const double min_hess = std::max(config.h_min, config.min_sum_hessian_in_leaf);
  // present_hess[0] is the left Hessian without missing rows, so the left side needs enough
  // Hessian from present bins alone, as BruteForceRootSplit requires.
  if (present_hess[0] < min_hess || total[0] < min_hess || total[1] < min_hess) return -1e18;
  if (present_rows[0] < config.min_data_in_leaf || present_rows[1] < config.min_data_in_leaf) {
    return -1e18;
  }
  double children = 0.0, parent = 0.0;
  for (int k = 0; k < K; ++k) {
    children += ReferenceScore(config, g[0][k], h[0][k]) + ReferenceScore(config, g[1][k], h[1][k]);
    parent += ReferenceScore(config, G[k], H[k]);
  }
  // Half the children's score sum minus the parent's, less min_gain_to_split, summed over all
  // outputs.
  return 0.5 * (children - parent) - config.min_gain_to_split;
}

// The bins of `mask` as a set over all 256 bins.
std::vector<bool> BinsOf(uint64_t mask) {
  std::vector<bool> in_left(256, false);
  // Only bins 0 to 63 fit in the 64-bit mask; bins 64 to 255 stay out of the set.
  for (int b = 0; b < 64; ++b) in_left[b] = ((mask >> b) & 1u) != 0;
  return in_left;
}

double ReferenceGain(const Config& config, const CategoryData& data, uint64_t mask, bool* missing_left) {
  return ReferenceGain(config, data, BinsOf(mask), missing_left);
}

// The left set of node 0 of `tree`, bin by bin.
std::vector<bool> LeftSetOf(const Tree& tree) {
  std::vector<bool> in_left(256, false);
  // Bin 0 stays false here because its route is default_left, not the left set.
  for (uint32_t b = 1; b < 256; ++b) in_left[b] = tree.GoesLeft(0, b);
  return in_left;
}

// Best gain over every proper, non-empty subset of the present bins.
double BruteForceBestGain(const Config& config, const CategoryData& data) {
  // Bit b of present marks a non-missing bin with rows; the subset cases use bins below 8.
  uint64_t present = 0;
  for (uint8_t b : data.bins[0]) {
    if (b != 0) present |= uint64_t{1} << b;
  }
  double best = -1e18;
  // (mask - 1) & present steps through every non-empty submask in falling order; for present
  // 0b1110 it visits 1110, 1100, 1010, 1000, 0110, 0100, 0010.
  for (uint64_t mask = present; mask != 0; mask = (mask - 1) & present) {
    // Every present bin on the left is not a proper subset, so it is skipped.
    if (mask == present) continue;
    bool missing_left = false;
    best = std::max(best, ReferenceGain(config, data, mask, &missing_left));
  }
  return best;
}

struct SubsetCase {
  const char* what;
  std::vector<int> rows_per_bin;  // entry 0: missing rows
  std::vector<double> effect;     // per bin
  int K;
  int max_cat_to_onehot;
  int max_cat_threshold;
};

TEST(CategorySplit, RootMatchesTheBruteForceBestSubset) {
  const std::vector<SubsetCase> cases = {
      {"three categories, one against the rest", {0, 30, 40, 25}, {0, 0.2, -1.0, 0.5}, 1, 4, 63},
      {"one against the rest with missing rows", {12, 30, 40, 25}, {0.9, 0.2, -1.0, 0.5}, 1, 4, 63},
      {"sorted scan, interleaved effects", {0, 20, 25, 30, 20, 35, 25, 20},
       {0, 1.0, -1.0, 0.8, -0.6, 1.2, -0.9, 0.1}, 1, 4, 63},
      {"sorted scan with missing rows", {15, 20, 25, 30, 20, 35, 25, 20},
       {-0.7, 1.0, -1.0, 0.8, -0.6, 1.2, -0.9, 0.1}, 1, 4, 63},
      {"sorted scan, left set from the high end", {0, 40, 20, 20, 20, 20, 20},
       {0, 2.0, -0.2, 0.1, -0.1, 0.2, 2.1}, 1, 2, 2},
      {"two outputs", {10, 20, 25, 30, 20, 35, 25}, {0.3, 1.0, -1.0, 0.8, -0.6, 1.2, -0.9}, 2, 4, 63},
  };
  for (const SubsetCase& c : cases) {
    const CategoryData data = MakeCategoryData(c.rows_per_bin, c.effect, c.K, 5);
    // lambda_v 0 makes ReferenceScore plain g * g / h, and min_data_per_group 1 keeps no bin out
    // for its row count.
    Config config;
    config.min_data_in_leaf = 5;
    config.lambda_v = 0.0;
    config.cat_smooth = 0.0;
    config.min_data_per_group = 1;
    config.max_cat_threshold = c.max_cat_threshold;
    config.max_cat_to_onehot = c.max_cat_to_onehot;
    const TreeLearner learner(config, data.bins, data.num_data, 1, {true});
    // One output goes through Grow, several through GrowMultiOutput with c.K.
    const Tree tree = c.K == 1 ? learner.Grow(data.grad, data.hess, {0}, 2, {})
                               : learner.GrowMultiOutput(data.grad, data.hess, c.K, {0}, 2, {});
    ASSERT_EQ(tree.num_leaves, 2) << c.what;
    EXPECT_EQ(tree.is_categorical[0], 1) << c.what;
    bool missing_left = false;
    const double gain = ReferenceGain(config, data, tree.cat_mask[0], &missing_left);
    const double best = BruteForceBestGain(config, data);
    // A relative tolerance lets the learner reach the best gain with a different summation order,
    // or with a different set of equal gain.
    EXPECT_NEAR(gain, best, 1e-9 * std::fabs(best)) << c.what;
    EXPECT_EQ(tree.default_left[0], missing_left ? 1 : 0) << c.what;
    // Bit 0 must stay clear, since bin 0 is routed by default_left.
    EXPECT_EQ(tree.cat_mask[0] & 1u, 0u) << c.what << ": bin 0 follows default_left";
    for (int32_t r = 0; r < data.num_data; ++r) {
      const uint8_t b = data.bins[0][r];
      const bool left = b == 0 ? missing_left : ((tree.cat_mask[0] >> b) & 1u) != 0;
      // Leaf 0 is the left child and leaf 1 the right, so each row's leaf follows from its bin
      // alone.
      ASSERT_EQ(tree.LeafOfColumns(data.bins, r), left ? 0 : 1) << c.what << ", row " << r;
    }
  }
}

// With K = 1 the two growth paths must build identical trees, here up to six leaves with groups of
// at least 5 rows.
TEST(CategorySplit, OneOutputEqualsMultiOutputWithOneOutput) {
  const CategoryData data = MakeCategoryData({10, 20, 25, 30, 20, 35, 25, 20},
                                             {0.3, 1.0, -1.0, 0.8, -0.6, 1.2, -0.9, 0.1}, 1, 9);
  Config config;
  config.min_data_in_leaf = 5;
  config.min_data_per_group = 5;
  const TreeLearner learner(config, data.bins, data.num_data, 1, {true});
  tree_test::ExpectSameTree(learner.Grow(data.grad, data.hess, {0}, 6, {}),
                            learner.GrowMultiOutput(data.grad, data.hess, 1, {0}, 6, {}));
}

// Best gain over the prefixes of the gradient / (Hessian + cat_smooth)
// order of the bins with at least min_data_per_group rows, from both ends,
// up to max_cat_threshold long, recomputed from the rows (one output).
double OrderedPrefixBestGain(const Config& config, const CategoryData& data) {
  // Per-bin sums index data.grad[r] directly, which is valid only for one output.
  std::vector<double> grad(256, 0.0), hess(256, 0.0);
  std::vector<int64_t> rows(256, 0);
  for (int32_t r = 0; r < data.num_data; ++r) {
    const int b = data.bins[0][r];
    grad[b] += data.grad[r];
    hess[b] += data.hess[r];
    ++rows[b];
  }
  std::vector<int> eligible;
  int present = 0;
  for (int b = 1; b < 256; ++b) {
    present += rows[b] > 0 ? 1 : 0;
    if (rows[b] > 0 && rows[b] >= config.min_data_per_group) eligible.push_back(b);
  }
  // stable_sort keeps bins with equal ratios in bin order, so ties give one fixed prefix order.
  std::stable_sort(eligible.begin(), eligible.end(), [&](int a, int b) {
    return grad[a] / (hess[a] + config.cat_smooth) < grad[b] / (hess[b] + config.cat_smooth);
  });
  size_t longest = std::min<size_t>(eligible.size(), config.max_cat_threshold);
  // When every present bin is eligible, a full prefix would leave the right side with no present
  // bin, so the longest prefix drops one bin.
  if (static_cast<int>(eligible.size()) == present) longest = std::min(longest, eligible.size() - 1);
  double best = -1e18;
  // end 0 takes prefixes from the lowest ratio, end 1 from the highest.
  for (int end = 0; end < 2; ++end) {
    std::vector<bool> in_left(256, false);
    for (size_t i = 0; i < longest; ++i) {
      in_left[end == 0 ? eligible[i] : eligible[eligible.size() - 1 - i]] = true;
      bool missing_left = false;
      best = std::max(best, ReferenceGain(config, data, in_left, &missing_left));
    }
  }
  return best;
}

// Every bin of a one-byte column can join a left set: with 250 categories
// the split equals the best ordered prefix, and the strongest categories,
// all past bin 63, go left together.
TEST(CategorySplit, WideColumnMatchesTheBestOrderedPrefix) {
  // Row counts 4 + (b * 7) % 23 run from 4 to 26; for example bin 23 gets 4 rows and bin 3 gets
  // 25.
  std::vector<int> rows(251, 0);
  std::vector<double> effect(251, 0.0);
  rows[0] = 40;
  for (int b = 1; b <= 250; ++b) {
    rows[b] = 4 + (b * 7) % 23;  // some below min_data_per_group
    // Bins 200, 205, ..., 250 get effect 4.0; the others fall in [-1, 1], for example bin 1 gives
    // (13 % 11) / 5 - 1 = -0.6.
    effect[b] = b >= 200 && b % 5 == 0 ? 4.0 : ((b * 13) % 11) / 5.0 - 1.0;
  }
  for (const int threshold : {63, 16}) {
    const CategoryData data = MakeCategoryData(rows, effect, 1, 11);
    Config config;
    config.min_data_in_leaf = 5;
    config.max_cat_threshold = threshold;
    const TreeLearner learner(config, data.bins, data.num_data, 1, {true});
    const Tree tree = learner.Grow(data.grad, data.hess, {0}, 2, {});
    ASSERT_EQ(tree.num_leaves, 2);
    ASSERT_EQ(tree.is_categorical[0], 1);
    const std::vector<bool> left = LeftSetOf(tree);
    bool missing_left = false;
    const double gain = ReferenceGain(config, data, left, &missing_left);
    const double best = OrderedPrefixBestGain(config, data);
    EXPECT_NEAR(gain, best, 1e-9 * std::fabs(best)) << "max_cat_threshold " << threshold;
    EXPECT_EQ(tree.default_left[0], missing_left ? 1 : 0);
    for (int b = 200; b <= 250; b += 5) {
      // A strong bin with too few rows cannot be eligible, so only the large ones are required on
      // the left.
      if (rows[b] >= config.min_data_per_group) EXPECT_TRUE(left[b]) << "bin " << b;
    }
    EXPECT_LE(std::count(left.begin(), left.end(), true), threshold);
    // The left set holds bins past 63, beyond cat_mask's 64 bits, and cat_high must then be
    // non-empty.
    ASSERT_FALSE(tree.cat_high.empty());
    for (int32_t r = 0; r < data.num_data; ++r) {
      const uint8_t b = data.bins[0][r];
      ASSERT_EQ(tree.LeafOfColumns(data.bins, r), (b == 0 ? missing_left : left[b]) ? 0 : 1) << "row " << r;
    }
  }
}

TEST(CategorySplit, GuardsLimitTheLeftSet) {
  // Bins 1..70; bin 1 has the strongest effect but too few rows to join a
  // left set, which holds at most 8 bins.
  std::vector<int> rows(71, 10);
  std::vector<double> effect(71, 0.0);
  // No missing rows, and bin 1 has 3 rows, below min_data_per_group 5.
  rows[0] = 0;
  rows[1] = 3;
  // Bins 64 to 70 share the strong effect 3.0; there are seven, so all fit within the limit of 8.
  for (int b = 1; b <= 70; ++b) effect[b] = b >= 64 ? 3.0 : (b % 3 == 0 ? 1.0 : -1.0);
  effect[1] = 5.0;
  const CategoryData data = MakeCategoryData(rows, effect, 1, 3);
  Config config;
  config.min_data_in_leaf = 5;
  config.min_data_per_group = 5;
  config.max_cat_threshold = 8;
  const TreeLearner learner(config, data.bins, data.num_data, 1, {true});
  const Tree tree = learner.Grow(data.grad, data.hess, {0}, 2, {});
  ASSERT_EQ(tree.num_leaves, 2);
  const std::vector<bool> left = LeftSetOf(tree);
  EXPECT_FALSE(left[1]) << "the rare bin 1 stays out";
  // Bin 0 has no rows, so its route comes from the majority rule in ReferenceGain rather than the
  // Hessian rule.
  EXPECT_FALSE(tree.GoesLeft(0, 0)) << "no missing rows: bin 0 follows the majority";
  EXPECT_LE(std::count(left.begin(), left.end(), true), 8);
  for (int b = 64; b <= 70; ++b) EXPECT_TRUE(left[b]) << "bin " << b << " has the strongest effect";
}

}  // namespace
}  // namespace quorvel
