#pragma once

#include <cstdint>
#include <vector>

#include "quorvel/model/model.h"

namespace quorvel {

enum class ImportanceType {
  kSplit,  // number of splits on the feature
  kGain,   // summed gain of those splits; recorded only while training
};

// One value per feature 0..num_features-1 over every token and gate tree of
// every block. Throws std::invalid_argument for kGain when a tree with
// splits has no gains (a model read from a file), and DataError when a tree
// tests a feature outside 0..num_features-1: the result is never larger
// than the model's feature count, whatever a file claims.
std::vector<double> FeatureImportance(const Model& model, int32_t num_features, ImportanceType type);

}  // namespace quorvel
