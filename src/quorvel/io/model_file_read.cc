#include "quorvel/io/model_file_read.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <new>
#include <string>

#include "quorvel/common/errors.h"
#include "quorvel/common/limits.h"
#include "quorvel/io/model_sections.h"
#include "quorvel/io/serializer.h"

namespace quorvel {
namespace {

constexpr size_t kChunk = size_t{1} << 16;
constexpr size_t kPrefixBytes = 8;  // magic and version
// Beyond these a stream is not a model the writer produced: stop reading
// and let the parser refuse what arrived.
constexpr uint32_t kMaxHeaderBytes = 1 << 16;
constexpr uint32_t kMaxModeBytes = 64;
constexpr uint32_t kMaxMapperEntries = 1 << 24;

// The bytes of a stream, read on demand and never past what was asked for.
class StreamBytes {
 public:
  explicit StreamBytes(std::istream& in) : in_(in) {}

  // True once the first `n` bytes are held; false if the stream ends first.
  bool Have(uint64_t n) {
    while (bytes_.size() < n && in_) {
      const size_t used = bytes_.size();
      const size_t want = static_cast<size_t>(std::min<uint64_t>(n - used, kChunk));
      bytes_.resize(used + want);
      in_.read(reinterpret_cast<char*>(bytes_.data() + used), static_cast<std::streamsize>(want));
      bytes_.resize(used + static_cast<size_t>(in_.gcount()));
    }
    return bytes_.size() >= n;
  }

  void ReadToEnd() {
    while (in_) Have(bytes_.size() + kChunk);
  }

  uint8_t At(size_t pos) const { return bytes_[pos]; }
  uint32_t U32At(size_t pos) const { return Serializer::ReadU32(bytes_.data(), pos); }
  bool Failed() const { return in_.bad(); }
  std::vector<uint8_t>& Bytes() { return bytes_; }

 private:
  std::istream& in_;
  std::vector<uint8_t> bytes_;
};

// Walks the layout Serializer::LoadFromBuffer parses, reading each count and
// skipping what it announces; returns where the items end, or 0 when a count
// is one no valid file holds or the stream ends early.
class LayoutWalk {
 public:
  LayoutWalk(StreamBytes& stream, uint32_t version) : s_(stream), version_(version) {}

  uint64_t ItemsEnd() {
    uint32_t header_bytes = 0, num_scores = 0, num_blocks = 0;
    if (!U32(&header_bytes) || header_bytes > kMaxHeaderBytes || !Skip(header_bytes)) return 0;
    if (!U32(&num_outputs_) || !U32(&num_scores) || num_scores > std::max(num_outputs_, 1u) ||
        !Skip(8 * uint64_t{num_scores}) || !U32(&num_blocks)) {
      return 0;
    }
    for (uint32_t b = 0; b < num_blocks; ++b) {
      if (!Block()) return 0;
    }
    // The bin-mapper section is optional: a marker with a checksum after it.
    if (s_.Have(pos_ + 5) && s_.At(pos_) == Serializer::kBinMapperMarker) {
      ++pos_;
      uint32_t num_mappers = 0;
      if (!U32(&num_mappers)) return 0;
      for (uint32_t f = 0; f < num_mappers; ++f) {
        uint32_t count = 0;
        if (!Skip(1 + 4) || !U32(&count) || count > kMaxMapperEntries ||
            !Skip(4 * uint64_t{count}) || !U32(&count) || count > kMaxMapperEntries ||
            !Skip(4 * uint64_t{count})) {
          return 0;
        }
      }
    }
    return version_ >= Serializer::kMeaningVersion ? SectionsEnd() : pos_;
  }

 private:
  bool U32(uint32_t* value) {
    if (!s_.Have(pos_ + 4)) return false;
    *value = s_.U32At(pos_);
    pos_ += 4;
    return true;
  }

  bool Skip(uint64_t bytes) {
    pos_ += bytes;
    return s_.Have(pos_);
  }

  bool Tree() {
    uint32_t num_leaves = 0;
    if (!U32(&num_leaves) || num_leaves < 1 || num_leaves > kMaxTreeLeaves) return false;
    const uint64_t node_bytes =
        Serializer::kNodeBytes + (version_ <= 2 ? Serializer::kVersion2NodePad : 0);
    return Skip((num_leaves - 1) * node_bytes);
  }

