/*
 * Sums per-feature importance over every token and gate tree of every block: each split node adds
 * 1 for kSplit or its recorded gain for kGain. The result has exactly num_features entries, and
 * any node testing a feature outside that range throws before totals is indexed.
 */
#include "quorvel/model/feature_importance.h"

#include <stdexcept>
#include <string>

#include "quorvel/common/errors.h"

namespace quorvel {

std::vector<double> FeatureImportance(const Model& model, int32_t num_features, ImportanceType type) {
  const bool gain = type == ImportanceType::kGain;
  std::vector<double> totals(static_cast<size_t>(num_features), 0.0);
  // token < 0 names the block's gate tree.
  const auto add = [&](const Tree& tree, size_t block, int64_t token) {
    // A tree with no nodes has both vectors empty and passes even for kGain.
    if (gain && tree.split_gain.size() != tree.split_feature.size()) {
      throw std::invalid_argument(
          "split gains are recorded only while training; this model was loaded from a file or "
          "bytes without them, so only 'split' importance is available");
    }
    for (size_t node = 0; node < tree.split_feature.size(); ++node) {
      const int32_t f = tree.split_feature[node];
      if (f < 0 || f >= num_features) {
        const std::string which = token < 0 ? "gate tree" : "token tree " + std::to_string(token);
        throw DataError("feature_importance: block " + std::to_string(block) + " " + which +
                        " splits on feature " + std::to_string(f) + " but the model has " +
                        std::to_string(num_features) + " features");
      }
      // Indexing is in range because the check above threw otherwise.
      totals[f] += gain ? tree.split_gain[node] : 1.0;
    }
  };
  for (size_t b = 0; b < model.blocks.size(); ++b) {
    const AttentiveBlock& block = model.blocks[b];
    for (size_t p = 0; p < block.token_trees.size(); ++p) add(block.token_trees[p], b, static_cast<int64_t>(p));
    // The gate tree is reported with token -1 so the error message names it as the gate tree.
    add(block.gate_tree, b, -1);
  }
  return totals;
}

}  // namespace quorvel
