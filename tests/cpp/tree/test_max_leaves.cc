#include "quorvel/tree/max_leaves.h"

#include <gtest/gtest.h>

#include <vector>

namespace quorvel {
namespace {

TEST(MaxLeaves, LargestCountAndAtLeastOne) {
  EXPECT_EQ(MaxLeaves({3, 7, 2, 7}), 7);
  EXPECT_EQ(MaxLeaves({1}), 1);
  // No trees still size the tables for one leaf.
  EXPECT_EQ(MaxLeaves({}), 1);
}

}  // namespace
}  // namespace quorvel
