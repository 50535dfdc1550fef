#include "quorvel/model/feature_meaning.h"

#include <gtest/gtest.h>

#include <string>

namespace quorvel {
namespace {

// What the model-file tests do not reach: tables that a file cannot express,
// and the bounds when the feature count is unknown (a model without bin
// mappers). A file's faults are in tests/cpp/io/test_serializer.cc.
TEST(FeatureMeaningTest, ProblemsBeyondWhatAFileExpresses) {
  CategoryTable mixed;  // kind says strings, but the values are integers
  mixed.integers = {1, 2};
  CategoryTable far;
  far.feature = 1000;
  far.strings = {"a"};
  const struct {
    const char* name;
    FeatureMeaning meaning;
    size_t num_features;
    std::string problem;
  } cases[] = {
      {"values_of_another_kind", {{}, {mixed}}, 3,
       "category table of feature 0 holds values of another kind than its own"},
      {"names_bound_the_tables_without_a_feature_count", {{"a", "b"}, {far}}, 0,
       "category table of feature 1000: the model has 2 features"},
      {"nothing_bounds_them_without_names_either", {{}, {far}}, 0, ""},
      {"names_of_any_count_without_a_feature_count", {{"a", "b", "c"}, {}}, 0, ""},
      {"empty", {}, 4, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FeatureMeaningProblem(c.meaning, c.num_features), c.problem) << c.name;
  }
}

}  // namespace
}  // namespace quorvel
