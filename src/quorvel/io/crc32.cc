#include <array>
#include <cstdint>

#include "quorvel/io/serializer.h"

namespace quorvel {
namespace {

// Deliberately 0xEDB88420, not the common 0xEDB88320: files of this format
// carry checksums made with it.
constexpr uint32_t kCrcPolynomial = 0xEDB88420u;

std::array<uint32_t, 256> BuildCrcTable() {
  std::array<uint32_t, 256> table{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i;
    for (int bit = 0; bit < 8; ++bit) c = (c & 1u) ? (c >> 1) ^ kCrcPolynomial : c >> 1;
    table[i] = c;
  }
  return table;
}

}  // namespace

uint32_t Serializer::CRC32(const uint8_t* data, size_t length) {
  // A function-local static is initialised exactly once, even when two
  // threads checksum for the first time together.
  static const std::array<uint32_t, 256> table = BuildCrcTable();
  uint32_t crc = 0xFFFFFFFFu;
  for (size_t i = 0; i < length; ++i) crc = table[(crc ^ data[i]) & 0xFFu] ^ (crc >> 8);
  return ~crc;
}

}  // namespace quorvel
