#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "quorvel/model/model.h"
#include "quorvel/data/bin_mapper.h"
#include "quorvel/tree/tree.h"

namespace quorvel {

// The binary model file ("QVGB", little-endian, trailing CRC) and the text
// dump. Writers append to a byte buffer; readers take the data, a read
// position that they advance and, where a length decides how far they read,
// the total data size. Every sized reader throws IOError rather than read
// past `size`.
class Serializer {
 public:
  static constexpr uint32_t kPlainVersion = 3;    // what Save writes for a model without meaning
  static constexpr uint32_t kMeaningVersion = 4;  // ... with names, category tables, wide sets or covers
  static constexpr uint32_t kMinReadVersion = 2;  // oldest version Load reads
  static constexpr uint32_t kMaxReadVersion = 4;  // newest version Load reads
  static constexpr uint8_t kBinMapperMarker = 0x42;  // 'B', opens the bin-mapper section
  static constexpr char kMagic[4] = {'Q', 'V', 'G', 'B'};
  static constexpr size_t kNodeBytes = 23;       // i32, 3 x u8, u64, 2 x i32
  static constexpr size_t kVersion2NodePad = 4;  // version 2 nodes carry 4 unused bytes

  // Throws IOError "Model version mismatch: got 7 (supported: 2..4)" unless
  // Load reads `version`.
  static void CheckVersion(uint32_t version);

  static void WriteU32(std::vector<uint8_t>& buf, uint32_t value);
  static void WriteI32(std::vector<uint8_t>& buf, int32_t value);
  static void WriteF32(std::vector<uint8_t>& buf, float value);
  static void WriteF64(std::vector<uint8_t>& buf, double value);
  static void WriteStr(std::vector<uint8_t>& buf, const std::string& value);

  // Unchecked: the caller makes sure the bytes are there.
  static uint32_t ReadU32(const uint8_t* data, size_t& pos);
  static int32_t ReadI32(const uint8_t* data, size_t& pos);
  static float ReadF32(const uint8_t* data, size_t& pos);
  static double ReadF64(const uint8_t* data, size_t& pos);
  static std::string ReadStr(const uint8_t* data, size_t& pos, size_t size);

  // Reflected CRC-32 with the polynomial 0xEDB88420; CRC32("abc") = 0x87554568.
  static uint32_t CRC32(const uint8_t* data, size_t length);

  static void WriteBinMapper(std::vector<uint8_t>& buf, const BinMapper& mapper);
  static BinMapper ReadBinMapper(const uint8_t* data, size_t& pos, size_t size);

  // Checks the node count and that every child reference stays inside the
  // tree (internal children point forward, so routing always ends).
  static void WriteTree(std::vector<uint8_t>& buf, const Tree& tree);
  static Tree ReadTree(const uint8_t* data, size_t& pos, size_t size, uint32_t version);

  // u8 tag, u32 count, count f32; the reader skips the tag unexamined.
  static void WriteFloat32Array(std::vector<uint8_t>& buf, const std::vector<float>& values,
                                uint8_t tag);
  static std::vector<float> ReadFloat32Array(const uint8_t* data, size_t& pos, size_t size);

  // Version 3, or version 4 when the model carries feature names, category
  // tables or category sets past bin 63, or `with_covers` asks for the trees'
  // covers and every tree has them (model_sections.h); the sections follow the
  // bin-mapper section.
  // Writes to a temporary file beside `path`, then renames it into place.
  static void Save(const Model& model, const std::string& path, bool with_covers = false);
  // Also checks that every block is consistent with its sizes and limits, so
  // prediction cannot be driven out of bounds by a file that passes the CRC.
  static Model Load(const std::string& path);
  // The in-memory halves of Save and Load (no file, no log line).
  static std::vector<uint8_t> SaveToBuffer(const Model& model, bool with_covers = false);
  static Model LoadFromBuffer(const uint8_t* data, size_t size);

  static void SaveText(const Model& model, const std::string& path);
};

}  // namespace quorvel
