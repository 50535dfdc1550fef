/*
 * Tests the binary model serializer and its text dump: the little-endian read and write
 * primitives, the checksum, the tree record layout in each file version, exact whole-file layouts,
 * and round trips checked against an independent raw writer from the test fixtures. Bad input is
 * mostly built by editing a saved buffer and resealing its trailing checksum, so the loader gets
 * past the integrity check and reaches the check under test, whose error text is then matched
 * exactly or by prefix. File tests each run in a fresh temporary directory. They cover open
 * failures, non-model files, pipes read only as far as the model's own counts reach, and a failed
 * write that keeps the previous file.
 */
#include "quorvel/io/serializer.h"

#include <gtest/gtest.h>

#include <array>
#include <signal.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <stdexcept>
#include <thread>
#include <utility>

#include "common/memory_limited_child.h"
#include "io/io_fixtures.h"
#include "quorvel/common/errors.h"
#include "quorvel/io/model_header.h"

namespace quorvel {
namespace {

using testing_io::ExpectModelsEqual;
using testing_io::MakeModel;
using testing_io::MakeTree;
using testing_io::ModelShape;
using testing_io::RawSection;
using testing_io::SealChecksum;
using testing_io::WithHeader;
using testing_io::WithSections;
using testing_io::WriteRawModel;
using Bytes = std::vector<uint8_t>;

// Runs fn and returns the message of the IOError it throws, or the sentinel "<no IOError>" if it
// returns normally; other exception types are not caught and fail the test.
template <typename Fn>
std::string IOErrorOf(Fn&& fn) {
  try {
    fn();
  } catch (const IOError& error) {
    return error.what();
  }
  return "<no IOError>";
}

// Loads a whole in-memory file image and gives its IOError text, so a test can compare the
// loader's refusal message directly.
std::string LoadErrorOf(const Bytes& file) {
  return IOErrorOf([&] { Serializer::LoadFromBuffer(file.data(), file.size()); });
}

// Overwrites four bytes at offset, low byte first, to forge a count or version in a copy of a
// file; offset + 4 must lie within the buffer because operator[] does not check bounds.
void PutU32(Bytes& file, size_t offset, uint32_t value) {
  for (int i = 0; i < 4; ++i) file[offset + i] = static_cast<uint8_t>(value >> (8 * i));
}

// Reads every byte of a file through a binary stream; a file that cannot be opened yields an empty
// vector.
Bytes ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A fresh directory per test, removed afterwards.
class SerializerFileTest : public ::testing::Test {
 protected:
  // mkdtemp replaces the trailing XXXXXX in place, so pattern then holds the created directory's
  // name, which every Path() call builds on.
  void SetUp() override {
    std::string pattern = ::testing::TempDir() + "quorvel_io_XXXXXX";
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  // remove_all also clears anything a failing test left behind, so each test starts with an empty
  // directory.
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string Path(const std::string& name) const { return dir_ + "/" + name; }
  // Writes the text dump to dump.txt in the test directory and returns it as a string; each call
  // overwrites the previous dump.
  std::string DumpOf(const Model& model) const {
    Serializer::SaveText(model, Path("dump.txt"));
    const Bytes text = ReadFile(Path("dump.txt"));
    return std::string(text.begin(), text.end());
  }
  // Counts only the direct entries of the test directory, which lets a test prove that no stray or
  // temporary file was left.
  size_t NumEntries() const {
    return static_cast<size_t>(std::distance(std::filesystem::directory_iterator(dir_),
                                             std::filesystem::directory_iterator()));
  }
  std::string dir_;
};

// ---- primitives and checksum ----

TEST(SerializerCrcTest, KnownValuesAndBitwiseReference) {
  // An empty input must give a CRC of zero.
  EXPECT_EQ(Serializer::CRC32(nullptr, 0), 0u);
  const uint8_t abc[] = {'a', 'b', 'c'};
  EXPECT_EQ(Serializer::CRC32(abc, 3), 0x87554568u);

  // Bit-at-a-time CRC with the same reversed polynomial.
  auto reference = [](const Bytes& data) {
    // The register starts at all ones and is complemented at the end, and each byte is shifted
    // through one bit at a time, so Serializer::CRC32 is compared with an implementation that
    // shares none of its code.
    uint32_t crc = 0xFFFFFFFFu;
    for (uint8_t byte : data) {
      crc ^= byte;
      for (int bit = 0; bit < 8; ++bit) crc = (crc & 1u) ? (crc >> 1) ^ 0xEDB88420u : crc >> 1;
    }
    return ~crc;
  };
  Bytes data;
  // Deterministic, varied bytes; the lengths 1, 7, 256 and 1000 cover a single byte, an odd length
  // and longer runs.
  for (uint32_t i = 0; i < 1000; ++i) data.push_back(static_cast<uint8_t>(i * 131 + (i >> 3)));
  for (size_t length : {1u, 7u, 256u, 1000u}) {
    const Bytes prefix(data.begin(), data.begin() + length);
    EXPECT_EQ(Serializer::CRC32(prefix.data(), length), reference(prefix)) << length;
  }
}

TEST(SerializerPrimitiveTest, LittleEndianEncodings) {
  // Each writer appends to buf, and the expected bytes below fix both the byte order and the
  // length prefix of strings and arrays.
  Bytes buf;
  Serializer::WriteU32(buf, 0x01020304u);
  Serializer::WriteI32(buf, -2);
  Serializer::WriteF32(buf, 1.0f);
  Serializer::WriteF64(buf, 1.5);
  Serializer::WriteStr(buf, "ab");
  Serializer::WriteFloat32Array(buf, {-2.0f}, 5);
  const Bytes expected = {4, 3, 2, 1,  0xFE, 0xFF, 0xFF, 0xFF,  0, 0, 0x80, 0x3F,
                          0, 0, 0, 0, 0, 0, 0xF8, 0x3F,  2, 0, 0, 0, 'a', 'b',
                          5, 1, 0, 0, 0, 0, 0, 0, 0xC0};
  EXPECT_EQ(buf, expected);

  // The readers share one cursor, which each call advances past what it consumed; reading back in
  // write order must land exactly on the end of the buffer.
  size_t pos = 0;
  EXPECT_EQ(Serializer::ReadU32(buf.data(), pos), 0x01020304u);
  EXPECT_EQ(Serializer::ReadI32(buf.data(), pos), -2);
  EXPECT_EQ(Serializer::ReadF32(buf.data(), pos), 1.0f);
  EXPECT_EQ(Serializer::ReadF64(buf.data(), pos), 1.5);
  EXPECT_EQ(Serializer::ReadStr(buf.data(), pos, buf.size()), "ab");
  EXPECT_EQ(Serializer::ReadFloat32Array(buf.data(), pos, buf.size()), std::vector<float>{-2.0f});
  EXPECT_EQ(pos, buf.size());
}

TEST(SerializerPrimitiveTest, ReadsStopAtTheEndOfTheData) {
  // The string claims 5 bytes but only 2 follow the length field.
  const Bytes str = {5, 0, 0, 0, 'a', 'b'};
  size_t pos = 0;
  EXPECT_EQ(IOErrorOf([&] { Serializer::ReadStr(str.data(), pos, str.size()); }),
            "String read out of bounds");
  pos = 0;
  // The third argument bounds the read, not the buffer size: with an end of 3, even the length
  // field does not fit.
  EXPECT_EQ(IOErrorOf([&] { Serializer::ReadStr(str.data(), pos, 3); }),
            "String read out of bounds");

  // The message is matched by substring because the loader appends details after the named field.
  const Bytes array = {1, 3, 0, 0, 0, 0, 0, 0x80, 0x3F};  // announces 3 floats, holds 1
  pos = 0;
  EXPECT_NE(IOErrorOf([&] { Serializer::ReadFloat32Array(array.data(), pos, array.size()); })
                .find("out of bounds: float array values"),
            std::string::npos);

  const Bytes mapper = {1, 4, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF};  // upper_bounds count 2^32-1
  pos = 0;
  EXPECT_NE(IOErrorOf([&] { Serializer::ReadBinMapper(mapper.data(), pos, mapper.size()); })
                .find("out of bounds: upper_bounds"),
            std::string::npos);
}

// ---- records ----

TEST(SerializerTreeTest, OneLeafTreeIsASingleCount) {
  // A tree of one leaf has no nodes, so only the leaf count is written.
  Bytes buf;
  Serializer::WriteTree(buf, Tree{});
  EXPECT_EQ(buf, (Bytes{1, 0, 0, 0}));
  size_t pos = 0;
  // The last argument is the file version the record is read as; reading must not create any
  // per-node arrays.
  const Tree tree = Serializer::ReadTree(buf.data(), pos, buf.size(), 3);
  EXPECT_EQ(tree.num_leaves, 1);
  EXPECT_TRUE(tree.split_feature.empty() && tree.cat_mask.empty() && tree.left_child.empty());
}

TEST(SerializerTreeTest, NodeLayoutOfBothVersions) {
  Tree tree = MakeTree(2, 3, 10, true);
  tree.threshold_bin[0] = 7;
  tree.default_left[0] = 1;
  tree.cat_mask[0] = 0x0102030405060708ull;
  Bytes buf;
  Serializer::WriteTree(buf, tree);
  const Bytes expected = {2, 0, 0, 0,                           // num_leaves
                          3, 0, 0, 0, 7, 1, 1,                  // feature, bin, default_left, cat
                          8, 7, 6, 5, 4, 3, 2, 1,               // cat_mask, low half first
                          0xFF, 0xFF, 0xFF, 0xFF, 0xFE, 0xFF, 0xFF, 0xFF};  // leaves 0 and 1
  ASSERT_EQ(buf, expected);
  // Four bytes of leaf count plus one node of 23 bytes: 4 feature, 1 bin, 1 default_left, 1
  // is_categorical, 8 cat_mask, 4 left child and 4 right child.
  EXPECT_EQ(buf.size(), 4u + 23u);

  // An empty cat_mask is written as zero.
  tree.cat_mask.clear();
  Bytes no_mask;
  Serializer::WriteTree(no_mask, tree);
  // Bytes 11 to 18 are the cat_mask of the only node: 4 for the leaf count, 4 for the feature and
  // 3 single-byte fields come first.
  EXPECT_EQ(Bytes(no_mask.begin() + 11, no_mask.begin() + 19), Bytes(8, 0));

  // Version 2: four skipped bytes after is_categorical.
  Bytes v2(expected.begin(), expected.begin() + 11);
  v2.insert(v2.end(), {9, 9, 9, 9});
  v2.insert(v2.end(), expected.begin() + 11, expected.end());
  size_t pos = 0;
  // Parsed as version 2, the cursor must end exactly at the end of the longer record, and the
  // fields after the skipped bytes must still be decoded correctly.
  const Tree read = Serializer::ReadTree(v2.data(), pos, v2.size(), 2);
  EXPECT_EQ(pos, v2.size());
  EXPECT_EQ(read.cat_mask, std::vector<uint64_t>{0x0102030405060708ull});
  // Leaf references are stored as bitwise complements, so leaf 1 reads back as ~1, which is -2.
  EXPECT_EQ(read.right_child, std::vector<int32_t>{-2});
}

// ---- whole files ----

TEST_F(SerializerFileTest, ModelWithoutBlocksHasTheExactLayout) {
  // A model with outputs and initial scores but no blocks and no bin mappers, so the whole file
  // can be spelled out byte by byte.
  Model model;
  model.num_outputs = 2;
  model.init_score = {1.5, -2.0};
  model.config.objective = "multiclass";
  model.config.num_class = 2;
  model.config.learning_rate = 0.123456789;
  const std::string path = Path("empty.qvgb");
  ::testing::internal::CaptureStderr();
  // Save logs to stderr, so the log is captured to check the path and size it reports.
  Serializer::Save(model, path);
  const std::string log = ::testing::internal::GetCapturedStderr();

  // Only these keys are written to the header, in this order, and they include the config defaults
  // for tier, tokens, heads, d_attn, attention_mode and eta_attn.
  const std::string header =
      "{\"objective\":\"multiclass\",\"num_class\":2,\"tier\":2,\"num_tokens\":8,"
      "\"num_heads\":2,\"d_attn\":4,\"attention_mode\":\"qk_leaf\",\"eta_attn\":0.5,"
      "\"learning_rate\":0.123456789}";
  // The magic, then version 3, then the header length as a 32-bit count; a single byte holds the
  // length here because this header is shorter than 256 bytes.
  Bytes expected = {'Q', 'V', 'G', 'B', 3, 0, 0, 0, static_cast<uint8_t>(header.size()), 0, 0, 0};
  expected.insert(expected.end(), header.begin(), header.end());
  expected.insert(expected.end(), {2, 0, 0, 0, 2, 0, 0, 0,          // num_outputs, n0
                                   0, 0, 0, 0, 0, 0, 0xF8, 0x3F,   // 1.5
                                   0, 0, 0, 0, 0, 0, 0, 0xC0,      // -2.0
                                   0, 0, 0, 0,                     // no blocks
                                   0x42, 0, 0, 0, 0});             // no bin mappers
  // The checksum covers every byte before it, magic included, and is appended low byte first.
  const uint32_t crc = Serializer::CRC32(expected.data(), expected.size());
  for (int i = 0; i < 4; ++i) expected.push_back(static_cast<uint8_t>(crc >> (8 * i)));
  EXPECT_EQ(ReadFile(path), expected);
  EXPECT_NE(log.find("Model saved to " + path + " (" + std::to_string(expected.size()) +
                     " bytes)"),
            std::string::npos)
      << log;

  ::testing::internal::CaptureStderr();
  // Loading the exact expected bytes must log the block count and reproduce the model, including
  // the real-valued learning rate.
  const Model loaded = Serializer::Load(path);
  const std::string load_log = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(load_log.find("Model loaded from " + path + ", 0 blocks"), std::string::npos)
      << load_log;
  ExpectModelsEqual(model, loaded);
  EXPECT_EQ(loaded.config.objective, "multiclass");
  EXPECT_EQ(loaded.config.learning_rate, 0.123456789);
}

// One row per tier and attention layout the trainer can produce.
struct RoundTripCase {
  const char* name;
  ModelShape shape;
};

// Sets only the tier, attention mode and the two tier-2 switches; every other ModelShape field
// keeps its default.
ModelShape Shape(int32_t tier, const char* mode, bool self_attn, bool masks) {
  ModelShape shape;
  shape.tier = tier;
  shape.attention_mode = mode;
  shape.with_self_attn = self_attn;
  shape.with_masks = masks;
  return shape;
}

// Raises the token, head, d_attn and output counts together in one shape.
ModelShape Wide() {  // every limit at once: 16 tokens, 4 heads, d 8, 3 outputs
  ModelShape shape = Shape(2, "qk_leaf", true, true);
  shape.num_tokens = 16;
  shape.num_heads = 4;
  shape.d_attn = 8;
  shape.num_outputs = 3;
  return shape;
}

// With zero features the fixture model has no bin mappers, so the file's bin mapper section is
// empty.
ModelShape WithoutBinMappers() {
  ModelShape shape = Shape(1, "qk_leaf", false, false);
  shape.num_features = 0;
  return shape;
}

// These two helpers each turn on one switch and keep the rest of the given shape, so they can be
// nested, as in the combined case below.
ModelShape WithMeaning(ModelShape shape) {
  shape.with_meaning = true;
  return shape;
}

ModelShape WithWideSets(ModelShape shape) {
  shape.with_wide_sets = true;
  return shape;
}

// Each case is saved, compared with the raw writer and loaded back; the name becomes the suffix of
// the test name.
const RoundTripCase kRoundTripCases[] = {
    {"tier0", Shape(0, "qk_leaf", false, false)},
    {"tier1_qk_leaf", Shape(1, "qk_leaf", false, false)},
    {"tier1_score_tree", Shape(1, "score_tree", false, false)},
    {"tier2_masks", Shape(2, "qk_leaf", true, true)},
    {"tier2_score_tree_no_masks", Shape(2, "score_tree", true, false)},
    {"tier2_without_self_attention", Shape(2, "qk_leaf", false, false)},
    {"tier2_wide_multiclass", Wide()},
    {"no_bin_mappers", WithoutBinMappers()},
    // Version 4: feature names and category tables of every kind.
    {"tier2_with_meaning", WithMeaning(Shape(2, "qk_leaf", true, true))},
    {"no_bin_mappers_with_meaning", WithMeaning(WithoutBinMappers())},
    // Version 4: category sets past bin 63, alone and beside names and tables.
    {"tier1_wide_sets", WithWideSets(Shape(1, "qk_leaf", false, false))},
    {"tier2_wide_sets_with_meaning", WithWideSets(WithMeaning(Shape(2, "qk_leaf", true, true)))},
    {"no_bin_mappers_wide_sets", WithWideSets(WithoutBinMappers())},
};

class SerializerRoundTripTest : public SerializerFileTest,
                                public ::testing::WithParamInterface<RoundTripCase> {};

TEST_P(SerializerRoundTripTest, SavesWhatTheIndependentWriterWritesAndLoadsItBack) {
  // MakeModel builds a valid model for the shape; the Serializer output must equal the independent
  // writer's bytes at the version the shape implies.
  const Model model = MakeModel(GetParam().shape);
  const Bytes saved = Serializer::SaveToBuffer(model);
  // Only a model with names, category tables or wide category sets needs version 4.
  const bool sections = GetParam().shape.with_meaning || GetParam().shape.with_wide_sets;
  // Byte 4 is the low byte of the version field that follows the magic.
  EXPECT_EQ(saved[4], sections ? 4 : 3);
  EXPECT_EQ(saved, WriteRawModel(model, sections ? 4 : 3));

  const std::string path = Path("model.qvgb");
  // Save writes the same bytes as SaveToBuffer, and saving the loaded model again must reproduce
  // them, so the round trip loses nothing.
  Serializer::Save(model, path);
  EXPECT_EQ(ReadFile(path), saved);
  const Model loaded = Serializer::Load(path);
  ExpectModelsEqual(model, loaded);
  EXPECT_EQ(loaded.config.objective, model.config.objective);
  EXPECT_EQ(loaded.config.num_class, model.config.num_class);
  EXPECT_EQ(loaded.config.tier, model.config.tier);
  EXPECT_EQ(loaded.config.attention_mode, model.config.attention_mode);
  EXPECT_EQ(loaded.config.d_attn, model.config.d_attn);
  EXPECT_EQ(Serializer::SaveToBuffer(loaded), saved);
}

INSTANTIATE_TEST_SUITE_P(Tiers, SerializerRoundTripTest, ::testing::ValuesIn(kRoundTripCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(SerializerHeaderTest, RealsReadBackExactlyAndOtherKeysTheirDefaults) {
  Model model;
  model.config.objective = "regression";
  model.config.learning_rate = 0.123456789;
  model.config.eta_attn = 1e-05;
  model.config.num_iterations = 7;
  model.config.lambda_v = 3.0;
  model.config.seed = 99;
  model.config.attn_mask = "local";
  model.config.token_num_leaves = 5;
  // The header is plain text inside the file, so searching the raw bytes checks how reals are
  // printed.
  const Bytes file = Serializer::SaveToBuffer(model);
  const std::string text(file.begin(), file.end());
  EXPECT_NE(text.find("\"eta_attn\":1e-05,\"learning_rate\":0.123456789}"), std::string::npos);

  const Model loaded = Serializer::LoadFromBuffer(file.data(), file.size());
  EXPECT_EQ(loaded.config.learning_rate, 0.123456789);
  EXPECT_EQ(loaded.config.eta_attn, 1e-05);
  const Config defaults;
  // None of the keys set from here on is written to the header, so each comes back with the value
  // of a fresh Config rather than the one that was saved.
  EXPECT_EQ(loaded.config.num_iterations, 1000);
  EXPECT_EQ(loaded.config.lambda_v, defaults.lambda_v);
  EXPECT_EQ(loaded.config.seed, defaults.seed);
  EXPECT_EQ(loaded.config.attn_mask, defaults.attn_mask);
  EXPECT_EQ(loaded.config.token_num_leaves, defaults.token_num_leaves);

  // A value with few digits is printed just as short, here 0.05, rather than with padding digits.
  model.config.learning_rate = 0.05;
  const Bytes plain = Serializer::SaveToBuffer(model);
  EXPECT_NE(std::string(plain.begin(), plain.end()).find("\"learning_rate\":0.05}"),
            std::string::npos);
}

// The header's own lenient parse; Load then validates what it gives.
TEST(SerializerHeaderTest, ValuesAreTakenAsWritten) {
  // Calls the header parser alone, without the validation Load applies afterwards, so raw values
  // such as a negative d_attn come through.
  auto load = [](const std::string& header) {
    Config config;
    ParseModelHeader(header, config);
    return config;
  };
  // No tier key: 0, not the default 2.
  Config c = load("{\"objective\":\"binary\",\"num_class\":1,\"num_tokens\":3}");
  EXPECT_EQ(c.tier, 0);
  EXPECT_EQ(c.objective, "binary");
  EXPECT_EQ(c.num_tokens, 3);
  EXPECT_EQ(c.attention_mode, "");
  EXPECT_EQ(c.learning_rate, 0.0);
  // Nothing at all: empty strings and zeros.
  c = load("");
  EXPECT_EQ(c.objective, "");
  EXPECT_EQ(c.num_heads, 0);
  EXPECT_EQ(c.eta_attn, 0.0);
  // A lone quote reads as empty; an unquoted string as written; the first
  // occurrence of a key wins; integers skip leading blanks and stop at junk.
  c = load("{\"objective\":\",\"attention_mode\":score_tree,\"tier\": 1x,\"tier\":2,"
           "\"d_attn\":-3}");
  EXPECT_EQ(c.objective, "");
  EXPECT_EQ(c.attention_mode, "score_tree");
  EXPECT_EQ(c.tier, 1);
  EXPECT_EQ(c.d_attn, -3);

  // A value that is no number is named with its key, never a bare "stoi".
  EXPECT_EQ(IOErrorOf([&] { load("{\"tier\":abc}"); }),
            "Invalid model header: tier='abc' is not a number");
  EXPECT_EQ(IOErrorOf([&] { load("{\"learning_rate\":x}"); }),
            "Invalid model header: learning_rate='x' is not a number");
  EXPECT_EQ(IOErrorOf([&] { load("{\"num_class\":99999999999}"); }),
            "Invalid model header: num_class='99999999999' is out of range");
  EXPECT_EQ(IOErrorOf([&] { load("{\"eta_attn\":1e999}"); }),
            "Invalid model header: eta_attn='1e999' is out of range");
}

// One byte changed after the objective: the old loader took
// 'regression"&"num_class":' as the objective, and the file it then saved
// could not be read back. What the writer cannot reproduce is refused.
TEST(SerializerHeaderTest, AHeaderThatWouldNotReadBackIsRefused) {
  // Offset 8 is the header's length field, just after the 4-byte magic and the 4-byte version.
  const Bytes file = Serializer::SaveToBuffer(MakeModel(ModelShape{}));
  size_t pos = 8;
  const std::string header = Serializer::ReadStr(file.data(), pos, file.size());
  std::string edited = header;
  // Replaces the comma before "num_class" with '&', which merges the objective with the text that
  // follows it.
  edited[edited.find(",\"num_class\"")] = '&';
  // WithHeader puts the edited header into the file, and the merged objective is refused as
  // unknown.
  EXPECT_EQ(LoadErrorOf(WithHeader(file, edited)),
            "Invalid model header: Unknown objective: regression\"&\"num_class\":");
}

// ---- integrity checks ----

TEST(SerializerIntegrityTest, AnyFlippedByteGivesTheChecksumMessage) {
  // The default shape gives a small valid file whose every byte is perturbed in turn.
  const Bytes file = Serializer::SaveToBuffer(MakeModel(ModelShape{}));
  // From the version field to the last content byte, and the checksum itself.
  for (size_t i = 4; i < file.size(); ++i) {
    Bytes bad = file;
    bad[i] ^= 0x10;
    ASSERT_EQ(LoadErrorOf(bad), "Model file CRC mismatch (corrupted or truncated)") << i;
  }
  // The magic is checked before the checksum, so flipping any of its first four bytes gives the
  // bad-magic message instead.
  for (size_t i = 0; i < 4; ++i) {
    Bytes bad = file;
    bad[i] ^= 0x01;
    EXPECT_EQ(LoadErrorOf(bad), "Invalid model file (bad magic)") << i;
  }
}

TEST(SerializerIntegrityTest, TruncatedFiles) {
  const Bytes file = Serializer::SaveToBuffer(MakeModel(ModelShape{}));
  // Every proper prefix is refused: under 8 bytes as bad magic, from 8 bytes on as a checksum
  // failure, never as a read past the end.
  for (size_t length = 0; length < file.size(); ++length) {
    const Bytes cut(file.begin(), file.begin() + length);
    ASSERT_EQ(LoadErrorOf(cut), length < 8 ? "Invalid model file (bad magic)"
                                           : "Model file CRC mismatch (corrupted or truncated)")
        << length;
  }
}

TEST(SerializerIntegrityTest, UnsupportedVersionsWithAValidChecksum) {
  Bytes file = Serializer::SaveToBuffer(Model{});
  for (uint32_t version : {5u, 1u, 0u, 7u}) {
    // PutU32 rewrites the version, and SealChecksum makes the checksum valid again, so only the
    // version check can refuse the file.
    PutU32(file, 4, version);
    SealChecksum(file);
    EXPECT_EQ(LoadErrorOf(file), "Model version mismatch: got " + std::to_string(version) +
                                     " (supported: 2..4)");
  }
}

TEST(SerializerIntegrityTest, Version2LoadsAndIsSavedAsVersion3) {
  // Clearing the masks of every block makes the model one that version 2 can represent.
  Model model = MakeModel(ModelShape{});  // tier 2 with masks, which version 2 cannot hold
  for (AttentiveBlock& block : model.blocks) block.attn_masks.clear();
  const Bytes v2 = WriteRawModel(model, 2);
  const Bytes v3 = Serializer::SaveToBuffer(model);
  size_t nodes = 0;
  for (const AttentiveBlock& block : model.blocks) {
    // A tree of n leaves has n - 1 internal nodes, and each carries four extra bytes in version 2.
    for (const Tree& tree : block.token_trees) nodes += tree.num_leaves - 1;
    nodes += block.gate_tree.num_leaves - 1;
  }
  // 4 more bytes per node, 4 fewer per block (no mask count).
  EXPECT_EQ(v2.size(), v3.size() + 4 * nodes - 4 * model.blocks.size());

  // A version 2 file loads into the same model, and saving that model writes the version 3 bytes.
  const Model loaded = Serializer::LoadFromBuffer(v2.data(), v2.size());
  ExpectModelsEqual(model, loaded);
  EXPECT_EQ(Serializer::SaveToBuffer(loaded), v3);
  EXPECT_EQ(v3[4], 3);
}

TEST(SerializerIntegrityTest, OptionalBinMapperSectionAndTrailingBytes) {
  ModelShape shape;
  shape.num_features = 0;
  const Model model = MakeModel(shape);
  const Bytes file = Serializer::SaveToBuffer(model);  // ... 0x42, count 0, crc
  // Drops the last 9 bytes: the 0x42 marker, the bin mapper count of zero and the 4-byte checksum.
  const Bytes body(file.begin(), file.end() - 9);

  Bytes without_section = body;
  // Only a four-byte checksum slot is appended, which SealChecksum fills in, so the file ends
  // right after the blocks with no bin mapper section at all; it must still load.
  without_section.insert(without_section.end(), 4, 0);
  SealChecksum(without_section);
  ExpectModelsEqual(model, Serializer::LoadFromBuffer(without_section.data(),
                                                      without_section.size()));

  Bytes other_marker = body;
  // A byte other than 0x42 where the marker would be means there is no bin mapper section, so what
  // follows is not read as a count and the model has no mappers.
  other_marker.insert(other_marker.end(), {0x41, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0});
  SealChecksum(other_marker);
  EXPECT_TRUE(
      Serializer::LoadFromBuffer(other_marker.data(), other_marker.size()).bin_mappers.empty());

  Bytes trailing(file.begin(), file.end() - 4);
  // After the marker and a zero count, the bytes 1, 2, 3 are extra content before the checksum
  // slot and must be ignored.
  trailing.insert(trailing.end(), {1, 2, 3, 0, 0, 0, 0});
  SealChecksum(trailing);
  ExpectModelsEqual(model, Serializer::LoadFromBuffer(trailing.data(), trailing.size()));
}

TEST(SerializerIntegrityTest, CountsThatRunPastTheEnd) {
  ModelShape shape;
  shape.num_blocks = 1;
  shape.num_features = 0;
  // One block and no features keep the offsets below easy to work out and leave the bin mapper
  // count as the last field before the checksum.
  const Bytes file = Serializer::SaveToBuffer(MakeModel(shape));
  size_t pos = 8;
  const uint32_t header_length = Serializer::ReadU32(file.data(), pos);
  // The header runs from offset 12 to 12 + header_length; then come num_outputs (4 bytes) and the
  // count of initial scores.
  const size_t num_scores_at = 12 + header_length + 4;
  // Past the score count and the one 8-byte initial score lies the block count.
  const size_t num_blocks_at = num_scores_at + 4 + 8;

  // Overwrites one 32-bit field and names the prefix of the message the loader must give.
  struct Patch {
    size_t offset;
    uint32_t value;
    const char* message;
  };
  const Patch patches[] = {
      {8, 0xFFFFFFF0u, "String read out of bounds"},
      {num_scores_at, 0x20000000u, "Model data read out of bounds: init_score"},
      {num_blocks_at, 2, "Model data read out of bounds: block header"},
      {num_blocks_at, 0xFFFFFFFFu, "Model data read out of bounds: block header"},
      {file.size() - 8, 0x40000000u, "Model data read out of bounds: bin mapper"},
      {num_blocks_at + 4 + 24, 0x7FFFFFFFu, "String read out of bounds"},  // attention_mode
  };
  // Each patch sets a count the remaining bytes cannot satisfy; after resealing, the loader must
  // refuse with a bounds message rather than read past the data. rfind at position 0 checks that
  // the error starts with the message.
  for (const Patch& patch : patches) {
    Bytes bad = file;
    PutU32(bad, patch.offset, patch.value);
    SealChecksum(bad);
    EXPECT_EQ(LoadErrorOf(bad).rfind(patch.message, 0), 0u)
        << patch.message << " / " << LoadErrorOf(bad);
  }
}

// Builds a category table of kind left at its default with the given strings, for the fault and
// section cases.
CategoryTable Table(int32_t feature, std::vector<std::string> strings) {
  CategoryTable table;
  table.feature = feature;
  table.strings = std::move(strings);
  return table;
}

// Structural faults: each must be refused by Save and, written by the
// unchecked writer, by Load, with a message naming the field.
struct FaultCase {
  const char* name;
  std::function<void(Model&)> inject;
  const char* message;
};

// MakeModel(ModelShape{}) gives the model these cases edit; by the expected messages it has 5
// features and blocks of 3 tokens.
const FaultCase kFaultCases[] = {
    {"model_outputs_differ", [](Model& m) { m.num_outputs = 2; },
     "block 0: num_outputs=1 but the model has 2"},
    {"no_outputs", [](Model& m) { m.num_outputs = 0; m.blocks.clear(); },
     "num_outputs=0 is below 1"},
    {"too_many_tokens", [](Model& m) { m.blocks[1].num_tokens = 17; },
     "block 1: num_tokens=17 is outside [1, 16]"},
    {"no_tokens", [](Model& m) { m.blocks[0].num_tokens = 0; }, "num_tokens=0 is outside"},
    {"too_many_heads", [](Model& m) { m.blocks[0].num_heads = 5; },
     "block 0: num_heads=5 is outside [1, 4]"},
    {"d_attn", [](Model& m) { m.blocks[0].d_attn = 9; }, "d_attn=9 is outside [1, 8]"},
    {"tier", [](Model& m) { m.blocks[0].tier = 3; }, "tier=3 is outside [0, 2]"},
    {"mode", [](Model& m) { m.blocks[0].attention_mode = "QK_LEAF"; },
     "attention_mode='QK_LEAF'"},
    {"token_leaves", [](Model& m) { m.blocks[0].token_leaves[1] += 1; },
     "token_leaves[1]=4 but token tree 1 has 3 leaves"},
    {"gate_leaves", [](Model& m) { m.blocks[0].gate_leaves = 3; },
     "gate_leaves=3 but the gate tree has 2 leaves"},
    {"leaf_values", [](Model& m) { m.blocks[0].leaf_values.pop_back(); },
     "leaf_values has 10 entries, expected 11"},
    {"gate_table", [](Model& m) { m.blocks[0].gate_table.push_back(0); }, "gate_table has"},
    {"keys", [](Model& m) { m.blocks[1].keys.pop_back(); }, "block 1: keys has"},
    {"readout_bias", [](Model& m) { m.blocks[0].readout_bias.pop_back(); },
     "readout_bias has 5 entries, expected 6"},
    {"sa_bias", [](Model& m) { m.blocks[0].sa_bias.pop_back(); }, "sa_bias has"},
    {"sa_queries_only_missing", [](Model& m) { m.blocks[0].sa_queries.clear(); },
     "sa_queries has 0 entries"},
    {"self_attention_below_tier_2", [](Model& m) {
       // Moving the block to tier 1 while its self-attention arrays are kept makes those arrays
       // the only fault, since masks are cleared as well.
       m.blocks[0].tier = 1;
       m.blocks[0].attn_masks.clear();
     },
     "self-attention arrays are present at tier 1"},
    {"attn_masks", [](Model& m) { m.blocks[0].attn_masks.pop_back(); },
     "attn_masks has 2 entries, expected 3"},
    {"tree_too_big", [](Model& m) { m.blocks[0].token_trees[2] = MakeTree(65, 0, 5, false); },
     "num_leaves=65 is outside [1, 64]"},
    {"child_points_back", [](Model& m) { m.blocks[0].token_trees[0].left_child[2] = 1; },
     "left_child[2]=1 is not a later node"},
    {"child_points_to_itself", [](Model& m) { m.blocks[0].token_trees[0].right_child[0] = 0; },
     "right_child[0]=0 is not a later node"},
    {"leaf_out_of_range", [](Model& m) { m.blocks[1].gate_tree.right_child[0] = ~5; },
     "right_child[0]=-6 is not a later node or a leaf of a tree with 3 leaves"},
    {"feature_beyond_mappers", [](Model& m) { m.blocks[0].gate_tree.split_feature[0] = 5; },
     "block 0 gate tree: split_feature[0]=5 but the model has 5 features"},
    {"negative_feature", [](Model& m) { m.blocks[0].token_trees[1].split_feature[0] = -1; },
     "split_feature[0]=-1 is negative"},
    // Feature names and category tables (version 4).
    {"names_count", [](Model& m) { m.meaning.feature_names = {"a", "b"}; },
     "Invalid model: 2 feature names for a model with 5 features"},
    {"name_not_utf8", [](Model& m) { m.meaning.feature_names = {"a", "b", "\xC3(", "d", "e"}; },
     "Invalid model: feature name 2 is not UTF-8 text"},
    {"table_beyond_features", [](Model& m) { m.meaning.category_tables = {Table(5, {"a"})}; },
     "Invalid model: category table of feature 5: the model has 5 features"},
    {"table_negative_feature", [](Model& m) { m.meaning.category_tables = {Table(-1, {"a"})}; },
     "Invalid model: category table of feature -1: the model has 5 features"},
    {"table_twice", [](Model& m) { m.meaning.category_tables = {Table(2, {"a"}), Table(2, {"b"})}; },
     "Invalid model: category table of feature 2 is given twice"},
    {"repeated_string", [](Model& m) { m.meaning.category_tables = {Table(2, {"a", "b", "a"})}; },
     "Invalid model: category table of feature 2 holds the value 'a' twice"},
    {"repeated_zero", [](Model& m) {
       CategoryTable table;
       table.kind = CategoryKind::kReal;
       // 0.0 and -0.0 compare equal, so they count as the same category.
       table.reals = {0.0, 1.0, -0.0};  // one key to a frame's lookup
       m.meaning.category_tables = {table};
     },
     "category table of feature 0 holds the value 0 twice"},
    {"nan_category", [](Model& m) {
       CategoryTable table;
       table.kind = CategoryKind::kReal;
       table.reals = {0.5, std::nan("")};
       m.meaning.category_tables = {table};
     },
     "category table of feature 0 holds NaN, which is no category"},
    {"category_not_utf8", [](Model& m) { m.meaning.category_tables = {Table(2, {"ok", "\xFF"})}; },
     "category table of feature 2: category 1 is not UTF-8 text"},
    // Category sets past bin 63 (version 4); feature 1 has bins up to 3.
    {"wide_set_beyond_the_bins", [](Model& m) { m.blocks[0].token_trees[1].cat_high = {{1}}; },
     "block 0 token tree 1: the category set of node 0 holds bin 64 but feature 1 has bins up to 3"},
    {"wide_set_on_a_threshold_node", [](Model& m) { m.blocks[0].token_trees[0].cat_high = {{1}}; },
     "block 0 token tree 0: node 0 has category words but no category-set split"},
    {"wide_set_ending_in_zero", [](Model& m) { m.blocks[1].token_trees[1].cat_high = {{2, 0}}; },
     "block 1 token tree 1: the category set of node 0 has 2 words past bin 63, the last zero"},
    {"wide_set_past_bin_255", [](Model& m) { m.blocks[0].token_trees[1].cat_high = {{0, 0, 0, 1}}; },
     "the category set of node 0 has 4 words past bin 63, the last beyond bin 255"},
};

// Each case is checked twice: Save must refuse the model itself, and Load must refuse the bytes of
// the unchecked raw writer.
class SerializerFaultTest : public ::testing::TestWithParam<FaultCase> {};

TEST_P(SerializerFaultTest, SaveAndLoadRefuseIt) {
  Model model = MakeModel(ModelShape{});  // token trees of 4, 3, 4 and 3, 4, 1 leaves
  GetParam().inject(model);
  const std::string message = GetParam().message;
  // Matched by substring, because the full message carries a prefix such as the block and tree
  // being checked.
  EXPECT_NE(IOErrorOf([&] { Serializer::SaveToBuffer(model); }).find(message),
            std::string::npos)
      << IOErrorOf([&] { Serializer::SaveToBuffer(model); });
  // A tree with words in cat_high, or any feature names or category tables, needs the version 4
  // sections, so the raw writer is asked for version 4 only then.
  bool wide = false;
  for (const AttentiveBlock& block : model.blocks) {
    for (const Tree& tree : block.token_trees) wide = wide || !tree.cat_high.empty();
  }
  const bool sections = wide || !model.meaning.feature_names.empty() || !model.meaning.category_tables.empty();
  const std::string load_error = LoadErrorOf(WriteRawModel(model, sections ? 4 : 3));
  EXPECT_NE(load_error.find(message), std::string::npos) << load_error;
}

INSTANTIATE_TEST_SUITE_P(Faults, SerializerFaultTest, ::testing::ValuesIn(kFaultCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A count of outputs sizes every prediction; nothing may declare more than
// the file holds values for.
TEST(SerializerIntegrityTest, OutputCountsMustBeBackedByTheFile) {
  // The model is written by the raw writer so that counts Save would refuse reach the loader.
  struct Case {
    const char* name;
    int32_t num_outputs, num_class;
    size_t num_scores;
    const char* message;
  };
  // The first two cases declare huge output counts with no blocks and too few initial scores to
  // back them; the third has enough scores but a header num_class that disagrees.
  const Case cases[] = {
      {"header_only_2^20", 1 << 20, 1 << 20, 0,
       "Invalid model: the model declares 1048576 outputs but has no blocks and 0 initial scores"},
      {"header_only_2^31-1", 0x7FFFFFFF, 0x7FFFFFFF, 1,
       "Invalid model: the model declares 2147483647 outputs but has no blocks and 1 initial scores"},
      {"num_class_disagrees", 2, 1, 2, "Invalid model header: num_class=1 but the model has 2 outputs"},
  };
  for (const Case& c : cases) {
    Model model;
    model.num_outputs = c.num_outputs;
    model.init_score.assign(c.num_scores, 0.5);
    // A multiclass objective goes with num_class above 1, otherwise regression, so only the count
    // under test is wrong.
    model.config.objective = c.num_class > 1 ? "multiclass" : "regression";
    model.config.num_class = c.num_class;
    EXPECT_EQ(LoadErrorOf(WriteRawModel(model, 3)), c.message) << c.name;
  }
  // Backed by as many initial scores, and the header agreeing, it loads.
  Model model;
  model.num_outputs = 3;
  model.init_score = {0.1, 0.2, 0.3};
  model.config.objective = "multiclass";
  model.config.num_class = 3;
  const Bytes file = WriteRawModel(model, 3);
  EXPECT_EQ(Serializer::LoadFromBuffer(file.data(), file.size()).num_outputs, 3);
}

TEST(SerializerIntegrityTest, FeaturesAreUnboundedWithoutBinMappers) {
  // Prediction then uses the training dataset's mappers and checks their count.
  ModelShape shape;
  shape.num_features = 0;
  // With no bin mappers there is no feature count to check against, so a split on feature 1000 is
  // saved and loaded unchanged.
  Model model = MakeModel(shape);
  model.blocks[0].gate_tree.split_feature[0] = 1000;
  const Bytes file = Serializer::SaveToBuffer(model);
  EXPECT_EQ(Serializer::LoadFromBuffer(file.data(), file.size()).blocks[0].gate_tree
                .split_feature[0],
            1000);
}

// ---- version 4: the tagged sections ----

Bytes Concat(std::initializer_list<Bytes> parts) {
  // Appends the parts in order, for building a file's section area from several sections.
  Bytes out;
  for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

// A names payload is a 32-bit count followed by that many length-prefixed strings; five one-letter
// names take 4 + 5 * 5 = 29 bytes.
Bytes NamesPayload(std::initializer_list<std::string> names) {
  Bytes payload;
  Serializer::WriteU32(payload, static_cast<uint32_t>(names.size()));
  for (const std::string& name : names) Serializer::WriteStr(payload, name);
  return payload;
}

// One table: feature, kind, value count, then `values` as given.
Bytes TablesPayload(int32_t feature, uint8_t kind, uint32_t count, const Bytes& values) {
  Bytes payload;
  Serializer::WriteU32(payload, 1);
  Serializer::WriteI32(payload, feature);
  payload.push_back(kind);
  Serializer::WriteU32(payload, count);
  payload.insert(payload.end(), values.begin(), values.end());
  return payload;
}

// Wide category sets: per entry block, tree, node and word count, then that
// many words, each with only bit 0 set (bin 64 + 64 * word).
Bytes WideSetsPayload(std::initializer_list<std::array<uint32_t, 4>> entries) {
  Bytes payload;
  Serializer::WriteU32(payload, static_cast<uint32_t>(entries.size()));
  for (const std::array<uint32_t, 4>& entry : entries) {
    for (const uint32_t v : entry) Serializer::WriteU32(payload, v);
    // At most 8 words are written whatever the declared count, so a huge count is followed by too
    // few bytes; each word is written as two 32-bit halves, 8 bytes in all.
    for (uint32_t w = 0; w < entry[3] && w < 8; ++w) {
      Serializer::WriteU32(payload, 1);
      Serializer::WriteU32(payload, 0);
    }
  }
  return payload;
}

TEST(SerializerSectionsTest, ForgedSectionsAreRefusedNamingTheCause) {
  ModelShape shape;
  shape.num_blocks = 1;
  // Every case adds sections to the bytes of this version 3 model, with one block and five
  // features.
  const Bytes plain = Serializer::SaveToBuffer(MakeModel(shape));  // 5 features
  const Bytes names = NamesPayload({"a", "b", "c", "d", "e"});
  // The name claims 100 bytes but has 2; the bytes of the following tables section lie within the
  // file, so only the end of the names section can stop the read.
  Bytes long_name;  // claims 100 bytes; a tables section follows within the file
  Serializer::WriteU32(long_name, 1);
  Serializer::WriteU32(long_name, 100);
  long_name.insert(long_name.end(), {'a', 'b'});
  Bytes names_and_slack = names;
  // Three zero bytes after complete names content, giving a 32-byte section whose content ends at
  // 29.
  names_and_slack.insert(names_and_slack.end(), 3, 0);
  // A table of feature 2, kind 0, holding no values.
  const Bytes empty_table = TablesPayload(2, 0, 0, {});
  const struct {
    const char* name;
    Bytes sections;
    std::string message;  // the start of the error
  } cases[] = {
      {"unknown_tag", RawSection(9, {}), "Invalid model: unknown section tag 9 at offset "},
      {"bin_mapper_marker_again", RawSection(0x42, {}), "Invalid model: unknown section tag 66"},
      {"tag_twice", Concat({RawSection(1, names), RawSection(2, empty_table), RawSection(1, names)}),
       "Invalid model: the feature names section appears twice"},
      {"cut_section_header", Bytes{1, 0, 0}, "Model data read out of bounds: section tag and length"},
      {"length_past_the_file", Concat({Bytes{1, 0xFF, 0xFF, 0xFF, 0x7F}, names}),
       "Model data read out of bounds: feature names (2147483647 x 1 bytes"},
      {"slack_after_the_content", RawSection(1, names_and_slack),
       "Invalid model: the feature names section is 32 bytes long but its content ends after 29 bytes"},
      {"empty_payload", RawSection(1, {}), "Model data read out of bounds: feature names (1 x 4 bytes"},
      {"names_count_beyond_the_payload", RawSection(1, Bytes{0, 0, 0, 0x10}),
       "Model data read out of bounds: feature names (268435456 x 4 bytes"},
      {"name_past_its_section", Concat({RawSection(1, long_name), RawSection(2, empty_table)}),
       "String read out of bounds"},
      {"tables_count_beyond_the_payload", RawSection(2, Bytes{0x40, 0x42, 0x0F, 0}),
       "Model data read out of bounds: category tables (1000000 x 9 bytes"},
      {"unknown_kind", RawSection(2, TablesPayload(2, 7, 0, {})),
       "Invalid model: category table of feature 2 has the unknown kind 7 (0 strings, 1 integers, 2 reals)"},
      {"integers_beyond_the_payload", RawSection(2, TablesPayload(2, 1, 3, Bytes(16, 0))),
       "Model data read out of bounds: category integers (3 x 8 bytes"},
      {"reals_beyond_the_payload", RawSection(2, TablesPayload(2, 2, 0x20000000, {})),
       "Model data read out of bounds: category reals (536870912 x 8 bytes"},
      {"strings_beyond_the_payload", RawSection(2, TablesPayload(2, 0, 5, Bytes(8, 0))),
       "Model data read out of bounds: category strings (5 x 4 bytes"},
      {"names_of_another_model", RawSection(1, NamesPayload({"a", "b"})),
       "Invalid model: 2 feature names for a model with 5 features"},
      // Wide category sets: token trees 0..2, the gate tree is tree 3.
      {"wide_set_of_no_block", RawSection(3, WideSetsPayload({{1, 1, 0, 1}})),
       "Invalid model: wide category set 0 (block 1, tree 1, node 0) names no node of the model"},
      {"wide_set_of_no_tree", RawSection(3, WideSetsPayload({{0, 4, 0, 1}})),
       "Invalid model: wide category set 0 (block 0, tree 4, node 0) names no node"},
      {"wide_set_of_no_node", RawSection(3, WideSetsPayload({{0, 1, 2, 1}})),
       "Invalid model: wide category set 0 (block 0, tree 1, node 2) names no node"},
      {"wide_sets_out_of_order", RawSection(3, WideSetsPayload({{0, 3, 0, 1}, {0, 1, 0, 1}})),
       "Invalid model: wide category set 1 (block 0, tree 1, node 0) is out of order or repeated"},
      {"wide_set_repeated", RawSection(3, WideSetsPayload({{0, 1, 0, 1}, {0, 1, 0, 1}})),
       "Invalid model: wide category set 1 (block 0, tree 1, node 0) is out of order"},
      {"wide_set_without_words", RawSection(3, WideSetsPayload({{0, 1, 0, 0}})),
       "Invalid model: wide category set 0 (block 0, tree 1, node 0) has no words"},
      {"wide_set_words_beyond_the_payload", RawSection(3, WideSetsPayload({{0, 1, 0, 0x1000}})),
       "Model data read out of bounds: wide category set words (4096 x 8 bytes"},
      {"wide_set_count_beyond_the_payload", RawSection(3, Bytes{0, 1, 0, 0}),
       "Model data read out of bounds: wide category sets (256 x 16 bytes"},
      // Read, then checked with the model: feature 1 has bins up to 3.
      {"wide_set_beyond_the_bins", RawSection(3, WideSetsPayload({{0, 1, 0, 1}})),
       "Invalid model: block 0 token tree 1: the category set of node 0 holds bin 64"},
  };
  // WithSections puts the given section bytes into the plain file, and each error must start with
  // the case's message.
  for (const auto& c : cases) {
    const std::string error = LoadErrorOf(WithSections(plain, c.sections));
    EXPECT_EQ(error.rfind(c.message, 0), 0u) << c.name << ": " << error;
  }

  // Empty tables and no sections at all are sound; saved again, a model
  // without names or tables is version 3, the bytes it came from.
  const Bytes fine = WithSections(plain, RawSection(2, empty_table));
  const Model with_table = Serializer::LoadFromBuffer(fine.data(), fine.size());
  ASSERT_EQ(with_table.meaning.category_tables.size(), 1u);
  EXPECT_EQ(with_table.meaning.category_tables[0].feature, 2);
  const Bytes bare = WithSections(plain, {});
  EXPECT_EQ(Serializer::SaveToBuffer(Serializer::LoadFromBuffer(bare.data(), bare.size())), plain);
}

// ---- files ----

TEST_F(SerializerFileTest, OpenFailures) {
  // A path inside a directory that does not exist cannot be opened for either writing or reading.
  const std::string missing_dir = Path("no_such_dir/model.qvgb");
  EXPECT_EQ(IOErrorOf([&] { Serializer::Save(Model{}, missing_dir); }),
            "Cannot open file for writing: " + missing_dir);
  // Saving onto a directory is refused before any file is created, with its own message.
  EXPECT_EQ(IOErrorOf([&] { Serializer::Save(Model{}, dir_); }),
            "Cannot open file for writing: " + dir_ + " (not a regular file)");
  EXPECT_EQ(IOErrorOf([&] { Serializer::Load(missing_dir); }),
            "Cannot open model file: " + missing_dir);
  EXPECT_EQ(IOErrorOf([&] { Serializer::Load(dir_); }), "Cannot open model file: " + dir_);
  EXPECT_EQ(IOErrorOf([&] { Serializer::SaveText(Model{}, missing_dir); }),
            "Cannot open file: " + missing_dir);
  // None of the failed calls may leave a file or temporary behind.
  EXPECT_EQ(NumEntries(), 0u);
}

// The first 8 bytes decide: nothing else of a file of another kind is read.
// Each case runs in a child with little memory to spare, where reading the
// whole file (or /dev/zero, without end) fails.
TEST_F(SerializerFileTest, NonModelFilesFailAtTheMagicWithoutBeingRead) {
  const std::string big_csv = Path("big.csv");
  {
    // The stream is closed at the end of the block, before the file is resized.
    std::ofstream(big_csv) << "x,y\n1,2\n";
  }
  // Extends the file to 1 GiB without writing data, so reading it fully would need far more memory
  // than the child is given.
  std::filesystem::resize_file(big_csv, size_t{1} << 30);  // sparse: no disk used
  for (const std::string& path : {std::string("/dev/zero"), big_csv}) {
    // The child gets 128 MiB of memory headroom; a zero status means Load refused the file as bad
    // magic without running out of memory.
    const int status = testing_common::RunWithMemoryHeadroom(size_t{128} << 20, [&] {
      return IOErrorOf([&] { Serializer::Load(path); }) == "Invalid model file (bad magic)";
    });
    EXPECT_EQ(status, 0) << path;
  }
}

// A stream (pipe, device) has no size to stop at: it is read only as far as
// the counts of the model it carries reach, then closed.
TEST_F(SerializerFileTest, StreamsAreReadOnlyAsFarAsTheirStructureReaches) {
  const std::string fifo = Path("model.fifo");
  // A FIFO has no size, so the loader cannot learn how far to read from the file length.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // Writes into the FIFO after the reader has closed it then fail with an error instead of ending
  // the process; the old handler is restored at the end.
  void (*saved_handler)(int) = signal(SIGPIPE, SIG_IGN);
  constexpr size_t kExtraBytes = size_t{256} << 20;
  // Writes `prefix`, then zeros until the reader closes or kExtraBytes are
  // out; returns how many zeros went out.
  auto load_through_fifo = [&](const Bytes& prefix, Model* model, std::string* error) {
    size_t zeros_written = 0;
    std::thread writer([&] {
      // Opening for writing blocks until Load opens the FIFO for reading.
      const int fd = open(fifo.c_str(), O_WRONLY);
      if (fd < 0) return;
      bool ok = write(fd, prefix.data(), prefix.size()) == static_cast<ssize_t>(prefix.size());
      const Bytes zeros(size_t{1} << 16, 0);
      while (ok && zeros_written < kExtraBytes) {
        const ssize_t n = write(fd, zeros.data(), zeros.size());
        ok = n > 0;
        if (ok) zeros_written += static_cast<size_t>(n);
      }
      close(fd);
    });
    *error = IOErrorOf([&] { *model = Serializer::Load(fifo); });
    writer.join();
    return zeros_written;
  };

  Model loaded;
  std::string error;
  for (const bool with_sections : {false, true}) {  // version 3, and 4 with names, tables and covers
    ModelShape shape;
    shape.with_meaning = with_sections;
    shape.with_covers = with_sections;
    const Model model = MakeModel(shape);
    // Fewer zeros than kExtraBytes means Load stopped reading once the model's counts were
    // satisfied, yet it returned the model intact.
    EXPECT_LT(load_through_fifo(Serializer::SaveToBuffer(model, with_sections), &loaded, &error), kExtraBytes);
    EXPECT_EQ(error, "<no IOError>");
    ExpectModelsEqual(model, loaded);
  }

  Model no_blocks;
  no_blocks.init_score = {0.25};
  no_blocks.config.objective = "regression";
  const Bytes file = Serializer::SaveToBuffer(no_blocks);
  // Only the magic and a version of 7, so the version must be refused as soon as it is read,
  // without waiting for the stream to end.
  Bytes version_7(file.begin(), file.begin() + 8);
  PutU32(version_7, 4, 7);
  // A header length of nearly 4 GiB: the loader must give up with the checksum message rather than
  // read that far.
  Bytes header_too_long(file.begin(), file.begin() + 12);
  PutU32(header_too_long, 8, 0xFFFFFFF0u);
  const std::pair<Bytes, std::string> refused[] = {
      {version_7, "Model version mismatch: got 7 (supported: 2..4)"},
      {header_too_long, "Model file CRC mismatch (corrupted or truncated)"},
  };
  // Both prefixes are followed by zeros; each load must stop early with the exact message.
  for (const auto& [prefix, message] : refused) {
    EXPECT_LT(load_through_fifo(prefix, &loaded, &error), kExtraBytes) << message;
    EXPECT_EQ(error, message);
  }
  signal(SIGPIPE, saved_handler);
}

TEST_F(SerializerFileTest, AFailedWriteKeepsThePreviousFile) {
  const std::string path = Path("model.qvgb");
  // A small valid file that the failing save must leave untouched.
  Serializer::Save(Model{}, path);
  const Bytes previous = ReadFile(path);
  const Model big = MakeModel(ModelShape{});

  // Let writes beyond 64 bytes fail (EFBIG instead of the default SIGXFSZ).
  struct rlimit saved_limit;
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved_limit), 0);
  struct rlimit small_limit = saved_limit;
  // The limit is set after the first save, so only the larger model's write crosses 64 bytes.
  small_limit.rlim_cur = 64;
  // With SIGXFSZ ignored, a write past the limit fails with EFBIG instead of ending the process.
  void (*saved_handler)(int) = signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small_limit), 0);
  const std::string error = IOErrorOf([&] { Serializer::Save(big, path); });
  // The limit and handler are restored before any expectation, so later writes in this test run
  // normally.
  setrlimit(RLIMIT_FSIZE, &saved_limit);
  signal(SIGXFSZ, saved_handler);

  EXPECT_EQ(error, "Failed to write file: " + path);
  EXPECT_EQ(ReadFile(path), previous);
  // A single entry means the failed save removed its temporary file and kept the old one.
  EXPECT_EQ(NumEntries(), 1u);  // the temporary is gone

  // Without the limit, the same save replaces the file, and still only one entry remains.
  Serializer::Save(big, path);  // and a good save replaces it
  ExpectModelsEqual(big, Serializer::Load(path));
  EXPECT_EQ(NumEntries(), 1u);
}

TEST_F(SerializerFileTest, TextDump) {
  ModelShape shape;
  shape.num_blocks = 3;
  const std::string path = Path("dump.txt");
  ::testing::internal::CaptureStderr();
  // The dump prints nothing to stderr, unlike Save.
  Serializer::SaveText(MakeModel(shape), path);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  const Bytes text = ReadFile(path);
  EXPECT_EQ(std::string(text.begin(), text.end()),
            "Quorvel model dump\nBlocks: 3\nC: 1\n"
            "Block P=3 H=2 gate_leaves=2\n"
            "  token 1 node 0: feature 1 bins in {1,3,5,63}, missing right\n"
            "Block P=3 H=2 gate_leaves=3\n"
            "  token 1 node 0: feature 2 in {2,4}, missing right\n"
            "Block P=3 H=2 gate_leaves=4\n");

  Model empty;
  empty.num_outputs = 4;
  // The second dump overwrites the first in full, leaving no trailing lines.
  Serializer::SaveText(empty, path);  // truncates the previous dump
  const Bytes short_text = ReadFile(path);
  EXPECT_EQ(std::string(short_text.begin(), short_text.end()),
            "Quorvel model dump\nBlocks: 0\nC: 4\n");
}

TEST_F(SerializerFileTest, TextDumpListsNamesAndCategories) {
  ModelShape shape;
  shape.num_blocks = 0;
  shape.with_meaning = true;
  // With no blocks, only the feature lines follow the model lines.
  Model model = MakeModel(shape);
  model.meaning.category_tables[2].feature = 7;  // a table beyond the names: no name on its line
  EXPECT_EQ(DumpOf(model),
            "Quorvel model dump\nBlocks: 0\nC: 1\n"
            "Feature 0: x0 categories {10001,-3,-9223372036854775808,0}\n"
            "Feature 1: Größe, m²\n"
            "Feature 2: x2 categories {\"\",\"b\",\"ä\",\"a b\"}\n"
            "Feature 3: x3\n"
            "Feature 4: x4\n"
            "Feature 7 categories {0.1,-0,1e+300,-inf}\n");
}

TEST_F(SerializerFileTest, TextDumpShowsCategorySets) {
  // Feature 0 is categorical (codes 7, 3, 12, 20 in bins 1, 2, 3, 70);
  // feature 1 is numerical, so a category-set node on it is shown by bins.
  Model model;
  // Feature 0 maps codes to bins through category_bins, whose index is the code and value the bin:
  // code 7 is bin 1, code 3 bin 2, code 12 bin 3 and code 20 bin 70.
  model.bin_mappers.resize(2);
  model.bin_mappers[0].type = FeatureType::Categorical;
  model.bin_mappers[0].category_bins = {0, 0, 0, 2, 0, 0, 0, 1, 0, 0, 0, 0, 3, 0, 0, 0, 0, 0, 0, 0, 70};
  model.bin_mappers[0].max_category = 20;
  model.bin_mappers[1].upper_bounds = {1.0f, 2.0f, 3.0f};
  Tree tree;
  // Node 0 sends left to node 1 and right to leaf 1; node 1 sends left to leaf 0 and right to leaf
  // 2.
  tree.num_leaves = 3;
  tree.split_feature = {0, 1};
  tree.threshold_bin = {0, 0};
  // default_left 0 prints as missing right and 1 as missing left.
  tree.default_left = {0, 1};
  tree.left_child = {1, ~0};
  tree.right_child = {~1, ~2};
  tree.is_categorical = {1, 1};
  // Node 0 holds bins 1 and 3 in its low mask; node 1 holds bins 2 and 63.
  tree.cat_mask = {(1u << 1) | (1u << 3), (1u << 2) | (uint64_t{1} << 63)};
  // For node 0, word 0 bit 6 is bin 64 + 6 = 70, code 20; for node 1, word 1 bit 0 is bin 64 + 64
  // = 128.
  tree.cat_high = {{uint64_t{1} << 6}, {0, 1}};  // bins 70 and 128
  AttentiveBlock block;
  block.num_tokens = 2;
  block.num_heads = 1;
  block.gate_leaves = 3;
  // Token tree 0 is a one-leaf tree with no nodes, so only token tree 1 and the gate tree print
  // node lines.
  block.token_trees = {Tree(), tree};
  block.gate_tree = tree;
  model.blocks = {block};
  // Node 0 on the categorical feature lists codes {7, 12, 20} for bins 1, 3 and 70, while node 1
  // on the numerical feature lists raw bins {2, 63, 128}.
  EXPECT_EQ(DumpOf(model),
            "Quorvel model dump\nBlocks: 1\nC: 1\nBlock P=2 H=1 gate_leaves=3\n"
            "  token 1 node 0: feature 0 in {7,12,20}, missing right\n"
            "  token 1 node 1: feature 1 bins in {2,63,128}, missing left\n"
            "  gate node 0: feature 0 in {7,12,20}, missing right\n"
            "  gate node 1: feature 1 bins in {2,63,128}, missing left\n");
}

}  // namespace
}  // namespace quorvel
