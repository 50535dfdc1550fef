// Monotone constraints and interaction groups in the trees the learner grows.

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "learner_fixture.h"
#include "quorvel/tree/tree_constraints.h"

namespace quorvel {
namespace {

using tree_test::AllFeatures;
using tree_test::MakeRandomData;
using tree_test::RandomData;

// Leaves below child reference `child`.
void CollectLeaves(const Tree& tree, int32_t child, std::vector<int32_t>* leaves) {
  if (child < 0) {
    leaves->push_back(~child);
    return;
  }
  CollectLeaves(tree, tree.left_child[child], leaves);
  CollectLeaves(tree, tree.right_child[child], leaves);
}

// Features tested on the way to each leaf.
void CollectPaths(const Tree& tree, int32_t child, std::set<int32_t> path, std::vector<std::set<int32_t>>* paths) {
  if (child < 0) {
    paths->push_back(path);
    return;
  }
  path.insert(tree.split_feature[child]);
  CollectPaths(tree, tree.left_child[child], path, paths);
  CollectPaths(tree, tree.right_child[child], path, paths);
}

Config LearnerConfig() {
  Config config;
  config.min_data_in_leaf = 5;
  return config;
}

// Random gradients pull leaf values every way, so unconstrained trees break
// any order; the ranges must keep every leaf left of a monotone split on its
// side of every leaf right of it, and each leaf's own range non-empty.
TEST(TreeConstraints, MonotoneSplitsDivideTheLeafRanges) {
  const Config config = LearnerConfig();
  for (uint64_t seed : {1u, 2u, 3u}) {
    const RandomData data = MakeRandomData(3000, {30, 30, 30}, 1, 0.1, seed);
    const std::vector<int8_t> monotone = {1, -1, 0};
    const TreeLearner learner(config, data.bins, data.num_data, 3, {}, TreeConstraints{monotone, {}});
    const Tree tree = learner.Grow(data.grad, data.hess, AllFeatures(3), 31, {});
    ASSERT_GT(tree.num_leaves, 8);
    ASSERT_EQ(tree.leaf_lower.size(), static_cast<size_t>(tree.num_leaves));
    ASSERT_EQ(tree.leaf_upper.size(), static_cast<size_t>(tree.num_leaves));
    for (int32_t l = 0; l < tree.num_leaves; ++l) EXPECT_LE(tree.leaf_lower[l], tree.leaf_upper[l]);
    int constrained_splits = 0;
    for (int32_t node = 0; node < tree.NumNodes(); ++node) {
      const int8_t sign = monotone[tree.split_feature[node]];
      if (sign == 0) continue;
      ++constrained_splits;
      std::vector<int32_t> left, right;
      CollectLeaves(tree, tree.left_child[node], &left);
      CollectLeaves(tree, tree.right_child[node], &right);
      const std::vector<int32_t>& low = sign > 0 ? left : right;
      const std::vector<int32_t>& high = sign > 0 ? right : left;
      float low_max = -std::numeric_limits<float>::infinity();
      float high_min = std::numeric_limits<float>::infinity();
      for (int32_t l : low) low_max = std::max(low_max, tree.leaf_upper[l]);
      for (int32_t l : high) high_min = std::min(high_min, tree.leaf_lower[l]);
      EXPECT_LE(low_max, high_min) << "seed " << seed << " node " << node;
    }
    EXPECT_GT(constrained_splits, 1) << "seed " << seed;
  }
}

TEST(TreeConstraints, EveryPathKeepsToOneGroup) {
  const Config config = LearnerConfig();
  const std::vector<int32_t> group_of = {0, 1, 0, 2, 1, 2};
  for (int K : {1, 3}) {
    const RandomData data = MakeRandomData(3000, {20, 20, 20, 20, 20, 20}, K, 0.05, 11 + K);
    const TreeLearner learner(config, data.bins, data.num_data, 6, {}, TreeConstraints{{}, group_of});
    const Tree tree = K == 1 ? learner.Grow(data.grad, data.hess, AllFeatures(6), 31, {})
                             : learner.GrowMultiOutput(data.grad, data.hess, K, AllFeatures(6), 31, {});
    ASSERT_GT(tree.num_leaves, 8) << "K " << K;
    std::vector<std::set<int32_t>> paths;
    CollectPaths(tree, 0, {}, &paths);
    for (const std::set<int32_t>& path : paths) {
      std::set<int32_t> groups;
      for (int32_t f : path) groups.insert(group_of[f]);
      EXPECT_EQ(groups.size(), 1u) << "K " << K;
    }
  }
}

// Below the root only the root's group is searched, and only its features'
// histograms are built: the tree is the one grown on that group alone, with
// every bit. Groups {0, 2}, {1, 4} and {3, 5} sit apart in the candidate list.
TEST(TreeConstraints, GroupedTreeIsTheTreeOfItsRootGroupAlone) {
  const Config config = LearnerConfig();
  const std::vector<int32_t> group_of = {0, 1, 0, 2, 1, 2};
  for (int K : {1, 3}) {
    for (uint64_t seed : {21u, 22u, 23u}) {
      const RandomData data = MakeRandomData(3000, {20, 30, 20, 25, 20, 20}, K, 0.05, seed);
      const TreeLearner grouped(config, data.bins, data.num_data, 6, {}, TreeConstraints{{}, group_of});
      const TreeLearner alone(config, data.bins, data.num_data, 6);
      const auto grow = [&](const TreeLearner& learner, const std::vector<int32_t>& features) {
        return K == 1 ? learner.Grow(data.grad, data.hess, features, 31, {})
                      : learner.GrowMultiOutput(data.grad, data.hess, K, features, 31, {});
      };
      const Tree tree = grow(grouped, AllFeatures(6));
      ASSERT_GT(tree.num_leaves, 8) << "K " << K;
      std::vector<int32_t> root_group;
      for (int32_t f = 0; f < 6; ++f)
        if (group_of[f] == group_of[tree.split_feature[0]]) root_group.push_back(f);
      SCOPED_TRACE("K " + std::to_string(K) + ", seed " + std::to_string(seed));
      tree_test::ExpectSameTree(tree, grow(alone, root_group));
    }
  }
}

}  // namespace
}  // namespace quorvel
