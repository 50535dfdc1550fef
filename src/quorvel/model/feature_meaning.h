#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace quorvel {

// What a categorical feature's codes stand for: code i is the i-th value,
// of one kind. Only the vector of that kind holds values.
enum class CategoryKind : uint8_t { kString = 0, kInteger = 1, kReal = 2 };

struct CategoryTable {
  int32_t feature = 0;                        // index of the categorical feature
  CategoryKind kind = CategoryKind::kString;  // which vector below holds the values
  std::vector<std::string> strings;           // kind kString
  std::vector<int64_t> integers;              // kind kInteger
  std::vector<double> reals;                  // kind kReal
};

// What a model's features mean to its user. Training and prediction never
// read it: it travels with the model so that raw frames can be coded the way
// they were at training.
struct FeatureMeaning {
  std::vector<std::string> feature_names;      // one per feature, or none
  std::vector<CategoryTable> category_tables;  // at most one per feature
};

// Number of values a table holds (of its kind).
size_t NumCategories(const CategoryTable& table);

// "" when `meaning` fits a model of `num_features` features (0 = unknown),
// else what is wrong: a names count other than the feature count, a table
// for a feature out of range (also of the names, when the feature count is
// unknown) or for a feature that has another, values of another kind than
// the table's, a NaN value, a repeated value (a code must say which category
// it is), or a name or string that is not UTF-8.
std::string FeatureMeaningProblem(const FeatureMeaning& meaning, size_t num_features);

}  // namespace quorvel