  bool Block() {
    uint32_t num_tokens = 0, num_heads = 0, unused = 0, mode_bytes = 0;
    if (!U32(&num_tokens) || !U32(&num_heads) || num_tokens < 1 || num_tokens > kMaxTokens ||
        num_heads < 1 || num_heads > kMaxHeads) {
      return false;
    }
    for (int i = 0; i < 4; ++i) {
      if (!U32(&unused)) return false;
    }
    if (!U32(&mode_bytes) || mode_bytes > kMaxModeBytes || !Skip(mode_bytes) ||
        !Skip(4 * uint64_t{num_tokens})) {
      return false;
    }
    for (uint32_t t = 0; t <= num_tokens; ++t) {  // the token trees, then the gate tree
      if (!Tree()) return false;
    }
    // No array of a block outgrows an output's or a head's values for
    // every leaf of every token.
    const uint64_t max_entries = uint64_t{std::max<uint32_t>(num_outputs_, kMaxHeads * kMaxDAttn)} *
                                 kMaxTokens * kMaxTreeLeaves;
    for (int array = 0; array < 7; ++array) {
      uint32_t count = 0;
      if (!Skip(1) || !U32(&count) || count > max_entries || !Skip(4 * uint64_t{count})) return false;
    }
    if (!Skip(8 * uint64_t{num_heads})) return false;
    if (version_ < 3) return true;
    uint32_t num_masks = 0;
    return U32(&num_masks) && num_masks <= kMaxTokens && Skip(4 * uint64_t{num_masks});
  }

  // Sections run until only the checksum is left. Each known tag comes at
  // most once, so an endless stream ends the walk at an unknown or repeated
  // tag, which the parser then refuses.
  uint64_t SectionsEnd() {
    bool seen[256] = {};
    while (s_.Have(pos_ + 5 + 4)) {
      const uint8_t tag = s_.At(pos_);
      if (!IsKnownSectionTag(tag) || seen[tag]) return pos_;
      seen[tag] = true;
      ++pos_;
      uint32_t length = 0;
      if (!U32(&length) || length > kMaxSectionBytes || !Skip(length)) return 0;
    }
    return pos_;
  }

  StreamBytes& s_;
  uint32_t version_;
  uint64_t pos_ = kPrefixBytes;
  uint32_t num_outputs_ = 0;
};

}  // namespace

std::vector<uint8_t> ReadModelFile(const std::string& path) {
  const std::string open_error = "Cannot open model file: " + path;
  std::error_code ignored;
  if (std::filesystem::is_directory(path, ignored)) throw IOError(open_error);
  std::ifstream in(path, std::ios::binary);
  if (!in) throw IOError(open_error);

  StreamBytes stream(in);
  if (!stream.Have(kPrefixBytes) ||
      std::memcmp(stream.Bytes().data(), Serializer::kMagic, sizeof Serializer::kMagic) != 0) {
    throw IOError("Invalid model file (bad magic)");
  }
  const bool regular = std::filesystem::is_regular_file(path, ignored);
  const uint32_t version = stream.U32At(4);
  if (regular) {
    // A regular file ends where its size says; the parser then checks the
    // checksum before the version, as for bytes in memory.
    std::error_code no_size;
    const auto size = std::filesystem::file_size(path, no_size);
    try {
      if (!no_size) stream.Bytes().reserve(static_cast<size_t>(size));
      stream.ReadToEnd();
    } catch (const std::bad_alloc&) {
      throw IOError("Model file too large to load: " + path + " (" + std::to_string(size) + " bytes)");
    }
  } else {
    // Without a known version a stream's length is unknown too.
    Serializer::CheckVersion(version);
    const uint64_t items_end = LayoutWalk(stream, version).ItemsEnd();
    if (items_end > 0 && stream.Have(items_end + 4)) stream.Bytes().resize(items_end + 4);
  }
  if (stream.Failed()) throw IOError("Failed to read model file: " + path);
  return std::move(stream.Bytes());
}

}  // namespace quorvel
