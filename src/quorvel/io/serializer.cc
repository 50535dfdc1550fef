/*
 * Encodes a Model into the little-endian layout of a model file and decodes it back. SaveToBuffer
 * checks the model, then writes the magic, the version, the JSON header, the output count, the
 * initial scores, the blocks, the bin-mapper marker and mappers, the optional sections and a CRC32
 * of all preceding bytes. LoadFromBuffer reverses this. Magic, checksum and version come first;
 * then each item is read with Require guarding every count before anything is sized, and
 * CheckModel and CheckHeader validate the result as a whole. The fixed-size Read helpers trust the
 * caller to have checked the bytes remaining; ReadStr checks for itself.
 */
#include "quorvel/io/serializer.h"

#include <algorithm>
#include <cstring>

#include "quorvel/common/errors.h"
#include "quorvel/common/log.h"
#include "quorvel/io/byte_codec.h"
#include "quorvel/io/file_replace.h"
#include "quorvel/io/model_check.h"
#include "quorvel/io/model_file_read.h"
#include "quorvel/io/model_header.h"
#include "quorvel/io/model_sections.h"

namespace quorvel {
namespace {

using byte_codec::ReadCount;
using byte_codec::ReadU64;
using byte_codec::ReadU8;
using byte_codec::Require;
using byte_codec::WriteCount;
using byte_codec::WriteU64;
using byte_codec::WriteU8;

// The CRC32 of every earlier byte takes the file's last 4 bytes.
constexpr size_t kChecksumBytes = 4;
// Six i32, the mode's length, one token leaf count, two one-leaf trees, seven
// empty arrays and one head's two weights: no block record is shorter.
constexpr size_t kMinBlockBytes = 6 * 4 + 4 + 4 + 2 * 4 + 7 * 5 + 2 * 4;
// The smallest bin mapper: u8 type, i32 max_category and two zero u32 counts, 13 bytes. It caps a
// reserve and sizes the estimate.
constexpr size_t kMinBinMapperBytes = 1 + 4 + 4 + 4;

// Throws with the block index, the field, its value and the allowed range, so a bad file names
// what broke.
[[noreturn]] void BadBlockField(size_t block, const char* field, int64_t value, int64_t lo,
                                int64_t hi) {
  throw IOError("Invalid model: block " + std::to_string(block) + ": " + field + "=" +
                std::to_string(value) + " is outside [" + std::to_string(lo) + ", " +
                std::to_string(hi) + "]");
}

// The field order must match ReadBlock's exactly. The array tags 1 to 7 only label the arrays,
// since ReadFloat32Array skips them.
void WriteBlock(std::vector<uint8_t>& buf, const AttentiveBlock& block) {
  Serializer::WriteI32(buf, block.num_tokens);
  Serializer::WriteI32(buf, block.num_heads);
  Serializer::WriteI32(buf, block.num_outputs);
  Serializer::WriteI32(buf, block.d_attn);
  Serializer::WriteI32(buf, block.tier);
  Serializer::WriteI32(buf, block.gate_leaves);
  Serializer::WriteStr(buf, block.attention_mode);
  for (int32_t leaves : block.token_leaves) Serializer::WriteI32(buf, leaves);
  for (const Tree& tree : block.token_trees) Serializer::WriteTree(buf, tree);
  Serializer::WriteTree(buf, block.gate_tree);
  Serializer::WriteFloat32Array(buf, block.leaf_values, 1);
  Serializer::WriteFloat32Array(buf, block.gate_table, 2);
  Serializer::WriteFloat32Array(buf, block.keys, 3);
  Serializer::WriteFloat32Array(buf, block.readout_bias, 4);
  Serializer::WriteFloat32Array(buf, block.sa_queries, 5);
  Serializer::WriteFloat32Array(buf, block.sa_keys, 6);
  Serializer::WriteFloat32Array(buf, block.sa_bias, 7);
  // Only the first num_heads entries of rho and rho_a are written, matching the loops in
  // ReadBlock.
  for (int32_t h = 0; h < block.num_heads; ++h) Serializer::WriteF32(buf, block.rho[h]);
  for (int32_t h = 0; h < block.num_heads; ++h) Serializer::WriteF32(buf, block.rho_a[h]);
  // The mask count is written even when it is zero, because a reader of version 3 or later always
  // reads it.
  WriteCount(buf, block.attn_masks.size());
  for (int32_t mask : block.attn_masks) Serializer::WriteI32(buf, mask);
}

AttentiveBlock ReadBlock(const uint8_t* data, size_t& pos, size_t end, uint32_t version,
                         size_t index) {
  AttentiveBlock block;
  // Six i32, 24 bytes, are checked at once before the unchecked reads that follow.
  Require(pos, end, 6, 4, "block header");
  block.num_tokens = Serializer::ReadI32(data, pos);
  block.num_heads = Serializer::ReadI32(data, pos);
  block.num_outputs = Serializer::ReadI32(data, pos);
  block.d_attn = Serializer::ReadI32(data, pos);
  block.tier = Serializer::ReadI32(data, pos);
  block.gate_leaves = Serializer::ReadI32(data, pos);
  // The counts that size what follows are checked before anything is sized.
  if (block.num_tokens < 1 || block.num_tokens > kMaxTokens) {
    BadBlockField(index, "num_tokens", block.num_tokens, 1, kMaxTokens);
  }
  if (block.num_heads < 1 || block.num_heads > kMaxHeads) {
    BadBlockField(index, "num_heads", block.num_heads, 1, kMaxHeads);
  }
  // ReadStr checks its own bounds, so no Require precedes it.
  block.attention_mode = Serializer::ReadStr(data, pos, end);

  const int32_t num_tokens = block.num_tokens;
  // 4 bytes per token are bounded before resize, and num_tokens was already limited to kMaxTokens
  // above.
  Require(pos, end, num_tokens, 4, "token_leaves");
  block.token_leaves.resize(num_tokens);
  for (int32_t& leaves : block.token_leaves) leaves = Serializer::ReadI32(data, pos);
  block.token_trees.reserve(num_tokens);
  // num_tokens token trees come first and the gate tree after them, the order WriteBlock and
  // LayoutWalk use.
  for (int32_t p = 0; p < num_tokens; ++p) {
    block.token_trees.push_back(Serializer::ReadTree(data, pos, end, version));
  }
  block.gate_tree = Serializer::ReadTree(data, pos, end, version);

  // Each array's tag and count are bounded inside ReadFloat32Array before its vector is sized.
  block.leaf_values = Serializer::ReadFloat32Array(data, pos, end);
  block.gate_table = Serializer::ReadFloat32Array(data, pos, end);
  block.keys = Serializer::ReadFloat32Array(data, pos, end);
  block.readout_bias = Serializer::ReadFloat32Array(data, pos, end);
  block.sa_queries = Serializer::ReadFloat32Array(data, pos, end);
  block.sa_keys = Serializer::ReadFloat32Array(data, pos, end);
  block.sa_bias = Serializer::ReadFloat32Array(data, pos, end);

  // Both per-head arrays at once: 4 heads need 32 bytes. The num_heads check above already bounds
  // both loops.
  Require(pos, end, 2 * static_cast<uint64_t>(block.num_heads), 4, "rho and rho_a");
  for (int32_t h = 0; h < block.num_heads; ++h) block.rho[h] = Serializer::ReadF32(data, pos);
  for (int32_t h = 0; h < block.num_heads; ++h) block.rho_a[h] = Serializer::ReadF32(data, pos);

  // Older versions carry no masks, and attn_masks stays empty for them.
  if (version >= 3) {
    const uint32_t num_masks = ReadCount(data, pos, end, "attn_masks count");
    Require(pos, end, num_masks, 4, "attn_masks");
    block.attn_masks.resize(num_masks);
    for (int32_t& mask : block.attn_masks) mask = Serializer::ReadI32(data, pos);
  }
  return block;
}

// The header's configuration must pass the rules a user's does (a loaded
// booster trains and predicts with it), save and load again, and describe
// the model: its output count (blocks or not) and the blocks' tier. Heads and
// tokens may differ, as the trainer narrows them at tier 0 and to the token
// plan.
void CheckHeader(const Model& model) {
  // The header is checked against the parsed model, so it must run after the blocks are read.
  const Config& config = model.config;
  try {
    // The header's reals are its only ones (the rest are defaults); the
    // header's own check below names a non-finite one.
    config.CheckValueRules();
  } catch (const ConfigError& e) {
    throw IOError(std::string("Invalid model header: ") + e.what());
  }
  CheckHeaderValues(config);
  // num_class 0 and 1 both mean one output through max(1, num_class); num_class 3 needs 3 outputs.
  if (model.num_outputs != std::max(1, config.num_class)) {
    throw IOError("Invalid model header: num_class=" + std::to_string(config.num_class) +
                  " but the model has " + std::to_string(model.num_outputs) + " outputs");
  }
  // Every block must carry the header's tier; heads and tokens are not compared.
  for (size_t b = 0; b < model.blocks.size(); ++b) {
    if (model.blocks[b].tier != config.tier) {
      throw IOError("Invalid model header: tier=" + std::to_string(config.tier) + " but block " +
                    std::to_string(b) + " has tier " + std::to_string(model.blocks[b].tier));
    }
  }
}

// Upper bound of the file size, so the buffer is allocated once.
size_t EstimateFileBytes(const Model& model) {
  // The 256 fixed bytes cover the magic, the version, the header keys and the counts; the config
  // strings are added because the header holds them.
  size_t bytes = 256 + model.config.objective.size() + model.config.attention_mode.size() +
                 8 * model.init_score.size();
  for (const AttentiveBlock& block : model.blocks) {
    bytes += 128 + block.attention_mode.size();
    for (const std::vector<float>* values :
         {&block.leaf_values, &block.gate_table, &block.keys, &block.readout_bias,
          &block.sa_queries, &block.sa_keys, &block.sa_bias}) {
      bytes += 4 * values->size();
    }
    bytes += 4 * (block.token_leaves.size() + block.attn_masks.size());
    // Each tree adds its leaf count plus kNodeBytes per node, with no version-2 pad, since
    // WriteTree writes none.
    for (const Tree& tree : block.token_trees) bytes += 4 + Serializer::kNodeBytes * tree.split_feature.size();
    bytes += 4 + Serializer::kNodeBytes * block.gate_tree.split_feature.size();
  }
  for (const BinMapper& mapper : model.bin_mappers) {
    bytes += kMinBinMapperBytes + 4 * (mapper.upper_bounds.size() + mapper.category_bins.size());
  }
  for (const std::string& name : model.meaning.feature_names) bytes += 4 + name.size();
  for (const CategoryTable& table : model.meaning.category_tables) {
    // 16 bytes cover a table's 9-byte prefix, and 8 per category cover an i64, an f64 or a
    // string's length field.
    bytes += 16 + 8 * NumCategories(table);
    for (const std::string& value : table.strings) bytes += value.size();
  }
  return bytes;
}

}  // namespace

// Lowest byte first: 0x01020304 is written as 04 03 02 01.
void Serializer::WriteU32(std::vector<uint8_t>& buf, uint32_t value) {
  for (int shift = 0; shift < 32; shift += 8) buf.push_back(static_cast<uint8_t>(value >> shift));
}

void Serializer::WriteI32(std::vector<uint8_t>& buf, int32_t value) {
  WriteU32(buf, static_cast<uint32_t>(value));
}

// memcpy copies the float's bits unchanged, NaN payloads and signed zero included, without
// violating type aliasing.
void Serializer::WriteF32(std::vector<uint8_t>& buf, float value) {
  uint32_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  WriteU32(buf, bits);
}

void Serializer::WriteF64(std::vector<uint8_t>& buf, double value) {
  uint64_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  WriteU64(buf, bits);
}

void Serializer::WriteStr(std::vector<uint8_t>& buf, const std::string& value) {
  WriteCount(buf, value.size());
  buf.insert(buf.end(), value.begin(), value.end());
}

// Reads 4 bytes at pos with no bounds check; each caller first ensures they exist.
uint32_t Serializer::ReadU32(const uint8_t* data, size_t& pos) {
  uint32_t value = 0;
  for (int shift = 0; shift < 32; shift += 8) value |= static_cast<uint32_t>(data[pos++]) << shift;
  return value;
}

int32_t Serializer::ReadI32(const uint8_t* data, size_t& pos) {
  return static_cast<int32_t>(ReadU32(data, pos));
}

float Serializer::ReadF32(const uint8_t* data, size_t& pos) {
  const uint32_t bits = ReadU32(data, pos);
  float value;
  std::memcpy(&value, &bits, sizeof value);
  return value;
}

double Serializer::ReadF64(const uint8_t* data, size_t& pos) {
  const uint64_t bits = ReadU64(data, pos);
  double value;
  std::memcpy(&value, &bits, sizeof value);
  return value;
}

std::string Serializer::ReadStr(const uint8_t* data, size_t& pos, size_t size) {
  // Checking pos > size first keeps size - pos from wrapping around before it is compared with 4.
  if (pos > size || size - pos < 4) throw IOError("String read out of bounds");
  const uint32_t length = ReadU32(data, pos);
  // The length is compared with the bytes left rather than pos + length, so a length near 2^32
  // cannot overflow the test.
  if (length > size - pos) throw IOError("String read out of bounds");
  std::string value(reinterpret_cast<const char*>(data + pos), length);
  pos += length;
  return value;
}

void Serializer::WriteBinMapper(std::vector<uint8_t>& buf, const BinMapper& mapper) {
  // Categorical is stored as 1 and anything else as 0; on reading, any byte other than 1 means
  // numerical.
  WriteU8(buf, mapper.type == FeatureType::Categorical ? 1 : 0);
  WriteI32(buf, mapper.max_category);
  WriteCount(buf, mapper.upper_bounds.size());
  for (float bound : mapper.upper_bounds) WriteF32(buf, bound);
  WriteCount(buf, mapper.category_bins.size());
  for (int32_t bin : mapper.category_bins) WriteI32(buf, bin);
}

BinMapper Serializer::ReadBinMapper(const uint8_t* data, size_t& pos, size_t size) {
  BinMapper mapper;
  // The type byte and max_category, 5 bytes, are checked before they are read without checks.
  Require(pos, size, 1, 1 + 4, "bin mapper");
  mapper.type = ReadU8(data, pos) == 1 ? FeatureType::Categorical : FeatureType::Numerical;
  mapper.max_category = ReadI32(data, pos);
  const uint32_t num_bounds = ReadCount(data, pos, size, "upper_bounds count");
  Require(pos, size, num_bounds, 4, "upper_bounds");
  mapper.upper_bounds.resize(num_bounds);
  for (float& bound : mapper.upper_bounds) bound = ReadF32(data, pos);
  const uint32_t num_codes = ReadCount(data, pos, size, "category_bins count");
  Require(pos, size, num_codes, 4, "category_bins");
  mapper.category_bins.resize(num_codes);
  for (int32_t& bin : mapper.category_bins) bin = ReadI32(data, pos);
  return mapper;
}

void Serializer::WriteTree(std::vector<uint8_t>& buf, const Tree& tree) {
  // A tree that would not load again is refused before any of its bytes are appended.
  CheckTree(tree, "tree");
  WriteI32(buf, tree.num_leaves);
  // A tree with n leaves has n - 1 internal nodes: 4 leaves write 3 node records.
  for (int32_t node = 0; node < tree.num_leaves - 1; ++node) {
    WriteI32(buf, tree.split_feature[node]);
    WriteU8(buf, tree.threshold_bin[node]);
    WriteU8(buf, tree.default_left[node]);
    WriteU8(buf, tree.is_categorical[node]);
    // A tree without cat_mask writes 0 for each node, so every record keeps the same size.
    WriteU64(buf, tree.cat_mask.empty() ? 0 : tree.cat_mask[node]);
    WriteI32(buf, tree.left_child[node]);
    WriteI32(buf, tree.right_child[node]);
  }
}

Tree Serializer::ReadTree(const uint8_t* data, size_t& pos, size_t size, uint32_t version) {
  Tree tree;
  Require(pos, size, 1, 4, "tree num_leaves");
  tree.num_leaves = ReadI32(data, pos);
  if (tree.num_leaves < 1 || tree.num_leaves > kMaxTreeLeaves) {
    throw IOError("Invalid model: tree num_leaves=" + std::to_string(tree.num_leaves) +
                  " is outside [1, " + std::to_string(kMaxTreeLeaves) + "]");
  }
  const size_t num_nodes = static_cast<size_t>(tree.num_leaves - 1);
  // Version 2 and earlier files carry kVersion2NodePad extra bytes per node, skipped after the
  // three u8 fields.
  const size_t node_bytes = kNodeBytes + (version <= 2 ? kVersion2NodePad : 0);
  Require(pos, size, num_nodes, node_bytes, "tree nodes");
  tree.split_feature.resize(num_nodes);
  tree.threshold_bin.resize(num_nodes);
  tree.default_left.resize(num_nodes);
  tree.is_categorical.resize(num_nodes);
  // cat_mask is always sized, so a tree that was read has one word per node even if it was saved
  // with none.
  tree.cat_mask.resize(num_nodes);
  tree.left_child.resize(num_nodes);
  tree.right_child.resize(num_nodes);
  for (size_t node = 0; node < num_nodes; ++node) {
    tree.split_feature[node] = ReadI32(data, pos);
    tree.threshold_bin[node] = ReadU8(data, pos);
    tree.default_left[node] = ReadU8(data, pos);
    tree.is_categorical[node] = ReadU8(data, pos);
    if (version <= 2) pos += kVersion2NodePad;
    tree.cat_mask[node] = ReadU64(data, pos);
    tree.left_child[node] = ReadI32(data, pos);
    tree.right_child[node] = ReadI32(data, pos);
  }
  // Child references and limits are checked before the tree reaches any caller that routes through
  // it.
  CheckTree(tree, "tree");
  return tree;
}

void Serializer::WriteFloat32Array(std::vector<uint8_t>& buf, const std::vector<float>& values,
                                   uint8_t tag) {
  WriteU8(buf, tag);
  WriteCount(buf, values.size());
  for (float value : values) WriteF32(buf, value);
}

std::vector<float> Serializer::ReadFloat32Array(const uint8_t* data, size_t& pos, size_t size) {
  // The tag byte and the u32 count, 5 bytes, are checked before either is read.
  Require(pos, size, 1, 1 + 4, "float array");
  ++pos;  // the tag only documents which array follows
  const uint32_t count = ReadU32(data, pos);
  Require(pos, size, count, 4, "float array values");
  std::vector<float> values(count);
  for (float& value : values) value = ReadF32(data, pos);
  return values;
}

std::vector<uint8_t> Serializer::SaveToBuffer(const Model& model) {
  // Refusing an inconsistent model here means every saved file loads again.
  CheckModel(model);
  std::vector<uint8_t> buf;
  // Reserving the estimate up front means the appends below rarely reallocate.
  buf.reserve(EstimateFileBytes(model));
  for (char c : kMagic) buf.push_back(static_cast<uint8_t>(c));
  // Sections require the meaning version; without any, the plain version is written.
  WriteU32(buf, HasSections(model) ? kMeaningVersion : kPlainVersion);
  WriteStr(buf, BuildModelHeader(model.config));
  WriteI32(buf, model.num_outputs);
  WriteCount(buf, model.init_score.size());
  for (double score : model.init_score) WriteF64(buf, score);
  WriteCount(buf, model.blocks.size());
  for (const AttentiveBlock& block : model.blocks) WriteBlock(buf, block);
  WriteU8(buf, kBinMapperMarker);
  WriteCount(buf, model.bin_mappers.size());
  for (const BinMapper& mapper : model.bin_mappers) WriteBinMapper(buf, mapper);
  WriteSections(buf, model);
  // The checksum covers every byte before it, magic included, and LoadFromBuffer recomputes it
  // over the same range.
  WriteU32(buf, CRC32(buf.data(), buf.size()));
  return buf;
}

void Serializer::CheckVersion(uint32_t version) {
  if (version < kMinReadVersion || version > kMaxReadVersion) {
    throw IOError("Model version mismatch: got " + std::to_string(version) + " (supported: " +
                  std::to_string(kMinReadVersion) + ".." + std::to_string(kMaxReadVersion) + ")");
  }
}

Model Serializer::LoadFromBuffer(const uint8_t* data, size_t size) {
  // Open, magic, checksum, version: in this order, before any content is read.
  if (size < 8 || std::memcmp(data, kMagic, sizeof kMagic) != 0) {
    throw IOError("Invalid model file (bad magic)");
  }
  // `end` excludes the checksum, and every later read is bounded by it; size is at least 8 here,
  // so the 4 checksum bytes exist.
  const size_t end = size - kChecksumBytes;
  size_t pos = end;
  // Comparing the checksum before the version means a damaged version field reports a CRC mismatch
  // rather than a version error.
  if (ReadU32(data, pos) != CRC32(data, end)) {
    throw IOError("Model file CRC mismatch (corrupted or truncated)");
  }
  pos = 4;
  const uint32_t version = ReadU32(data, pos);
  CheckVersion(version);

  Model model;
  ParseModelHeader(ReadStr(data, pos, end), model.config);
  // A count of 2^31 or more turns negative under the cast to int32 and fails the check below.
  model.num_outputs = static_cast<int32_t>(ReadCount(data, pos, end, "num_outputs"));
  if (model.num_outputs < 1) {
    throw IOError("Invalid model: num_outputs=" + std::to_string(model.num_outputs) +
                  " is below 1");
  }
  const uint32_t num_scores = ReadCount(data, pos, end, "init_score count");
  // 8 bytes per score are bounded before init_score is sized.
  Require(pos, end, num_scores, 8, "init_score");
  model.init_score.resize(num_scores);
  for (double& score : model.init_score) score = ReadF64(data, pos);

  const uint32_t num_blocks = ReadCount(data, pos, end, "block count");
  // The reserve is capped by the bytes left: with 1000 bytes and a claimed 4 billion blocks, at
  // most 1000 / 83 = 12 are reserved.
  model.blocks.reserve(std::min<size_t>(num_blocks, (end - pos) / kMinBlockBytes));
  for (uint32_t b = 0; b < num_blocks; ++b) {
    model.blocks.push_back(ReadBlock(data, pos, end, version, b));
  }

  // The bin-mapper section is optional. Up to version 3 bytes after the last
  // item are ignored; from version 4 on they are tagged sections.
  if (pos < end && data[pos] == kBinMapperMarker) {
    ++pos;
    const uint32_t num_mappers = ReadCount(data, pos, end, "bin mapper count");
    // The same cap with 13 bytes per mapper; a false count still fails inside ReadBinMapper once
    // bytes run out.
    model.bin_mappers.reserve(std::min<size_t>(num_mappers, (end - pos) / kMinBinMapperBytes));
    for (uint32_t f = 0; f < num_mappers; ++f) {
      model.bin_mappers.push_back(ReadBinMapper(data, pos, end));
    }
  }
  // Before version 4, any bytes left before the checksum are ignored; from version 4, ReadSections
  // must consume them exactly.
  if (version >= kMeaningVersion) ReadSections(data, pos, end, model);
  // The whole model is checked first, then the header against it, so a loaded model has passed the
  // same CheckModel that SaveToBuffer applies.
  CheckModel(model);
  CheckHeader(model);
  return model;
}

void Serializer::Save(const Model& model, const std::string& path) {
  const std::vector<uint8_t> buf = SaveToBuffer(model);
  ReplaceFileContents(path, buf);
  Log(LogLevel::Info, "Model saved to %s (%zu bytes)", path.c_str(), buf.size());
}

Model Serializer::Load(const std::string& path) {
  const std::vector<uint8_t> bytes = ReadModelFile(path);
  // The bytes come from ReadModelFile, which reads a stream only as far as its layout announces,
  // and parsing then proceeds as for a buffer in memory.
  Model model = LoadFromBuffer(bytes.data(), bytes.size());
  Log(LogLevel::Info, "Model loaded from %s, %u blocks", path.c_str(),
      static_cast<unsigned>(model.blocks.size()));
  return model;
}

}  // namespace quorvel
