/*
 * Moves category sets that reach past bin 63 between a model's trees and their file section. Trees
 * are indexed per block as token trees 0..P-1 with the gate tree at P, both in TreeAt and
 * ForEachTree. The writer makes two passes over the same ForEachTree walk, one to count the
 * non-empty sets and one to write them, so the count matches and entries come out in ascending
 * (block, tree, node) order. The reader demands exactly that order, checks every index against
 * trees already read, and stores the words into cat_high.
 */
#include "quorvel/io/wide_category_sets.h"

#include <string>
#include <tuple>

#include "quorvel/common/errors.h"
#include "quorvel/io/byte_codec.h"
#include "quorvel/io/serializer.h"

namespace quorvel {
namespace {

// Passed to byte_codec::Require as the fixed bytes of one entry, for the whole count and again per
// entry.
constexpr size_t kMinEntryBytes = 4 * 4;  // the four u32

// Tree `t` of `block`: token trees first, then the gate tree.
Tree* TreeAt(AttentiveBlock& block, uint32_t t) {
  if (t < block.token_trees.size()) return &block.token_trees[t];
  // With P = 3, t = 0..2 gives token trees, t = 3 the gate tree and t = 4 nullptr.
  return t == block.token_trees.size() ? &block.gate_tree : nullptr;
}

template <typename Visit>
void ForEachTree(const Model& model, Visit visit) {
  for (size_t b = 0; b < model.blocks.size(); ++b) {
    const AttentiveBlock& block = model.blocks[b];
    for (size_t t = 0; t < block.token_trees.size(); ++t) visit(b, t, block.token_trees[t]);
    visit(b, block.token_trees.size(), block.gate_tree);
  }
}

}  // namespace

bool HasWideCategorySets(const Model& model) {
  bool found = false;
  // Once found is true, the short-circuit skips HasWideSets for the remaining trees.
  ForEachTree(model, [&](size_t, size_t, const Tree& tree) { found = found || tree.HasWideSets(); });
  return found;
}

void WriteWideCategorySets(std::vector<uint8_t>& buf, const Model& model) {
  // The count precedes the entries in the payload, so it needs its own pass.
  size_t count = 0;
  ForEachTree(model, [&](size_t, size_t, const Tree& tree) {
    for (const std::vector<uint64_t>& words : tree.cat_high) count += words.empty() ? 0 : 1;
  });
  byte_codec::WriteCount(buf, count);
  ForEachTree(model, [&](size_t b, size_t t, const Tree& tree) {
    for (size_t node = 0; node < tree.cat_high.size(); ++node) {
      const std::vector<uint64_t>& words = tree.cat_high[node];
      if (words.empty()) continue;
      byte_codec::WriteCount(buf, b);
      byte_codec::WriteCount(buf, t);
      byte_codec::WriteCount(buf, node);
      byte_codec::WriteCount(buf, words.size());
      for (const uint64_t word : words) byte_codec::WriteU64(buf, word);
    }
  });
}

void ReadWideCategorySets(const uint8_t* data, size_t& pos, size_t end, Model& model) {
  const uint32_t count = byte_codec::ReadCount(data, pos, end, "wide category set count");
  byte_codec::Require(pos, end, count, kMinEntryBytes, "wide category sets");
  // int64 fields starting at -1 sort below every u32 index, so any first entry passes the order
  // check.
  std::tuple<int64_t, int64_t, int64_t> previous{-1, -1, -1};
  for (uint32_t e = 0; e < count; ++e) {
    // Checks the fixed fields of this entry before the three u32 reads; the word count comes
    // through ReadCount.
    byte_codec::Require(pos, end, 1, kMinEntryBytes, "wide category set");
    const uint32_t b = Serializer::ReadU32(data, pos);
    const uint32_t t = Serializer::ReadU32(data, pos);
    const uint32_t node = Serializer::ReadU32(data, pos);
    const std::string what = "wide category set " + std::to_string(e) + " (block " + std::to_string(b) +
                             ", tree " + std::to_string(t) + ", node " + std::to_string(node) + ")";
    const std::tuple<int64_t, int64_t, int64_t> at{b, t, node};
    // Tuples compare lexicographically and must strictly increase: (0,2,9) then (0,3,0) passes,
    // while a repeated (0,2,5) fails.
    if (!(previous < at)) throw IOError("Invalid model: " + what + " is out of order or repeated");
    previous = at;
    Tree* tree = b < model.blocks.size() ? TreeAt(model.blocks[b], t) : nullptr;
    // This checks only that the node exists in the named tree.
    if (tree == nullptr || node >= static_cast<uint32_t>(tree->NumNodes())) {
      throw IOError("Invalid model: " + what + " names no node of the model");
    }
    const uint32_t num_words = byte_codec::ReadCount(data, pos, end, "wide category set words");
    byte_codec::Require(pos, end, num_words, 8, "wide category set words");
    if (num_words == 0) throw IOError("Invalid model: " + what + " has no words");
    // cat_high may be shorter than the tree; growing it leaves the new entries empty, which means
    // no wide set.
    if (tree->cat_high.size() <= node) tree->cat_high.resize(node + 1);
    std::vector<uint64_t>& words = tree->cat_high[node];
    words.resize(num_words);
    for (uint64_t& word : words) word = byte_codec::ReadU64(data, pos);
  }
}

}  // namespace quorvel
