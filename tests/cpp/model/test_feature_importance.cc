#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <stdexcept>
#include <vector>

#include "quorvel/common/errors.h"
#include "quorvel/model/feature_importance.h"

namespace quorvel {
namespace {

// Only the split features and gains matter to importance.
Tree Splits(std::vector<int32_t> features, std::vector<double> gains) {
  Tree tree;
  tree.num_leaves = static_cast<int32_t>(features.size()) + 1;
  tree.split_feature = std::move(features);
  tree.split_gain = std::move(gains);
  return tree;
}

// Two blocks: token trees and gate trees both count, every split once.
Model TwoBlocks() {
  Model model;
  AttentiveBlock first;
  first.token_trees = {Splits({0, 2}, {1.5, 0.25}), Splits({}, {})};
  first.gate_tree = Splits({2}, {4.0});
  AttentiveBlock second;
  second.token_trees = {Splits({0}, {0.5})};
  model.blocks = {first, second};
  return model;
}

TEST(FeatureImportance, CountsAndSumsEverySplitPerFeature) {
  const Model model = TwoBlocks();
  // Feature 3 is never split on, yet has its entry: the model has 4 features.
  EXPECT_EQ(FeatureImportance(model, 4, ImportanceType::kSplit), (std::vector<double>{2, 0, 2, 0}));
  EXPECT_EQ(FeatureImportance(model, 4, ImportanceType::kGain), (std::vector<double>{2.0, 0, 4.25, 0}));
  EXPECT_EQ(FeatureImportance(Model{}, 3, ImportanceType::kGain), (std::vector<double>(3, 0.0)));
}

TEST(FeatureImportance, GainNeedsTheGainsOnlyTrainingRecords) {
  Model loaded = TwoBlocks();
  loaded.blocks[1].token_trees[0].split_gain.clear();
  EXPECT_EQ(FeatureImportance(loaded, 3, ImportanceType::kSplit), (std::vector<double>{2, 0, 2}));
  try {
    FeatureImportance(loaded, 3, ImportanceType::kGain);
    FAIL() << "no error";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(),
                 "split gains are recorded only while training; this model was loaded from a file or "
                 "bytes without them, so only 'split' importance is available");
  }
}

// A forged or mismatched model may name any feature; the result still has
// one entry per model feature and never grows to the named index.
TEST(FeatureImportance, RefusesASplitFeatureOutsideTheModel) {
  struct Case {
    int32_t feature;
    bool in_gate;
    const char* message;
  };
  const Case cases[] = {
      {3, false, "feature_importance: block 1 token tree 0 splits on feature 3 but the model has 3 features"},
      {std::numeric_limits<int32_t>::max(), true,
       "feature_importance: block 1 gate tree splits on feature 2147483647 but the model has 3 features"},
      {-1, false, "feature_importance: block 1 token tree 0 splits on feature -1 but the model has 3 features"},
  };
  for (const Case& c : cases) {
    Model model = TwoBlocks();
    Tree& tree = c.in_gate ? model.blocks[1].gate_tree : model.blocks[1].token_trees[0];
    tree = Splits({c.feature}, {1.0});
    for (ImportanceType type : {ImportanceType::kSplit, ImportanceType::kGain}) {
      try {
        FeatureImportance(model, 3, type);
        ADD_FAILURE() << "no error for feature " << c.feature;
      } catch (const DataError& e) {
        EXPECT_STREQ(e.what(), c.message);
      }
    }
  }
}

}  // namespace
}  // namespace quorvel
