// User feature groups: the tokens above tier 0, interaction groups at tier 0.

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <vector>

#include "quorvel/boosting/booster.h"
#include "quorvel/common/errors.h"
#include "quorvel/common/random.h"
#include "quorvel/data/dataset.h"

namespace quorvel {
namespace {

constexpr int32_t kRows = 600;
constexpr int32_t kFeatures = 6;

// y mixes every feature with products across the groups below, so trees
// would gladly combine them.
std::shared_ptr<const Dataset> Data(const Config& config) {
  Xorshift128Plus rng(SplitMix64(5), SplitMix64(6));
  std::vector<float> X, y;
  X.assign(static_cast<size_t>(kRows) * kFeatures, 0.0f);
  y.assign(kRows, 0.0f);
  for (int32_t r = 0; r < kRows; ++r) {
    float* row = X.data() + static_cast<size_t>(r) * kFeatures;
    for (int32_t f = 0; f < kFeatures; ++f) row[f] = static_cast<float>(rng.NextDouble());
    y[r] = row[0] * row[1] + row[2] * row[3] - row[4] * row[5] + row[0];
  }
  // Passing the config to Build lets the dataset take its token plan from config.token_plan, which
  // the tests then read back through GetTokenPlan.
  return Dataset::Build(X.data(), kRows, kFeatures, y.data(), nullptr, nullptr, 0, config);
}

// Features tested on the way to each leaf below child reference `child`.
void CollectPaths(const Tree& tree, int32_t child, std::set<int32_t> path, std::vector<std::set<int32_t>>* paths) {
  // A negative child reference, or a tree with no nodes at all, is a leaf, so the features
  // gathered so far form one finished path.
  if (child < 0 || tree.NumNodes() == 0) {
    paths->push_back(path);
    return;
  }
  // `path` is a by-value copy, so inserting here only affects this branch and its descendants, not
  // the sibling subtree.
  path.insert(tree.split_feature[child]);
  CollectPaths(tree, tree.left_child[child], path, paths);
  CollectPaths(tree, tree.right_child[child], path, paths);
}

// The plan "[[2, 0], [1, 4]]" is expected back with each group sorted ascending, plus the leftover
// features 3 and 5 as a third group, giving three tokens.
const std::vector<std::vector<int32_t>> kTokens = {{0, 2}, {1, 4}, {3, 5}};  // the last: features in no group

// Eight iterations and a leaf minimum of 5 rows out of 600 keep training short while still letting
// trees grow several splits.
Config GroupsConfig(int32_t tier) {
  Config config;
  config.objective = "regression";
  config.tier = tier;
  config.num_iterations = 8;
  config.min_data_in_leaf = 5;
  config.token_plan = "[[2, 0], [1, 4]]";
  return config;
}

TEST(FeatureGroups, TokenTreesKeepToTheirGroupAboveTierZero) {
  for (int32_t tier : {1, 2}) {
    const Config config = GroupsConfig(tier);
    std::shared_ptr<const Dataset> data = Data(config);
    EXPECT_EQ(data->GetTokenPlan().token_features, kTokens);
    Booster booster(config, data);
    EXPECT_EQ(booster.GetConfig().num_tokens, 3);  // from the groups, not the default 8
    booster.Train();
    int splits = 0;
    for (const AttentiveBlock& block : booster.GetModel().blocks) {
      ASSERT_EQ(block.num_tokens, 3);
      for (int32_t p = 0; p < 3; ++p) {
        const std::set<int32_t> token(kTokens[p].begin(), kTokens[p].end());
        // Every split in token tree p must test a feature from group p; a feature from another
        // group fails for this tier.
        for (int32_t f : block.token_trees[p].split_feature) EXPECT_TRUE(token.count(f)) << "tier " << tier;
        splits += block.token_trees[p].NumNodes();
      }
    }
    // More than 20 splits across the blocks shows the group check above ran over real trees and
    // not mostly empty ones.
    EXPECT_GT(splits, 20) << "tier " << tier;
  }
}

TEST(FeatureGroups, TierZeroPathsKeepToOneGroup) {
  Config config = GroupsConfig(0);
  config.learning_rate = 0.5;  // each group's share soon leads
  Booster booster(config, Data(config));
  booster.Train();
  std::set<int32_t> groups_used;
  for (const AttentiveBlock& block : booster.GetModel().blocks) {
    ASSERT_EQ(block.token_trees.size(), 1u);
    std::vector<std::set<int32_t>> paths;
    // Tier 0 builds one tree per block, so every root-to-leaf path from node 0 is checked for
    // mixing groups.
    CollectPaths(block.token_trees[0], 0, {}, &paths);
    for (const std::set<int32_t>& path : paths) {
      std::set<int32_t> groups;
      for (int32_t f : path) {
        for (int32_t g = 0; g < 3; ++g) {
          if (std::set<int32_t>(kTokens[g].begin(), kTokens[g].end()).count(f)) groups.insert(g);
        }
      }
      EXPECT_LE(groups.size(), 1u);
      groups_used.insert(groups.begin(), groups.end());
    }
  }
  EXPECT_GT(groups_used.size(), 1u);  // the trees did use several groups, one at a time
}

TEST(FeatureGroups, BoosterRefusesADatasetWithOtherTokens) {
  // The dataset is built with the "auto" plan, while the booster below gets the explicit plan, so
  // the two token sets differ.
  Config built = GroupsConfig(1);
  built.token_plan = "auto";
  std::shared_ptr<const Dataset> data = Data(built);
  try {
    Booster booster(GroupsConfig(1), data);
    // Reached only when the Booster constructor accepted the mismatched dataset without throwing.
    ADD_FAILURE() << "a dataset planned otherwise was accepted";
  } catch (const ConfigError& e) {
    EXPECT_STREQ(e.what(),
                 "token_plan differs from the training dataset's tokens: build the dataset with the same "
                 "token_plan and tier");
  }
}

}  // namespace
}  // namespace quorvel
