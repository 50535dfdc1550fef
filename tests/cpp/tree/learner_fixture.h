#pragma once

// Random binned data and exhaustive references for the tree learner tests.

#include <algorithm>
#include <cstdint>
#include <numeric>
#include <string>
#include <vector>

#include "quorvel/config/config.h"
#include "quorvel/common/random.h"
#include "quorvel/tree/split.h"
#include "quorvel/tree/tree.h"
#include "quorvel/tree/tree_learner.h"

namespace quorvel {
namespace tree_test {

struct RandomData {
  std::vector<std::vector<uint8_t>> bins;  // feature-major
  std::vector<double> grad;                // num_data * K
  std::vector<double> hess;                // num_data * K
  int32_t num_data = 0;
  int32_t K = 1;
};

// Feature f draws bins 1 .. max_bin[f] uniformly, or 0 with `missing_rate`.
inline RandomData MakeRandomData(int32_t num_data, const std::vector<int>& max_bin, int K,
                                 double missing_rate, uint64_t seed) {
  Xorshift128Plus rng(SplitMix64(seed + kGolden64), SplitMix64(seed + 2 * kGolden64));
  RandomData data;
  data.num_data = num_data;
  data.K = K;
  data.bins.assign(max_bin.size(), std::vector<uint8_t>(num_data));
  for (size_t f = 0; f < max_bin.size(); ++f) {
    for (int32_t r = 0; r < num_data; ++r) {
      const bool missing = rng.NextDouble() < missing_rate;
      data.bins[f][r] = missing ? 0 : static_cast<uint8_t>(1 + rng.Next() % max_bin[f]);
    }
  }
  data.grad.resize(static_cast<size_t>(num_data) * K);
  data.hess.resize(static_cast<size_t>(num_data) * K);
  for (size_t i = 0; i < data.grad.size(); ++i) {
    data.grad[i] = 2.0 * rng.NextDouble() - 1.0;
    data.hess[i] = 0.05 + rng.NextDouble();
  }
  return data;
}

inline std::vector<int32_t> AllFeatures(int32_t num_features) {
  std::vector<int32_t> features(num_features);
  for (int32_t f = 0; f < num_features; ++f) features[f] = f;
  return features;
}

// Textbook leaf score, kept apart from the learner's.
inline double ReferenceScore(const Config& config, double g, double h) {
  double t = g;
  if (config.lambda_l1 > 0) t = g > config.lambda_l1 ? g - config.lambda_l1
                                : g < -config.lambda_l1 ? g + config.lambda_l1 : 0.0;
  return h + config.lambda_v > 0 ? t * t / (h + config.lambda_v) : 0.0;
}

// Exhaustive root split: every (feature, threshold, missing direction) scored
// from the rows themselves; a direction counts only where the Hessian rule
// would pick it. Ties keep the earliest feature, then the lowest threshold.
inline SplitCandidate BruteForceRootSplit(const Config& config, const RandomData& data,
                                          const std::vector<int32_t>& features,
                                          const std::vector<int32_t>& rows) {
  const int K = data.K;
  const double min_hess = config.h_min > config.min_sum_hessian_in_leaf
                              ? config.h_min : config.min_sum_hessian_in_leaf;
  std::vector<double> G(K, 0.0), H(K, 0.0);
  for (int32_t r : rows) {
    for (int k = 0; k < K; ++k) {
      G[k] += data.grad[r * K + k];
      H[k] += data.hess[r * K + k];
    }
  }
  double parent = 0.0;
  for (int k = 0; k < K; ++k) parent += ReferenceScore(config, G[k], H[k]);

  SplitCandidate best;
  for (int32_t f : features) {
    int top = 1;
    for (int32_t r = 0; r < data.num_data; ++r) top = std::max<int>(top, data.bins[f][r]);
    for (int t = 1; t <= top - 1; ++t) {
      for (int missing_left = 1; missing_left >= 0; --missing_left) {
        std::vector<double> gl(K, 0.0), hl(K, 0.0), gr(K, 0.0), hr(K, 0.0);
        double hl_present = 0.0, hr_present = 0.0;
        int64_t nl = 0, nr = 0;
        for (int32_t r : rows) {
          const int b = data.bins[f][r];
          const bool left = b == 0 ? missing_left == 1 : b <= t;
          for (int k = 0; k < K; ++k) {
            (left ? gl : gr)[k] += data.grad[r * K + k];
            (left ? hl : hr)[k] += data.hess[r * K + k];
            if (b != 0) (left ? hl_present : hr_present) += data.hess[r * K + k];
          }
          ++(left ? nl : nr);
        }
        const bool rule_left = hr_present >= hl_present;
        if ((missing_left == 1) != rule_left) continue;
        double hl_total = 0.0, hr_total = 0.0;
        for (int k = 0; k < K; ++k) {
          hl_total += hl[k];
          hr_total += hr[k];
        }
        if (hl_present < min_hess || hl_total < min_hess || hr_total < min_hess) continue;
        if (nl < config.min_data_in_leaf || nr < config.min_data_in_leaf) continue;
        double children = 0.0;
        for (int k = 0; k < K; ++k) {
          children += ReferenceScore(config, gl[k], hl[k]) + ReferenceScore(config, gr[k], hr[k]);
        }
        const double gain = 0.5 * (children - parent) - config.min_gain_to_split;
        if (gain > best.gain) {
          best.gain = gain;
          best.feature = f;
          best.threshold = t;
          best.default_left = missing_left;
        }
      }
    }
  }
  return best;
}

// Leaf of every row by the tree's routing.
inline std::vector<int32_t> LeafOfEveryRow(const Tree& tree, const RandomData& data) {
  std::vector<int32_t> leaves(data.num_data);
  for (int32_t r = 0; r < data.num_data; ++r) leaves[r] = tree.LeafOfColumns(data.bins, r);
  return leaves;
}

inline void ExpectSameTree(const Tree& a, const Tree& b) {
  EXPECT_EQ(a.num_leaves, b.num_leaves);
  EXPECT_EQ(a.split_feature, b.split_feature);
  EXPECT_EQ(a.threshold_bin, b.threshold_bin);
  EXPECT_EQ(a.default_left, b.default_left);
  EXPECT_EQ(a.left_child, b.left_child);
  EXPECT_EQ(a.right_child, b.right_child);
  EXPECT_EQ(a.is_categorical, b.is_categorical);
  EXPECT_EQ(a.cat_mask, b.cat_mask);
  EXPECT_EQ(a.cat_high, b.cat_high);
}

inline std::vector<int32_t> AllRows(int32_t num_rows) {
  std::vector<int32_t> rows(num_rows);
  std::iota(rows.begin(), rows.end(), 0);
  return rows;
}

// A tree grown to two leaves has the root split the exhaustive search found
// (`expected`), or stays one leaf where no split gains. Returns whether the
// learner made that split, so the caller can go on to check more of it.
inline bool ExpectRootSplit(const Tree& tree, const SplitCandidate& expected, const std::string& what) {
  if (expected.gain <= 0) {
    EXPECT_EQ(tree.num_leaves, 1) << what;
    return false;
  }
  EXPECT_EQ(tree.num_leaves, 2) << what;
  if (tree.num_leaves != 2) return false;
  EXPECT_EQ(tree.split_feature[0], expected.feature) << what;
  EXPECT_EQ(tree.threshold_bin[0], expected.threshold) << what;
  EXPECT_EQ(tree.default_left[0], expected.default_left) << what;
  return true;
}

}  // namespace tree_test
}  // namespace quorvel
