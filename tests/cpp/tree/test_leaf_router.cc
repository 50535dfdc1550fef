#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "quorvel/config/config.h"
#include "quorvel/tree/leaf_router.h"
#include "quorvel/tree/tree_learner.h"
#include "tree/learner_fixture.h"

namespace quorvel {
namespace {

// Routed leaves land at every stride-th entry of a range and equal the
// row-by-row walk, for grown trees with missing bins and a category-set
// feature, and for a one-leaf tree; entries in between stay untouched.
TEST(LeafRouterTest, RoutesRangesLikeTheRowWalk) {
  const tree_test::RandomData data = tree_test::MakeRandomData(3000, {40, 9, 200}, 1, 0.1, 5);
  Config config;
  config.min_data_in_leaf = 5;
  const TreeLearner learner(config, data.bins, data.num_data, 3, {false, true, false});
  const std::vector<Tree> trees = {
      learner.Grow(data.grad, data.hess, tree_test::AllFeatures(3), 31, {}), Tree{}};
  ASSERT_GT(trees[0].num_leaves, 10);
  for (const Tree& tree : trees) {
    const LeafRouter router(tree, data.bins);
    constexpr int16_t kUntouched = -7;
    std::vector<int16_t> leaf(2 * data.num_data, kUntouched);
    router.Route(0, 1234, leaf.data(), 2);
    router.Route(1234, data.num_data, leaf.data(), 2);
    for (int32_t r = 0; r < data.num_data; ++r) {
      ASSERT_EQ(leaf[2 * r], tree.LeafOfColumns(data.bins, r)) << "row " << r;
      ASSERT_EQ(leaf[2 * r + 1], kUntouched) << "row " << r;
    }
  }
}

}  // namespace
}  // namespace quorvel
