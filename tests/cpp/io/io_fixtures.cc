/*
 * Builds synthetic models and their file bytes by hand, so serializer tests can check reading and
 * writing against an independent encoding. MakeModel derives every tree, table and mapper
 * deterministically from a ModelShape, drawing float values from one counter shared across blocks.
 * WriteRawModel lays a model out field by field in the little-endian layout of a given format
 * version, adding the meaning and wide category sets as tagged sections from version 4.
 * WithSections and WithHeader patch an existing file, and every writer ends with SealChecksum,
 * which must run last because it covers all earlier bytes.
 */
#include "io/io_fixtures.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <sstream>
#include <utility>

#include "model/block_fixture.h"
#include "quorvel/io/serializer.h"
#include "quorvel/model/model_trees.h"
#include "quorvel/tree/tree_covers.h"

namespace quorvel::testing_io {
namespace {

// Distinct, exactly representable values, with a NaN and an infinity mixed
// in to show that values travel bit for bit.
float Filled(uint32_t& counter) {
  // Each call advances the shared counter, so values do not repeat across arrays or blocks. For
  // example, k = 1 gives (1 - 20) * 0.125 + 0.001 = -2.374, k = 7 gives negative infinity and k =
  // 13 gives NaN.
  const uint32_t k = counter++;
  if (k % 97 == 13) return std::numeric_limits<float>::quiet_NaN();
  if (k % 89 == 7) return -std::numeric_limits<float>::infinity();
  return static_cast<float>(static_cast<int32_t>(k % 41) - 20) * 0.125f + 1e-3f * k;
}

// Reinterprets the value's storage as its bit pattern, so comparisons treat NaN as equal to itself
// and 0.0 as unequal to -0.0.
uint32_t Bits(float value) {
  uint32_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  return bits;
}

uint64_t Bits(double value) {
  uint64_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  return bits;
}

// Compares float or double vectors element by element through the matching Bits overload; a size
// mismatch stops before any element is read.
template <class T>
void ExpectSameBits(const std::vector<T>& expected, const std::vector<T>& actual, const std::string& what) {
  ASSERT_EQ(expected.size(), actual.size()) << what;
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(Bits(expected[i]), Bits(actual[i])) << what << "[" << i << "]";
  }
}

void ExpectFloatsEqual(const std::vector<float>& expected, const std::vector<float>& actual,
                       const std::string& what) {
  ExpectSameBits(expected, actual, what);
}

// Compares every stored tree field; covers go through the bit comparison, so NaN or signed-zero
// covers still have to match exactly.
void ExpectTreesEqual(const Tree& expected, const Tree& actual, const std::string& what) {
  EXPECT_EQ(expected.num_leaves, actual.num_leaves) << what;
  EXPECT_EQ(expected.split_feature, actual.split_feature) << what;
  EXPECT_EQ(expected.threshold_bin, actual.threshold_bin) << what;
  EXPECT_EQ(expected.default_left, actual.default_left) << what;
  EXPECT_EQ(expected.is_categorical, actual.is_categorical) << what;
  EXPECT_EQ(expected.cat_mask, actual.cat_mask) << what;
  EXPECT_EQ(expected.cat_high, actual.cat_high) << what;
  EXPECT_EQ(expected.left_child, actual.left_child) << what;
  EXPECT_EQ(expected.right_child, actual.right_child) << what;
  ExpectSameBits(expected.node_cover, actual.node_cover, what + " node_cover");
  ExpectSameBits(expected.leaf_cover, actual.leaf_cover, what + " leaf_cover");
}

// Uses the stream's default six significant digits, so 0.1 prints as "0.1" and longer values in
// the header are rounded.
std::string Real(double value) {
  std::ostringstream text;
  text << value;
  return text.str();
}

void U8(std::vector<uint8_t>& out, uint8_t v) { out.push_back(v); }
// Little-endian: 0x01020304 is written as the bytes 04 03 02 01.
void U32(std::vector<uint8_t>& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
void F32(std::vector<uint8_t>& out, float v) { U32(out, Bits(v)); }
// A 32-bit byte length followed by the raw bytes, with no terminator; multi-byte UTF-8 text is
// counted in bytes.
void Str(std::vector<uint8_t>& out, const std::string& s) {
  U32(out, static_cast<uint32_t>(s.size()));
  out.insert(out.end(), s.begin(), s.end());
}
// Low 32-bit word first, which together with U32 gives plain little-endian order for all 64 bits.
void U64(std::vector<uint8_t>& out, uint64_t v) {
  U32(out, static_cast<uint32_t>(v));
  U32(out, static_cast<uint32_t>(v >> 32));
}
// A one-byte tag, the element count, then each float's bit pattern.
void Floats(std::vector<uint8_t>& out, const std::vector<float>& values, uint8_t tag) {
  U8(out, tag);
  U32(out, static_cast<uint32_t>(values.size()));
  for (float v : values) F32(out, v);
}

// Writes num_leaves, then one fixed-size record per internal node: 23 bytes, or 27 in version 2,
// whose records carry an extra 32-bit word written here as a fixed value. Nodes beyond the end of
// cat_mask are written with mask 0. cat_high is not part of the record and travels in section 3.
void RawTree(std::vector<uint8_t>& out, const Tree& tree, uint32_t version) {
  U32(out, static_cast<uint32_t>(tree.num_leaves));
  for (size_t i = 0; i < tree.split_feature.size(); ++i) {
    U32(out, static_cast<uint32_t>(tree.split_feature[i]));
    U8(out, tree.threshold_bin[i]);
    U8(out, tree.default_left[i]);
    U8(out, tree.is_categorical[i]);
    if (version == 2) U32(out, 0xDEADBEEFu);
    const uint64_t mask = i < tree.cat_mask.size() ? tree.cat_mask[i] : 0;
    U32(out, static_cast<uint32_t>(mask));
    U32(out, static_cast<uint32_t>(mask >> 32));
    U32(out, static_cast<uint32_t>(tree.left_child[i]));
    U32(out, static_cast<uint32_t>(tree.right_child[i]));
  }
}

std::vector<uint8_t> RawMeaning(const FeatureMeaning& meaning) {
  std::vector<uint8_t> sections;
  // Section 1 holds the feature names and section 2 the category tables; each is left out when its
  // list is empty, so a model without meaning adds no bytes.
  if (!meaning.feature_names.empty()) {
    std::vector<uint8_t> payload;
    U32(payload, static_cast<uint32_t>(meaning.feature_names.size()));
    for (const std::string& name : meaning.feature_names) Str(payload, name);
    const std::vector<uint8_t> section = RawSection(1, payload);
    sections.insert(sections.end(), section.begin(), section.end());
  }
  if (!meaning.category_tables.empty()) {
    std::vector<uint8_t> payload;
    U32(payload, static_cast<uint32_t>(meaning.category_tables.size()));
    for (const CategoryTable& table : meaning.category_tables) {
      U32(payload, static_cast<uint32_t>(table.feature));
      U8(payload, static_cast<uint8_t>(table.kind));
      // One count covers all three value lists, and reals go out as raw double bits, so -0.0 and
      // infinities survive.
      U32(payload, static_cast<uint32_t>(table.strings.size() + table.integers.size() +
                                         table.reals.size()));
      for (const std::string& value : table.strings) Str(payload, value);
      for (int64_t value : table.integers) U64(payload, static_cast<uint64_t>(value));
      for (double value : table.reals) U64(payload, Bits(value));
    }
    const std::vector<uint8_t> section = RawSection(2, payload);
    sections.insert(sections.end(), section.begin(), section.end());
  }
  return sections;
}

// The wide category sets of every tree, or nothing when there are none.
std::vector<uint8_t> RawWideSets(const Model& model) {
  // Each node that has wide category words is recorded as block index, tree index, node index and
  // word count, followed by the words.
  std::vector<uint8_t> payload;
  uint32_t count = 0;
  for (uint32_t b = 0; b < model.blocks.size(); ++b) {
    const AttentiveBlock& block = model.blocks[b];
    // t runs one past the token trees, so index token_trees.size() stands for the gate tree.
    for (uint32_t t = 0; t <= block.token_trees.size(); ++t) {
      const Tree& tree = t < block.token_trees.size() ? block.token_trees[t] : block.gate_tree;
      for (uint32_t node = 0; node < tree.cat_high.size(); ++node) {
        if (tree.cat_high[node].empty()) continue;
        ++count;
        for (const uint32_t v : {b, t, node, static_cast<uint32_t>(tree.cat_high[node].size())}) U32(payload, v);
        for (const uint64_t word : tree.cat_high[node]) U64(payload, word);
      }
    }
  }
  // When no tree has wide sets, no section is written at all, not even an empty one.
  if (count == 0) return {};
  std::vector<uint8_t> counted;
  U32(counted, count);
  counted.insert(counted.end(), payload.begin(), payload.end());
  return RawSection(3, counted);
}

}  // namespace

// Frames a payload as a tag byte followed by a 32-bit payload length.
std::vector<uint8_t> RawSection(uint8_t tag, const std::vector<uint8_t>& payload) {
  std::vector<uint8_t> out = {tag};
  U32(out, static_cast<uint32_t>(payload.size()));
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

// Turns a finished file into a version 4 file with extra sections. It drops the trailing checksum
// and sets only the low byte of the version word at offset 4. The sections are appended after
// whatever the file already ended with, followed by a fresh 4-byte slot that SealChecksum fills.
std::vector<uint8_t> WithSections(const std::vector<uint8_t>& file,
                                  const std::vector<uint8_t>& sections) {
  std::vector<uint8_t> out(file.begin(), file.end() - 4);
  out[4] = 4;
  out.insert(out.end(), sections.begin(), sections.end());
  U32(out, 0);
  SealChecksum(out);
  return out;
}

// Grows a tree one split at a time: split k replaces leaf x = (k * 5) % leaves with node k, whose
// left child keeps leaf x and whose right child is the new leaf, with leaves stored as ~index.
// parent_of_leaf remembers which node and side point at each leaf, so that pointer can be rewired
// to k. For three leaves, split 1 picks leaf 5 % 2 = 1, so node 0's right child becomes node 1,
// which holds leaves 1 and 2.
Tree MakeTree(int32_t num_leaves, int32_t first_feature, int32_t num_features,
              bool categorical_root) {
  Tree tree;
  tree.num_leaves = 1;
  std::vector<std::pair<int32_t, bool>> parent_of_leaf = {{-1, false}};  // (node, is_left)
  for (int32_t k = 0; k + 1 < num_leaves; ++k) {
    const int32_t x = (k * 5) % tree.num_leaves;
    const int32_t y = tree.num_leaves;
    tree.split_feature.push_back((first_feature + k) % num_features);
    // Thresholds fall in 1 to 250, features cycle from first_feature modulo num_features, and only
    // the root can be categorical.
    tree.threshold_bin.push_back(static_cast<uint8_t>((k * 37) % 250 + 1));
    tree.default_left.push_back(static_cast<uint8_t>(k % 2));
    const bool categorical = categorical_root && k == 0;
    tree.is_categorical.push_back(categorical ? 1 : 0);
    tree.cat_mask.push_back(categorical ? 0x8000'0000'0000'002Aull : 0);
    tree.left_child.push_back(~x);
    tree.right_child.push_back(~y);
    const auto [parent, is_left] = parent_of_leaf[x];
    if (parent >= 0) (is_left ? tree.left_child : tree.right_child)[parent] = k;
    parent_of_leaf[x] = {k, true};
    parent_of_leaf.push_back({k, false});
    ++tree.num_leaves;
  }
  return tree;
}

Model MakeModel(const ModelShape& shape) {
  Model model;
  model.num_outputs = shape.num_outputs;
  model.init_score.resize(shape.num_outputs);
  for (int32_t k = 0; k < shape.num_outputs; ++k) model.init_score[k] = 0.1 * (k + 1) - 1e-17;
  model.config.objective = shape.num_outputs > 1 ? "multiclass" : "regression";
  model.config.num_class = shape.num_outputs;
  model.config.tier = shape.tier;
  model.config.attention_mode = shape.attention_mode;
  model.config.d_attn = shape.d_attn;
  model.config.learning_rate = 0.1;

  // At least one feature, so MakeTree's modulo never divides by zero, even for a shape without
  // features and therefore without bin mappers.
  const int32_t features = std::max(shape.num_features, 1);
  for (int32_t f = 0; f < shape.num_features; ++f) {
    BinMapper mapper;
    // Wide-set shapes make every feature categorical with codes 0 to 200, more than one 64-bit
    // cat_mask word has bits for. Otherwise every third feature, starting at 2, is categorical and
    // the rest are numerical with three bounds.
    if (shape.with_wide_sets) {
      mapper.type = FeatureType::Categorical;
      for (int32_t code = 0; code <= 200; ++code) mapper.category_bins.push_back(code);
      mapper.max_category = 200;
    } else if (f % 3 == 2) {
      mapper.type = FeatureType::Categorical;
      mapper.category_bins = {0, 2, 1, 0, 3};
      mapper.max_category = 4;
    } else {
      mapper.upper_bounds = {-1.5f, 0.25f * f, 7.0f + f};
    }
    model.bin_mappers.push_back(mapper);
  }

  uint32_t counter = 1;
  // Tier 0 is built with one token and one head, whatever the shape asks for.
  const int32_t P = shape.tier == 0 ? 1 : shape.num_tokens;
  const int32_t H = shape.tier == 0 ? 1 : shape.num_heads;
  for (int32_t b = 0; b < shape.num_blocks; ++b) {
    std::vector<Tree> token_trees;
    std::vector<int32_t> token_leaves;
    for (int32_t p = 0; p < P; ++p) {
      // Leaf counts 1, 4, 3, 1, 4, ...: single-leaf trees included.
      const int32_t leaves = (p + b) % 3 == 0 ? (p == 0 ? 4 : 1) : 2 + (p + b) % 3;
      token_trees.push_back(MakeTree(leaves, p + b, features, p == 1));
      // Only token tree 1 gets wide words, and only on its root: cat_high has a single entry, and
      // MakeTree made that root categorical because p == 1 was passed as categorical_root.
      if (shape.with_wide_sets && p == 1 && leaves > 1) {
        // Bins 66 and 191 go left, or bin 128 alone at the root of a two-leaf tree.
        token_trees.back().cat_high = {leaves == 2 ? std::vector<uint64_t>{0, 1}
                                                   : std::vector<uint64_t>{0x4, 1ull << 63}};
      }
      token_leaves.push_back(leaves);
    }
    Tree gate_tree = MakeTree(2 + b % 3, b, features, false);
    AttentiveBlock block = testing_model::SizedBlock({P, H, shape.num_outputs, shape.d_attn, gate_tree.num_leaves,
                                                      shape.tier, shape.attention_mode, token_leaves,
                                                      shape.with_self_attn});
    block.token_trees = std::move(token_trees);
    block.gate_tree = std::move(gate_tree);
    // Every block draws from the same counter, so later blocks continue the sequence rather than
    // repeat it.
    testing_model::FillBlock(block, [&counter] { return Filled(counter); });
    if (shape.tier == 2 && shape.with_self_attn && shape.with_masks) {
      // Token p's mask holds its own bit and token 0's bit. For p = 0 the -8 also sets every bit
      // from 3 upward, so p = 0 gives all bits except 1 and 2, and p = 2 gives 0b101.
      for (int32_t p = 0; p < P; ++p) block.attn_masks.push_back((1 << p) | (p == 0 ? -8 : 1));
    }
    // For H = 2, rho is {0.5, 0.51} and rho_a is {0.5, 0.48}.
    for (int32_t h = 0; h < H; ++h) {
      block.rho[h] = 1.0f / H + 0.01f * h;
      block.rho_a[h] = 1.0f / H - 0.02f * h;
    }
    model.blocks.push_back(std::move(block));
  }
  if (shape.with_covers) {
    // next keeps running across all trees, so covers vary from tree to tree and include an exact
    // 0.
    double next = 0.0;
    ForEachTree(model, [&](Tree& tree) {
      std::vector<double> leaf_cover(tree.num_leaves);
      for (double& cover : leaf_cover) cover = std::fmod(next += 2.75, 7.0);  // 2.75, 5.5, 1.25, 4, 0, ...
      SetLeafCovers(&tree, std::move(leaf_cover));
    });
  }
  if (shape.with_meaning) {
    // Edge values follow: a non-ASCII name, an empty category string, the smallest int64, negative
    // zero and negative infinity. The reals table uses feature 1 even when fewer than two features
    // exist.
    for (int32_t f = 0; f < shape.num_features; ++f) {
      model.meaning.feature_names.push_back(f == 1 ? "Größe, m²" : "x" + std::to_string(f));
    }
    CategoryTable strings;
    strings.feature = 2;
    strings.strings = {"", "b", "ä", "a b"};
    CategoryTable integers;
    integers.feature = 0;
    integers.kind = CategoryKind::kInteger;
    integers.integers = {10001, -3, std::numeric_limits<int64_t>::min(), 0};
    CategoryTable reals;
    reals.feature = std::max(shape.num_features - 1, 1);
    reals.kind = CategoryKind::kReal;
    reals.reals = {0.1, -0.0, 1e300, -std::numeric_limits<double>::infinity()};
    model.meaning.category_tables = {strings, integers, reals};
  }
  return model;
}

std::vector<uint8_t> WriteRawModel(const Model& model, uint32_t version) {
  std::vector<uint8_t> out = {'Q', 'V', 'G', 'B'};
  U32(out, version);
  const Config& c = model.config;
  // num_tokens and num_heads in the header come from the config, not from the blocks, and the
  // reals pass through Real's six-digit rendering.
  std::string header = "{\"objective\":\"" + c.objective + "\",\"num_class\":" +
                       std::to_string(c.num_class) + ",\"tier\":" + std::to_string(c.tier) +
                       ",\"num_tokens\":" + std::to_string(c.num_tokens) +
                       ",\"num_heads\":" + std::to_string(c.num_heads) +
                       ",\"d_attn\":" + std::to_string(c.d_attn) + ",\"attention_mode\":\"" +
                       c.attention_mode + "\",\"eta_attn\":" + Real(c.eta_attn) +
                       ",\"learning_rate\":" + Real(c.learning_rate) + "}";
  Str(out, header);
  U32(out, static_cast<uint32_t>(model.num_outputs));
  U32(out, static_cast<uint32_t>(model.init_score.size()));
  // Each score is written as two 32-bit words, low word first, the same byte order U64 produces.
  for (double score : model.init_score) {
    const uint64_t bits = Bits(score);
    U32(out, static_cast<uint32_t>(bits));
    U32(out, static_cast<uint32_t>(bits >> 32));
  }
  U32(out, static_cast<uint32_t>(model.blocks.size()));
  // Per block: six counts, the mode, one leaf count per token tree, the token trees and the gate
  // tree, then the seven float arrays tagged 1 to 7, and one rho and one rho_a per head. The mask
  // list follows only from version 3.
  for (const AttentiveBlock& block : model.blocks) {
    for (int32_t v : {block.num_tokens, block.num_heads, block.num_outputs, block.d_attn,
                      block.tier, block.gate_leaves}) {
      U32(out, static_cast<uint32_t>(v));
    }
    Str(out, block.attention_mode);
    for (int32_t leaves : block.token_leaves) U32(out, static_cast<uint32_t>(leaves));
    for (const Tree& tree : block.token_trees) RawTree(out, tree, version);
    RawTree(out, block.gate_tree, version);
    Floats(out, block.leaf_values, 1);
    Floats(out, block.gate_table, 2);
    Floats(out, block.keys, 3);
    Floats(out, block.readout_bias, 4);
    Floats(out, block.sa_queries, 5);
    Floats(out, block.sa_keys, 6);
    Floats(out, block.sa_bias, 7);
    // Heads past index 3 are written as 0.
    for (int32_t h = 0; h < block.num_heads; ++h) F32(out, h < 4 ? block.rho[h] : 0.0f);
    for (int32_t h = 0; h < block.num_heads; ++h) F32(out, h < 4 ? block.rho_a[h] : 0.0f);
    if (version >= 3) {
      U32(out, static_cast<uint32_t>(block.attn_masks.size()));
      for (int32_t mask : block.attn_masks) U32(out, static_cast<uint32_t>(mask));
    }
  }
  // A fixed marker byte separates the blocks from the bin mappers.
  U8(out, 0x42);
  U32(out, static_cast<uint32_t>(model.bin_mappers.size()));
  for (const BinMapper& mapper : model.bin_mappers) {
    U8(out, mapper.type == FeatureType::Categorical ? 1 : 0);
    U32(out, static_cast<uint32_t>(mapper.max_category));
    U32(out, static_cast<uint32_t>(mapper.upper_bounds.size()));
    for (float bound : mapper.upper_bounds) F32(out, bound);
    U32(out, static_cast<uint32_t>(mapper.category_bins.size()));
    for (int32_t bin : mapper.category_bins) U32(out, static_cast<uint32_t>(bin));
  }
  if (version >= 4) {
    const std::vector<uint8_t> sections = RawMeaning(model.meaning);
    out.insert(out.end(), sections.begin(), sections.end());
    const std::vector<uint8_t> wide = RawWideSets(model);
    out.insert(out.end(), wide.begin(), wide.end());
  }
  // Checksum slot, which SealChecksum overwrites.
  U32(out, 0);
  SealChecksum(out);
  return out;
}

void SealChecksum(std::vector<uint8_t>& file) {
  // Computes CRC32 over all but the last four bytes and stores it little-endian in them; a file
  // shorter than four bytes is left as it is.
  if (file.size() < 4) return;
  const size_t end = file.size() - 4;
  const uint32_t crc = Serializer::CRC32(file.data(), end);
  for (int i = 0; i < 4; ++i) file[end + i] = static_cast<uint8_t>(crc >> (8 * i));
}

std::vector<uint8_t> WithHeader(const std::vector<uint8_t>& file, const std::string& header) {
  // The header's 32-bit length sits at offset 8, after the magic and the version. The first 8
  // bytes are kept, the new header is written, and everything after the old header is copied on,
  // so a header of any length can be swapped in before resealing.
  size_t pos = 8;
  const uint32_t old_length = Serializer::ReadU32(file.data(), pos);
  std::vector<uint8_t> out(file.begin(), file.begin() + 8);
  Str(out, header);
  out.insert(out.end(), file.begin() + 12 + old_length, file.end());
  SealChecksum(out);
  return out;
}

// Compares everything the file stores, bit for bit wherever floating point is involved; the config
// itself is not compared here.
void ExpectModelsEqual(const Model& expected, const Model& actual) {
  EXPECT_EQ(expected.num_outputs, actual.num_outputs);
  ASSERT_EQ(expected.init_score.size(), actual.init_score.size());
  for (size_t k = 0; k < expected.init_score.size(); ++k) {
    EXPECT_EQ(Bits(expected.init_score[k]), Bits(actual.init_score[k])) << "init_score " << k;
  }
  ASSERT_EQ(expected.blocks.size(), actual.blocks.size());
  for (size_t b = 0; b < expected.blocks.size(); ++b) {
    const AttentiveBlock& e = expected.blocks[b];
    const AttentiveBlock& a = actual.blocks[b];
    const std::string what = "block " + std::to_string(b);
    EXPECT_EQ(e.num_tokens, a.num_tokens) << what;
    EXPECT_EQ(e.num_heads, a.num_heads) << what;
    EXPECT_EQ(e.num_outputs, a.num_outputs) << what;
    EXPECT_EQ(e.d_attn, a.d_attn) << what;
    EXPECT_EQ(e.attention_mode, a.attention_mode) << what;
    EXPECT_EQ(e.tier, a.tier) << what;
    EXPECT_EQ(e.gate_leaves, a.gate_leaves) << what;
    EXPECT_EQ(e.token_leaves, a.token_leaves) << what;
    ASSERT_EQ(e.token_trees.size(), a.token_trees.size()) << what;
    for (size_t p = 0; p < e.token_trees.size(); ++p) {
      ExpectTreesEqual(e.token_trees[p], a.token_trees[p], what + " token tree");
    }
    ExpectTreesEqual(e.gate_tree, a.gate_tree, what + " gate tree");
    ExpectFloatsEqual(e.leaf_values, a.leaf_values, what + " leaf_values");
    ExpectFloatsEqual(e.gate_table, a.gate_table, what + " gate_table");
    ExpectFloatsEqual(e.keys, a.keys, what + " keys");
    ExpectFloatsEqual(e.readout_bias, a.readout_bias, what + " readout_bias");
    ExpectFloatsEqual(e.sa_queries, a.sa_queries, what + " sa_queries");
    ExpectFloatsEqual(e.sa_keys, a.sa_keys, what + " sa_keys");
    ExpectFloatsEqual(e.sa_bias, a.sa_bias, what + " sa_bias");
    // rho and rho_a are copied into vectors so the shared float comparison can be reused.
    ExpectFloatsEqual({e.rho.begin(), e.rho.end()}, {a.rho.begin(), a.rho.end()}, what + " rho");
    ExpectFloatsEqual({e.rho_a.begin(), e.rho_a.end()}, {a.rho_a.begin(), a.rho_a.end()},
                      what + " rho_a");
    EXPECT_EQ(e.attn_masks, a.attn_masks) << what;
  }
  ASSERT_EQ(expected.bin_mappers.size(), actual.bin_mappers.size());
  for (size_t f = 0; f < expected.bin_mappers.size(); ++f) {
    const BinMapper& e = expected.bin_mappers[f];
    const BinMapper& a = actual.bin_mappers[f];
    EXPECT_EQ(e.type, a.type) << "bin mapper " << f;
    EXPECT_EQ(e.max_category, a.max_category) << "bin mapper " << f;
    ExpectFloatsEqual(e.upper_bounds, a.upper_bounds, "upper_bounds");
    EXPECT_EQ(e.category_bins, a.category_bins) << "bin mapper " << f;
  }
  EXPECT_EQ(expected.meaning.feature_names, actual.meaning.feature_names);
  ASSERT_EQ(expected.meaning.category_tables.size(), actual.meaning.category_tables.size());
  for (size_t t = 0; t < expected.meaning.category_tables.size(); ++t) {
    const CategoryTable& e = expected.meaning.category_tables[t];
    const CategoryTable& a = actual.meaning.category_tables[t];
    EXPECT_EQ(e.feature, a.feature) << "category table " << t;
    EXPECT_EQ(e.kind, a.kind) << "category table " << t;
    EXPECT_EQ(e.strings, a.strings) << "category table " << t;
    EXPECT_EQ(e.integers, a.integers) << "category table " << t;
    ASSERT_EQ(e.reals.size(), a.reals.size()) << "category table " << t;
    // Reals are compared by bits, so -0.0 must come back negative.
    for (size_t i = 0; i < e.reals.size(); ++i) EXPECT_EQ(Bits(e.reals[i]), Bits(a.reals[i]));
  }
}

}  // namespace quorvel::testing_io
