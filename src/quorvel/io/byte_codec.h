#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "quorvel/common/errors.h"
#include "quorvel/io/serializer.h"

namespace quorvel::byte_codec {

// The little-endian pieces the model file is made of, beside the Serializer's
// own, and the bounds check every sized read makes first.

// Throws unless `count` items of `item_bytes` each lie between `pos` and `end`.
inline void Require(size_t pos, size_t end, uint64_t count, size_t item_bytes, const char* what) {
  if (pos > end || count > (end - pos) / item_bytes) {
    throw IOError(std::string("Model data read out of bounds: ") + what + " (" +
                  std::to_string(count) + " x " + std::to_string(item_bytes) +
                  " bytes at offset " + std::to_string(pos) + ", data ends at " +
                  std::to_string(end) + ")");
  }
}

inline uint32_t ReadCount(const uint8_t* data, size_t& pos, size_t end, const char* what) {
  Require(pos, end, 1, 4, what);
  return Serializer::ReadU32(data, pos);
}

inline void WriteCount(std::vector<uint8_t>& buf, size_t count) {
  Serializer::WriteU32(buf, static_cast<uint32_t>(count));
}

inline void WriteU8(std::vector<uint8_t>& buf, uint8_t value) { buf.push_back(value); }

inline uint8_t ReadU8(const uint8_t* data, size_t& pos) { return data[pos++]; }

inline void WriteU64(std::vector<uint8_t>& buf, uint64_t value) {
  Serializer::WriteU32(buf, static_cast<uint32_t>(value));
  Serializer::WriteU32(buf, static_cast<uint32_t>(value >> 32));
}

inline uint64_t ReadU64(const uint8_t* data, size_t& pos) {
  const uint64_t low = Serializer::ReadU32(data, pos);
  const uint64_t high = Serializer::ReadU32(data, pos);
  return low | (high << 32);
}

}  // namespace quorvel::byte_codec
