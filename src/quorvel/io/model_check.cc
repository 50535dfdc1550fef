/*
 * Checks a deserialized Model's structure and throws IOError naming the block or tree and the
 * field at fault. CheckModel checks the output count and feature meanings, then runs CheckBlock on
 * each block. CheckBlock checks ranges and array sizes derived from tokens, heads, outputs and
 * leaf counts, and calls CheckTree on every token tree and the gate tree. Feature indices and wide
 * category sets are checked against the bin mappers only after that. CheckWideSets depends on
 * CheckTree having rejected zero last words and on CheckFeatures having bounded split_feature.
 */
#include "quorvel/io/model_check.h"

#include <algorithm>
#include <cstddef>
#include <vector>

#include "quorvel/common/errors.h"
#include "quorvel/config/attention_modes.h"

namespace quorvel {
namespace {

// Every failure message starts with "Invalid model: " and the location string `what`.
[[noreturn]] void Fail(const std::string& what, const std::string& problem) {
  throw IOError("Invalid model: " + what + ": " + problem);
}

void CheckRange(const std::string& what, const char* field, int64_t value, int64_t lo,
                int64_t hi) {
  if (value < lo || value > hi) {
    Fail(what, std::string(field) + "=" + std::to_string(value) + " is outside [" +
                   std::to_string(lo) + ", " + std::to_string(hi) + "]");
  }
}

// Compared as int64 so a negative expected count can never equal an unsigned size.
void CheckSize(const std::string& what, const char* field, size_t actual, int64_t expected) {
  if (static_cast<int64_t>(actual) != expected) {
    Fail(what, std::string(field) + " has " + std::to_string(actual) + " entries, expected " +
                   std::to_string(expected));
  }
}

void CheckChild(const std::string& what, const char* side, int32_t node, int32_t child,
                int32_t num_nodes, int32_t num_leaves) {
  // A non-negative child must be a later node, which rules out cycles and back edges; a negative
  // child names leaf ~child. Example with 3 leaves (2 nodes): -3 is leaf 2 and passes, -4 is leaf
  // 3 and fails.
  const bool ok = child >= 0 ? (child > node && child < num_nodes) : (~child < num_leaves);
  if (!ok) {
    Fail(what, std::string(side) + "[" + std::to_string(node) + "]=" + std::to_string(child) +
                   " is not a later node or a leaf of a tree with " +
                   std::to_string(num_leaves) + " leaves");
  }
}

void CheckFeatures(const Tree& tree, const std::string& what, size_t num_features) {
  for (size_t i = 0; i < tree.split_feature.size(); ++i) {
    // The cast sends any negative index to a huge value, so it fails here too.
    if (static_cast<size_t>(tree.split_feature[i]) >= num_features) {
      Fail(what, "split_feature[" + std::to_string(i) + "]=" +
                     std::to_string(tree.split_feature[i]) + " but the model has " +
                     std::to_string(num_features) + " features");
    }
  }
}

// The largest bin a row can have for the feature of `mapper` (MapValue
// keeps the low 8 bits).
uint32_t LargestBin(const BinMapper& mapper) {
  // A categorical feature's largest bin is the largest of its category bins' low 8 bits. A numeric
  // feature's is its bound count clamped to [1, 255]: 300 bounds give 255, and none give 1.
  if (mapper.type == FeatureType::Categorical) {
    uint32_t largest = 0;
    for (const int32_t bin : mapper.category_bins) largest = std::max(largest, static_cast<uint32_t>(bin) & 0xFFu);
    return largest;
  }
  return static_cast<uint32_t>(std::min<size_t>(std::max<size_t>(mapper.upper_bounds.size(), 1), 255));
}

// Category sets past bin 63 stay within the bins of the node's feature.
void CheckWideSets(const Tree& tree, const std::string& what, const std::vector<BinMapper>& mappers) {
  for (size_t node = 0; node < tree.cat_high.size(); ++node) {
    const std::vector<uint64_t>& words = tree.cat_high[node];
    if (words.empty()) continue;
    // Word w covers bins 64(w+1) to 64(w+1)+63, so the top bin is 64 + 64·(words - 1) + the index
    // of the highest set bit of the last word. A single word 0x5 gives 64 + 0 + 2 = 66. CheckTree
    // has already rejected a zero last word, for which __builtin_clzll is undefined.
    const uint32_t top = 64 + 64 * static_cast<uint32_t>(words.size() - 1) +
                         (63 - static_cast<uint32_t>(__builtin_clzll(words.back())));
    const int32_t f = tree.split_feature[node];
    // Safe to index only because CheckFeatures ran first on this tree and bounded `f` by the
    // mapper count.
    const uint32_t largest = LargestBin(mappers[f]);
    if (top > largest) {
      Fail(what, "the category set of node " + std::to_string(node) + " holds bin " + std::to_string(top) +
                     " but feature " + std::to_string(f) + " has bins up to " + std::to_string(largest));
    }
  }
}

void CheckBlock(const AttentiveBlock& block, const std::string& what, int32_t model_outputs) {
  if (block.num_outputs != model_outputs) {
    Fail(what, "num_outputs=" + std::to_string(block.num_outputs) + " but the model has " +
                   std::to_string(model_outputs));
  }
  CheckRange(what, "num_tokens", block.num_tokens, 1, kMaxTokens);
  CheckRange(what, "num_heads", block.num_heads, 1, kMaxHeads);
  CheckRange(what, "d_attn", block.d_attn, 1, kMaxDAttn);
  CheckRange(what, "tier", block.tier, 0, 2);
  AttentionMode mode{};
  if (!Parse(block.attention_mode, &mode)) {
    Fail(what, "attention_mode='" + block.attention_mode + "' is not 'qk_leaf' or 'score_tree'");
  }
  const bool qk_leaf = mode == AttentionMode::kQkLeaf;

  // The letters follow the block's dimensions: P tokens, H heads, V outputs, d attention width.
  const int64_t P = block.num_tokens;
  const int64_t H = block.num_heads;
  const int64_t V = block.num_outputs;
  const int64_t d = block.d_attn;
  CheckSize(what, "token_trees", block.token_trees.size(), P);
  CheckSize(what, "token_leaves", block.token_leaves.size(), P);
  int64_t total_leaves = 0;
  for (int64_t p = 0; p < P; ++p) {
    const Tree& tree = block.token_trees[p];
    CheckTree(tree, what + " token tree " + std::to_string(p));
    if (block.token_leaves[p] != tree.num_leaves) {
      Fail(what, "token_leaves[" + std::to_string(p) + "]=" +
                     std::to_string(block.token_leaves[p]) + " but token tree " +
                     std::to_string(p) + " has " + std::to_string(tree.num_leaves) + " leaves");
    }
    total_leaves += tree.num_leaves;
  }
  CheckTree(block.gate_tree, what + " gate tree");
  if (block.gate_leaves != block.gate_tree.num_leaves) {
    Fail(what, "gate_leaves=" + std::to_string(block.gate_leaves) + " but the gate tree has " +
                   std::to_string(block.gate_tree.num_leaves) + " leaves");
  }

  const int64_t G = block.gate_leaves;
  // Example: P = 4, H = 2, d = 8, G = 4. A qk_leaf gate table needs 4·2·8 = 64 entries, and a
  // score_tree table needs 4·2·4 = 32.
  const int64_t query_dim = qk_leaf ? d : P;
  // Keys hold H·d values per leaf over all token trees. With H = 2, d = 8 and 16 leaves that is
  // 256, and self-attention queries and keys must match that count.
  const int64_t key_entries = H * d * total_leaves;
  CheckSize(what, "leaf_values", block.leaf_values.size(), V * total_leaves);
  CheckSize(what, "gate_table", block.gate_table.size(), G * H * query_dim);
  CheckSize(what, "keys", block.keys.size(), key_entries);
  CheckSize(what, "readout_bias", block.readout_bias.size(), H * P);

  // Self-attention exists only at tier 2, and then either fully or not at all.
  const bool has_self_attn =
      !block.sa_queries.empty() || !block.sa_keys.empty() || !block.sa_bias.empty();
  if (has_self_attn) {
    if (block.tier < 2) {
      Fail(what, "self-attention arrays are present at tier " + std::to_string(block.tier));
    }
    CheckSize(what, "sa_queries", block.sa_queries.size(), key_entries);
    CheckSize(what, "sa_keys", block.sa_keys.size(), key_entries);
    CheckSize(what, "sa_bias", block.sa_bias.size(), H * P * P);
  }
  if (!block.attn_masks.empty()) {
    if (block.tier < 2) {
      Fail(what, "attn_masks are present at tier " + std::to_string(block.tier));
    }
    CheckSize(what, "attn_masks", block.attn_masks.size(), P);
  }
}

}  // namespace

// A one-leaf tree has zero nodes, so every per-node array must be empty.
void CheckTree(const Tree& tree, const std::string& what) {
  CheckRange(what, "num_leaves", tree.num_leaves, 1, kMaxTreeLeaves);
  const int32_t num_nodes = tree.num_leaves - 1;
  CheckSize(what, "split_feature", tree.split_feature.size(), num_nodes);
  CheckSize(what, "threshold_bin", tree.threshold_bin.size(), num_nodes);
  CheckSize(what, "default_left", tree.default_left.size(), num_nodes);
  CheckSize(what, "left_child", tree.left_child.size(), num_nodes);
  CheckSize(what, "right_child", tree.right_child.size(), num_nodes);
  CheckSize(what, "is_categorical", tree.is_categorical.size(), num_nodes);
  // cat_mask is optional: either absent or one entry per node.
  if (!tree.cat_mask.empty()) CheckSize(what, "cat_mask", tree.cat_mask.size(), num_nodes);
  for (int32_t node = 0; node < num_nodes; ++node) {
    if (tree.split_feature[node] < 0) {
      Fail(what, "split_feature[" + std::to_string(node) + "]=" +
                     std::to_string(tree.split_feature[node]) + " is negative");
    }
    CheckChild(what, "left_child", node, tree.left_child[node], num_nodes, tree.num_leaves);
    CheckChild(what, "right_child", node, tree.right_child[node], num_nodes, tree.num_leaves);
  }
  // cat_high may be shorter than the node list, with missing nodes having no wide set; only a
  // longer one is refused, and CheckSize just words the message.
  if (tree.cat_high.size() > static_cast<size_t>(num_nodes)) {
    CheckSize(what, "cat_high", tree.cat_high.size(), num_nodes);
  }
  for (size_t node = 0; node < tree.cat_high.size(); ++node) {
    const std::vector<uint64_t>& words = tree.cat_high[node];
    if (words.empty()) continue;
    if (tree.is_categorical[node] == 0) {
      Fail(what, "node " + std::to_string(node) + " has category words but no category-set split");
    }
    // Bins are 8-bit: three words past the first 64 bins reach bin 255.
    if (words.size() > 3 || words.back() == 0) {
      Fail(what, "the category set of node " + std::to_string(node) + " has " + std::to_string(words.size()) +
                     " words past bin 63, the last " + (words.back() == 0 ? "zero" : "beyond bin 255"));
    }
  }
}

void CheckModel(const Model& model) {
  if (model.num_outputs < 1) {
    throw IOError("Invalid model: num_outputs=" + std::to_string(model.num_outputs) +
                  " is below 1");
  }
  // Each output costs every block a value per leaf, so with blocks their
  // sizes bound the count; without, only the initial scores can back it.
  if (model.blocks.empty() &&
      static_cast<size_t>(model.num_outputs) > std::max<size_t>(1, model.init_score.size())) {
    throw IOError("Invalid model: the model declares " + std::to_string(model.num_outputs) +
                  " outputs but has no blocks and " + std::to_string(model.init_score.size()) +
                  " initial scores");
  }
  const size_t num_features = model.bin_mappers.size();
  // An empty string means no problem was found.
  const std::string meaning_problem = FeatureMeaningProblem(model.meaning, num_features);
  if (!meaning_problem.empty()) throw IOError("Invalid model: " + meaning_problem);
  for (size_t b = 0; b < model.blocks.size(); ++b) {
    const AttentiveBlock& block = model.blocks[b];
    const std::string what = "block " + std::to_string(b);
    CheckBlock(block, what, model.num_outputs);
    // Without bin mappers the booster's training features are used, whose
    // count only prediction knows.
    if (num_features == 0) continue;
    for (size_t p = 0; p < block.token_trees.size(); ++p) {
      CheckFeatures(block.token_trees[p], what + " token tree " + std::to_string(p),
                    num_features);
      CheckWideSets(block.token_trees[p], what + " token tree " + std::to_string(p), model.bin_mappers);
    }
    CheckFeatures(block.gate_tree, what + " gate tree", num_features);
    CheckWideSets(block.gate_tree, what + " gate tree", model.bin_mappers);
  }
}

}  // namespace quorvel
