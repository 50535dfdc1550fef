/*
 * Checks the parsers for two list-valued settings. ParseMonotoneConstraints turns text into
 * per-feature values of -1, 0 or 1, and ParseFeatureGroups turns a nested list into feature
 * groups. Both throw ConfigError naming the position or the fault on bad text.
 * ResolveFeatureGroups checks the groups against the feature count and a cap on groups, sorts each
 * group and adds one group for the features left out. GroupOfFeature maps each feature to its
 * group index.
 */
#include "quorvel/config/feature_lists.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quorvel/common/errors.h"

namespace quorvel {
namespace {

using Groups = std::vector<std::vector<int32_t>>;

TEST(FeatureLists, MonotoneConstraintsParse) {
  struct Case { const char* text; std::vector<int8_t> values; };
  // Brackets, parentheses and surrounding spaces are all optional; empty or blank text means no
  // constraints.
  const Case cases[] = {
      {"", {}},
      {"  ", {}},
      {"1,-1,0", {1, -1, 0}},
      {"[1, -1, 0]", {1, -1, 0}},  // Python's str() of a list
      {"(0)", {0}},
      {" -1 ", {-1}},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseMonotoneConstraints(c.text), c.values) << c.text;
  // AnyMonotone is true only when some value is nonzero.
  EXPECT_FALSE(AnyMonotone({0, 0}));
  EXPECT_TRUE(AnyMonotone({0, -1}));
}

TEST(FeatureLists, FeatureGroupsParse) {
  struct Case { const char* text; Groups groups; };
  const Case cases[] = {
      {"auto", {}},
      {"[[0, 1], [2, 3, 4]]", {{0, 1}, {2, 3, 4}}},
      {" [ [3,1] ,[0] ] ", {{3, 1}, {0}}},  // order within a group kept until resolved
  };
  for (const Case& c : cases) EXPECT_EQ(ParseFeatureGroups(c.text), c.groups) << c.text;
}

// Each bad text is refused with a message that names the fault.
TEST(FeatureLists, BadTextIsRefusedNamingTheProblem) {
  struct Case { bool groups; const char* text; const char* message; };
  // Positions count characters from zero. In '1,,0' the second comma is at 2, in '1 0' the stray
  // text is at 2, and in '[1, 0' the missing ']' is expected at 5, the end of the text.
  const Case cases[] = {
      {false, "1,2", "monotone_constraints: feature 1 has 2; each value must be -1 (decreasing), 0 (free) or 1 (increasing)"},
      {false, "1,,0", "monotone_constraints='1,,0' is malformed: expected a whole number at position 2"},
      {false, "[1, 0", "monotone_constraints='[1, 0' is malformed: expected ']' at position 5"},
      {false, "1 0", "monotone_constraints='1 0' is malformed: unexpected text at position 2"},
      {true, "[[0, 1], [1, 2]]",
       "token_plan/interaction_constraints: feature 1 is in group 0 and in group 1; a feature may be in one group only"},
      {true, "[[0, 0]]", "token_plan/interaction_constraints: feature 0 is in group 0 twice; a feature may be in one group only"},
      {true, "[[0], []]", "token_plan/interaction_constraints: group 1 is empty"},
      {true, "[]", "token_plan/interaction_constraints: the list of feature groups is empty"},
      {true, "[[0], [-2]]", "token_plan/interaction_constraints: group 1 holds the negative index -2"},
      {true, "[[0], [1]", "token_plan/interaction_constraints='[[0], [1]' is malformed: expected ']' at position 9"},
      {true, "[[a]]", "token_plan/interaction_constraints='[[a]]' is malformed: expected a whole number at position 2"},
  };
  for (const Case& c : cases) {
    try {
      if (c.groups) {
        ParseFeatureGroups(c.text);
      } else {
        ParseMonotoneConstraints(c.text);
      }
      ADD_FAILURE() << c.text << " parsed";
    } catch (const ConfigError& e) {
      EXPECT_STREQ(e.what(), c.message) << c.text;
    }
  }
}

TEST(FeatureLists, ResolvedGroupsGatherTheFeaturesInNoGroup) {
  // Each group is sorted ({3, 1} becomes {1, 3}), and features 2, 4 and 5, which are in no group,
  // form a last group.
  EXPECT_EQ(ResolveFeatureGroups({{3, 1}, {0}}, 6, 16), (Groups{{1, 3}, {0}, {2, 4, 5}}));
  // Every feature grouped: no extra group.
  EXPECT_EQ(ResolveFeatureGroups({{1}, {0}}, 2, 16), (Groups{{1}, {0}}));
  // Feature f maps to the index of its group; for example, feature 3 is in group 0 and feature 4
  // is in the extra group 2.
  EXPECT_EQ(GroupOfFeature({{1, 3}, {0}, {2, 4, 5}}, 6), (std::vector<int32_t>{1, 0, 2, 0, 2, 2}));
  try {
    ResolveFeatureGroups({{0, 7}}, 5, 16);
    ADD_FAILURE() << "feature 7 of 5 accepted";
  } catch (const ConfigError& e) {
    EXPECT_STREQ(e.what(), "token_plan/interaction_constraints names feature 7 but the data has 5 features");
  }
  try {
    // Two named groups plus the extra one for feature 2 make 3, which exceeds the cap of 2 given
    // as the last argument.
    ResolveFeatureGroups({{0}, {1}}, 3, 2);
    ADD_FAILURE() << "three groups accepted where two may be";
  } catch (const ConfigError& e) {
    EXPECT_STREQ(e.what(),
                 "token_plan/interaction_constraints makes 3 groups (counting the one of features in no group); at "
                 "most 2 are allowed");
  }
}

}  // namespace
}  // namespace quorvel
