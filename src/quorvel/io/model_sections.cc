/*
 * Writes and reads the tagged optional sections that follow the bin mappers in a version-4 file.
 * WriteSections emits each part that is present through WriteSection. WriteSection writes the tag,
 * reserves a u32 length and patches it once the payload is appended. ReadSections loops over tag
 * and length records until `end` and refuses unknown or repeated tags. It hands each payload to
 * its reader, bounded by the section's own end, and requires every reader to stop exactly there.
 * Category tables carry one of three value kinds, chosen by a u8.
 */
#include "quorvel/io/model_sections.h"

#include <string>

#include "quorvel/common/errors.h"
#include "quorvel/io/byte_codec.h"
#include "quorvel/io/model_covers.h"
#include "quorvel/io/serializer.h"
#include "quorvel/model/model_trees.h"
#include "quorvel/io/wide_category_sets.h"

namespace quorvel {
namespace {

using byte_codec::ReadCount;
using byte_codec::Require;

// Lower bound per string for Require: even an empty string has its 4-byte length, so a count of
// 1000 needs at least 4000 bytes left.
constexpr size_t kMinStringBytes = 4;      // an empty string: its length only
// Lower bound per table, 9 bytes, so 100 tables need 900 bytes before the first is read.
constexpr size_t kMinTableBytes = 4 + 1 + 4;  // feature, kind, value count

// Names a tag in error messages; any tag outside the four falls past the switch to "unknown".
const char* NameOf(uint8_t tag) {
  switch (static_cast<SectionTag>(tag)) {
    case SectionTag::kFeatureNames: return "feature names";
    case SectionTag::kCategoryTables: return "category tables";
    case SectionTag::kWideCategorySets: return "wide category sets";
    case SectionTag::kCovers: return "covers";
  }
  return "unknown";
}

// Appends the section `tag` whose payload `write_payload` appends.
template <typename WritePayload>
void WriteSection(std::vector<uint8_t>& buf, SectionTag tag, WritePayload write_payload) {
  byte_codec::WriteU8(buf, static_cast<uint8_t>(tag));
  // The length is not known until the payload is appended, so a zero placeholder is written and
  // its offset kept.
  const size_t length_at = buf.size();
  Serializer::WriteU32(buf, 0);
  write_payload();
  // Subtracting the 4 placeholder bytes leaves only the payload: length_at 100 and a final size of
  // 130 give 26.
  const size_t length = buf.size() - length_at - 4;
  if (length > kMaxSectionBytes) {
    throw IOError(std::string("Cannot save the model's ") + NameOf(static_cast<uint8_t>(tag)) +
                  ": " + std::to_string(length) + " bytes, more than a section holds (" +
                  std::to_string(kMaxSectionBytes) + ")");
  }
  // Patches the placeholder lowest byte first, the order WriteU32 and ReadU32 use.
  for (int i = 0; i < 4; ++i) buf[length_at + i] = static_cast<uint8_t>(length >> (8 * i));
}

// Writes the i32 feature, the u8 kind, the count from NumCategories, then only the vector the kind
// selects; integers go out as their u64 bit pattern.
void WriteTable(std::vector<uint8_t>& buf, const CategoryTable& table) {
  Serializer::WriteI32(buf, table.feature);
  byte_codec::WriteU8(buf, static_cast<uint8_t>(table.kind));
  byte_codec::WriteCount(buf, NumCategories(table));
  switch (table.kind) {
    case CategoryKind::kString:
      for (const std::string& value : table.strings) Serializer::WriteStr(buf, value);
      break;
    case CategoryKind::kInteger:
      for (int64_t value : table.integers) byte_codec::WriteU64(buf, static_cast<uint64_t>(value));
      break;
    case CategoryKind::kReal:
      for (double value : table.reals) Serializer::WriteF64(buf, value);
      break;
  }
}

std::vector<std::string> ReadStrings(const uint8_t* data, size_t& pos, size_t end,
                                     const char* what) {
  const uint32_t count = ReadCount(data, pos, end, what);
  // Bounds the count before `values` is sized, so a huge count in a damaged file throws instead of
  // allocating.
  Require(pos, end, count, kMinStringBytes, what);
  std::vector<std::string> values(count);
  for (std::string& value : values) value = Serializer::ReadStr(data, pos, end);
  return values;
}

// A u32 count, then that many 8-byte values, each read by `read_one`.
template <typename T, typename ReadOne>
std::vector<T> Read8ByteValues(const uint8_t* data, size_t& pos, size_t end, const char* what,
                               ReadOne read_one) {
  const uint32_t count = ReadCount(data, pos, end, "category count");
  // 8 bytes per value are required, so count 10 needs 80 bytes left before the vector is sized and
  // read_one runs without its own checks.
  Require(pos, end, count, 8, what);
  std::vector<T> values(count);
  for (T& value : values) value = read_one();
  return values;
}

CategoryTable ReadTable(const uint8_t* data, size_t& pos, size_t end) {
  CategoryTable table;
  // The fixed 9-byte prefix is checked here because ReadI32 and the reads after it do not check
  // bounds.
  Require(pos, end, 1, kMinTableBytes, "category table");
  table.feature = Serializer::ReadI32(data, pos);
  const uint8_t kind = byte_codec::ReadU8(data, pos);
  const std::string what = "category table of feature " + std::to_string(table.feature);
  switch (kind) {
    case static_cast<uint8_t>(CategoryKind::kString):
      table.kind = CategoryKind::kString;
      table.strings = ReadStrings(data, pos, end, "category strings");
      break;
    case static_cast<uint8_t>(CategoryKind::kInteger):
      table.kind = CategoryKind::kInteger;
      table.integers = Read8ByteValues<int64_t>(data, pos, end, "category integers", [&] {
        // Casting back to int64 undoes WriteTable's cast, so negative integers come back
        // unchanged.
        return static_cast<int64_t>(byte_codec::ReadU64(data, pos));
      });
      break;
    case static_cast<uint8_t>(CategoryKind::kReal):
      table.kind = CategoryKind::kReal;
      table.reals = Read8ByteValues<double>(data, pos, end, "category reals",
                                            [&] { return Serializer::ReadF64(data, pos); });
      break;
    // Any kind byte above 2 is refused, since no vector could be chosen to hold its values.
    default:
      throw IOError("Invalid model: " + what + " has the unknown kind " + std::to_string(kind) +
                    " (0 strings, 1 integers, 2 reals)");
  }
  return table;
}

// Covers are written only when asked, at least one block exists and HasAllCovers holds.
bool WritesCovers(const Model& model, bool with_covers) {
  return with_covers && !model.blocks.empty() && HasAllCovers(model);
}

}  // namespace

bool IsKnownSectionTag(uint8_t tag) {
  return tag == static_cast<uint8_t>(SectionTag::kFeatureNames) ||
         tag == static_cast<uint8_t>(SectionTag::kCategoryTables) ||
         tag == static_cast<uint8_t>(SectionTag::kWideCategorySets) ||
         tag == static_cast<uint8_t>(SectionTag::kCovers);
}

// Checks the same four conditions WriteSections uses, so the version chosen from it matches
// whether sections actually follow.
bool HasSections(const Model& model, bool with_covers) {
  return !model.meaning.feature_names.empty() || !model.meaning.category_tables.empty() ||
         HasWideCategorySets(model) || WritesCovers(model, with_covers);
}

// Sections go out in tag order 1 to 4, each only when present; the reader accepts any order.
void WriteSections(std::vector<uint8_t>& buf, const Model& model, bool with_covers) {
  const FeatureMeaning& meaning = model.meaning;
  if (!meaning.feature_names.empty()) {
    WriteSection(buf, SectionTag::kFeatureNames, [&] {
      byte_codec::WriteCount(buf, meaning.feature_names.size());
      for (const std::string& name : meaning.feature_names) Serializer::WriteStr(buf, name);
    });
  }
  if (!meaning.category_tables.empty()) {
    WriteSection(buf, SectionTag::kCategoryTables, [&] {
      byte_codec::WriteCount(buf, meaning.category_tables.size());
      for (const CategoryTable& table : meaning.category_tables) WriteTable(buf, table);
    });
  }
  if (HasWideCategorySets(model)) {
    WriteSection(buf, SectionTag::kWideCategorySets, [&] { WriteWideCategorySets(buf, model); });
  }
  if (WritesCovers(model, with_covers)) WriteSection(buf, SectionTag::kCovers, [&] { WriteCovers(buf, model); });
}

void ReadSections(const uint8_t* data, size_t& pos, size_t end, Model& model) {
  FeatureMeaning& meaning = model.meaning;
  // Indexed by the raw u8 tag, so every possible byte has a slot.
  bool seen[256] = {};
  // `end` stops before the checksum; no section at all is valid and leaves the meaning empty.
  while (pos < end) {
    const size_t section_at = pos;
    // ReadU32 reads without bounds checks, so the 5 bytes of tag and length are checked first.
    Require(pos, end, 1, 1 + 4, "section tag and length");
    const uint8_t tag = byte_codec::ReadU8(data, pos);
    const uint32_t length = Serializer::ReadU32(data, pos);
    if (!IsKnownSectionTag(tag)) {
      throw IOError("Invalid model: unknown section tag " + std::to_string(tag) + " at offset " +
                    std::to_string(section_at));
    }
    if (seen[tag]) {
      throw IOError(std::string("Invalid model: the ") + NameOf(tag) +
                    " section appears twice (at offset " + std::to_string(section_at) + ")");
    }
    seen[tag] = true;
    // The whole payload must fit before `end`, and readers get section_end as their limit, so a
    // bad inner count cannot reach into the next section.
    Require(pos, end, length, 1, NameOf(tag));
    const size_t section_end = pos + length;
    if (tag == static_cast<uint8_t>(SectionTag::kFeatureNames)) {
      meaning.feature_names = ReadStrings(data, pos, section_end, "feature names");
    } else if (tag == static_cast<uint8_t>(SectionTag::kWideCategorySets)) {
      ReadWideCategorySets(data, pos, section_end, model);
    } else if (tag == static_cast<uint8_t>(SectionTag::kCovers)) {
      ReadCovers(data, pos, section_end, model);
    } else {
      const uint32_t count = ReadCount(data, pos, section_end, "category table count");
      Require(pos, section_end, count, kMinTableBytes, "category tables");
      meaning.category_tables.reserve(count);
      for (uint32_t t = 0; t < count; ++t) {
        // push_back appends to the meaning's tables; the seen flag keeps this branch from running
        // twice.
        meaning.category_tables.push_back(ReadTable(data, pos, section_end));
      }
    }
    // A reader that stops short leaves bytes unread. The message reports the payload length and
    // the bytes consumed (pos minus the payload's start), for example 40 and 32.
    if (pos != section_end) {
      throw IOError(std::string("Invalid model: the ") + NameOf(tag) + " section is " +
                    std::to_string(length) + " bytes long but its content ends after " +
                    std::to_string(pos - (section_end - length)) + " bytes");
    }
  }
}

}  // namespace quorvel
