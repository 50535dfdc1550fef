/*
 * Turns a TrainingState into checkpoint bytes and back, and builds the parameter list and dataset
 * digest that the state stores. SaveToBuffer writes the fields in one fixed order, nests the
 * serialized model behind a u64 length, and appends a CRC-32 of every byte before it; Save hands
 * the result to ReplaceFileContents. LoadFromBuffer checks magic, CRC and version, then reads the
 * same fields in the same order through Reader, which bounds each read by the bytes before the
 * checksum. CheckSizes then cross-checks the counts against each other. A field added or moved
 * must change SaveToBuffer and LoadFromBuffer together.
 */
#include "quorvel/io/checkpoint_file.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "quorvel/common/errors.h"
#include "quorvel/config/parameter_table.h"
#include "quorvel/io/file_replace.h"
#include "quorvel/io/serializer.h"

namespace quorvel {
namespace {

// The CRC-32 sits in the last four bytes, so the readable content ends at size - 4.
constexpr size_t kChecksumBytes = 4;
// Magic, version and checksum: no checkpoint is shorter.
constexpr size_t kMinBytes = 4 + 4 + kChecksumBytes;

void WriteU8(std::vector<uint8_t>& buf, uint8_t value) { buf.push_back(value); }

// Low 32 bits first, then high, which is the order Reader::U64 reassembles.
void WriteU64(std::vector<uint8_t>& buf, uint64_t value) {
  Serializer::WriteU32(buf, static_cast<uint32_t>(value));
  Serializer::WriteU32(buf, static_cast<uint32_t>(value >> 32));
}

// A u64 element count, then each element through `write_one`; Reader::Array reads this layout
// back.
template <typename T, typename WriteOne>
void WriteArray(std::vector<uint8_t>& buf, const std::vector<T>& values, WriteOne write_one) {
  WriteU64(buf, values.size());
  for (const T& v : values) write_one(buf, v);
}

// Reads the checkpoint's fields in order; every read is checked against the
// bytes left, so a count that lies cannot make it read past the end.
class Reader {
 public:
  // `end` is the start of the checksum, not the buffer's size, so no field read can consume
  // checksum bytes.
  Reader(const uint8_t* data, size_t end, size_t pos) : data_(data), end_(end), pos_(pos) {}

  // Dividing the bytes left instead of multiplying `count` keeps a huge count from overflowing.
  // For example, with 10 bytes left and 8-byte items, 10 / 8 = 1, so a count of 2 throws.
  void Need(uint64_t count, size_t item_bytes, const char* what) const {
    if (count > (end_ - pos_) / item_bytes) {
      throw IOError(std::string("Checkpoint data read out of bounds: ") + what + " (" +
                    std::to_string(count) + " x " + std::to_string(item_bytes) + " bytes at offset " +
                    std::to_string(pos_) + ", data ends at " + std::to_string(end_) + ")");
    }
  }
  uint8_t U8(const char* what) {
    Need(1, 1, what);
    return data_[pos_++];
  }
  uint32_t U32(const char* what) {
    Need(1, 4, what);
    return Serializer::ReadU32(data_, pos_);
  }
  int32_t I32(const char* what) { return static_cast<int32_t>(U32(what)); }
  // `low` is read in its own statement so the low word is taken first; the evaluation order of the
  // operands of `|` is not fixed.
  uint64_t U64(const char* what) {
    const uint64_t low = U32(what);
    return low | (static_cast<uint64_t>(U32(what)) << 32);
  }
  double F64(const char* what) {
    Need(1, 8, what);
    return Serializer::ReadF64(data_, pos_);
  }
  // A u32 length, then that many raw bytes with no terminator; a length of 0 yields an empty
  // string.
  std::string Str(const char* what) {
    const uint32_t length = U32(what);
    Need(length, 1, what);
    std::string text(reinterpret_cast<const char*>(data_ + pos_), length);
    pos_ += length;
    return text;
  }
  std::vector<double> F64s(const char* what) { return Array<double, Serializer::ReadF64>(what); }
  std::vector<float> F32s(const char* what) { return Array<float, Serializer::ReadF32>(what); }
  // Returns a pointer into the caller's buffer with no copy, valid only while that buffer lives.
  const uint8_t* Bytes(uint64_t count, const char* what) {
    Need(count, 1, what);
    const uint8_t* at = data_ + pos_;
    pos_ += count;
    return at;
  }
  size_t Left() const { return end_ - pos_; }

 private:
  // A u64 count, then that many values of sizeof(T) bytes.
  template <typename T, T (*ReadOne)(const uint8_t*, size_t&)>
  std::vector<T> Array(const char* what) {
    // Checking the count before building the vector means a lying count throws instead of
    // allocating a huge array.
    const uint64_t count = U64(what);
    Need(count, sizeof(T), what);
    std::vector<T> values(count);
    for (T& v : values) v = ReadOne(data_, pos_);
    return values;
  }

  const uint8_t* data_;
  size_t end_;
  size_t pos_;
};

[[noreturn]] void Invalid(const std::string& what) { throw IOError("Invalid checkpoint: " + what); }

// Sizes that must agree with each other for training to go on from the state.
void CheckSizes(const TrainingState& s) {
  const int64_t blocks = static_cast<int64_t>(s.model.blocks.size());
  if (s.base_blocks < 0 || s.iterations_done < s.base_blocks || s.iterations_done != blocks) {
    Invalid("iterations_done=" + std::to_string(s.iterations_done) + " with base_blocks=" +
            std::to_string(s.base_blocks) + " and " + std::to_string(blocks) + " blocks");
  }
  const size_t run = static_cast<size_t>(s.iterations_done - s.base_blocks);
  if (s.train_metric_history.size() != run ||
      (s.valid_rows >= 0 ? s.valid_metric_history.size() != run : !s.valid_metric_history.empty())) {
    Invalid("the metric histories do not hold one value per iteration run (" + std::to_string(run) + ")");
  }
  if (s.best_iteration < 0 || s.best_iteration > s.iterations_done || s.stale_rounds < 0) {
    Invalid("early-stopping record best_iteration=" + std::to_string(s.best_iteration) +
            " stale_rounds=" + std::to_string(s.stale_rounds));
  }
  // Scores are stored rows × outputs. With k = 3, 300 training scores give 100 rows, and
  // prev_readout_weight must be empty or a multiple of 100.
  const size_t k = static_cast<size_t>(s.model.num_outputs);
  if (k == 0 || s.train_scores.empty() || s.train_scores.size() % k != 0) {
    Invalid(std::to_string(s.train_scores.size()) + " training scores for " + std::to_string(k) + " outputs");
  }
  const size_t valid_scores = s.valid_rows < 0 ? 0 : static_cast<size_t>(s.valid_rows) * k;
  if (s.valid_scores.size() != valid_scores) {
    Invalid(std::to_string(s.valid_scores.size()) + " validation scores, expected " + std::to_string(valid_scores));
  }
  const size_t rows = s.train_scores.size() / k;
  if (!s.prev_readout_weight.empty() && s.prev_readout_weight.size() % rows != 0) {
    Invalid(std::to_string(s.prev_readout_weight.size()) + " readout weights for " + std::to_string(rows) + " rows");
  }
}

}  // namespace

// Walks the parameter table in its own order and skips aliases, so each setting appears once under
// its main name. Numbers become text that can be compared exactly between runs: %.17g is enough
// digits to give back the same double.
std::vector<std::pair<std::string, std::string>> ResultParams(const Config& config) {
  std::size_t count = 0;
  const Parameter* table = ParameterTable(&count);
  std::vector<std::pair<std::string, std::string>> params;
  for (std::size_t i = 0; i < count; ++i) {
    const Parameter& key = table[i];
    // Keys that change no model byte may differ between a run and its resumption.
    if (key.alias_of != nullptr || std::strcmp(key.name, "num_threads") == 0 ||
        std::strcmp(key.name, "train_metric") == 0 || std::strcmp(key.name, "attn_cache_mb") == 0) {
      continue;
    }
    const FieldRef& f = key.field;
    char text[40];
    switch (f.type) {
      case ParamType::kInt32: std::snprintf(text, sizeof text, "%" PRId32, config.*f.i32); break;
      case ParamType::kDouble: std::snprintf(text, sizeof text, "%.17g", config.*f.f64); break;
      case ParamType::kUInt64: std::snprintf(text, sizeof text, "%" PRIu64, config.*f.u64); break;
      case ParamType::kBool: std::snprintf(text, sizeof text, "%s", config.*f.flag ? "true" : "false"); break;
      // `continue` skips the shared emplace_back below, because a string value needs no
      // formatting.
      case ParamType::kString: params.emplace_back(key.name, config.*f.str); continue;
    }
    params.emplace_back(key.name, text);
  }
  return params;
}

// Hashes the in-memory bytes of the fields, so the digest depends on byte order and float bit
// patterns and on the order of rows and columns. Two datasets with the same labels in another
// order get different digests.
uint64_t DataFingerprint(const Dataset& dataset) {
  uint64_t hash = 0xCBF29CE484222325ULL;
  auto mix = [&hash](const void* data, size_t bytes) {
    const auto* p = static_cast<const uint8_t*>(data);
    for (size_t i = 0; i < bytes; ++i) hash = (hash ^ p[i]) * 0x100000001B3ULL;
  };
  const int32_t sizes[2] = {dataset.NumData(), dataset.NumFeatures()};
  mix(sizes, sizeof sizes);
  mix(dataset.Labels().data(), dataset.Labels().size() * sizeof(float));
  mix(dataset.Weights().data(), dataset.Weights().size() * sizeof(float));
  mix(dataset.GroupBoundaries().data(), dataset.GroupBoundaries().size() * sizeof(int32_t));
  for (const std::vector<uint8_t>& column : dataset.Bins()) mix(column.data(), column.size());
  return hash;
}

// The CRC covers magic, version, all fields and the model bytes, and is appended last so it never
// covers itself.
std::vector<uint8_t> CheckpointFile::SaveToBuffer(const TrainingState& s) {
  std::vector<uint8_t> buf(kMagic, kMagic + sizeof kMagic);
  Serializer::WriteU32(buf, kVersion);
  Serializer::WriteI32(buf, s.base_blocks);
  Serializer::WriteI32(buf, s.iterations_done);
  WriteU64(buf, s.train_fingerprint);
  WriteU64(buf, s.valid_fingerprint);
  Serializer::WriteI32(buf, s.valid_rows);
  Serializer::WriteU32(buf, static_cast<uint32_t>(s.params.size()));
  for (const auto& [name, value] : s.params) {
    Serializer::WriteStr(buf, name);
    Serializer::WriteStr(buf, value);
  }
  const auto f64 = [](std::vector<uint8_t>& b, double v) { Serializer::WriteF64(b, v); };
  WriteArray(buf, s.train_scores, f64);
  WriteArray(buf, s.valid_scores, f64);
  WriteArray(buf, s.prev_readout_weight, [](std::vector<uint8_t>& b, float v) { Serializer::WriteF32(b, v); });
  WriteArray(buf, s.head_stats, f64);
  WriteU8(buf, s.head_stats_valid ? 1 : 0);
  WriteU8(buf, s.heads_warned ? 1 : 0);
  Serializer::WriteI32(buf, s.best_iteration);
  Serializer::WriteF64(buf, s.best_metric);
  Serializer::WriteI32(buf, s.stale_rounds);
  Serializer::WriteStr(buf, s.metric_name);
  WriteU8(buf, s.higher_is_better ? 1 : 0);
  WriteArray(buf, s.train_metric_history, f64);
  WriteArray(buf, s.valid_metric_history, f64);
  // With the covers, a resumed model explains itself as an uninterrupted one does.
  const std::vector<uint8_t> model = Serializer::SaveToBuffer(s.model, /*with_covers=*/true);
  // The length prefix lets the loader bound the nested model bytes before the model parser sees
  // them.
  WriteU64(buf, model.size());
  buf.insert(buf.end(), model.begin(), model.end());
  Serializer::WriteU32(buf, Serializer::CRC32(buf.data(), buf.size()));
  return buf;
}

void CheckpointFile::Save(const TrainingState& state, const std::string& path) {
  ReplaceFileContents(path, SaveToBuffer(state));
}

TrainingState CheckpointFile::LoadFromBuffer(const uint8_t* data, size_t size) {
  // Magic, checksum, version: in this order, before any content is read.
  if (size < kMinBytes || std::memcmp(data, kMagic, sizeof kMagic) != 0) {
    throw IOError("Invalid checkpoint file (bad magic)");
  }
  const size_t end = size - kChecksumBytes;
  size_t crc_pos = end;
  if (Serializer::ReadU32(data, crc_pos) != Serializer::CRC32(data, end)) {
    throw IOError("Checkpoint file CRC mismatch (corrupted or truncated)");
  }
  Reader in(data, end, 4);
  const uint32_t version = in.U32("version");
  if (version != kVersion) {
    throw IOError("Checkpoint version mismatch: got " + std::to_string(version) + " (supported: " +
                  std::to_string(kVersion) + ")");
  }
  TrainingState s;
  s.base_blocks = in.I32("base_blocks");
  s.iterations_done = in.I32("iterations_done");
  s.train_fingerprint = in.U64("train_fingerprint");
  s.valid_fingerprint = in.U64("valid_fingerprint");
  s.valid_rows = in.I32("valid_rows");
  const uint32_t num_params = in.U32("params");
  // Each parameter takes at least two 4-byte length prefixes, so a count that cannot fit is
  // refused before the loop starts.
  in.Need(num_params, 8, "params");  // two string lengths at least each
  for (uint32_t i = 0; i < num_params; ++i) {
    // The name is read in its own statement because the order in which the arguments of
    // emplace_back are evaluated is not fixed, and the name must come off the stream before the
    // value.
    std::string name = in.Str("param name");
    s.params.emplace_back(std::move(name), in.Str("param value"));
  }
  s.train_scores = in.F64s("train_scores");
  s.valid_scores = in.F64s("valid_scores");
  s.prev_readout_weight = in.F32s("prev_readout_weight");
  s.head_stats = in.F64s("head_stats");
  s.head_stats_valid = in.U8("head_stats_valid") != 0;
  s.heads_warned = in.U8("heads_warned") != 0;
  s.best_iteration = in.I32("best_iteration");
  s.best_metric = in.F64("best_metric");
  s.stale_rounds = in.I32("stale_rounds");
  s.metric_name = in.Str("metric_name");
  s.higher_is_better = in.U8("higher_is_better") != 0;
  s.train_metric_history = in.F64s("train_metric_history");
  s.valid_metric_history = in.F64s("valid_metric_history");
  const uint64_t model_bytes = in.U64("model");
  const uint8_t* model = in.Bytes(model_bytes, "model");
  // Any bytes between the model and the checksum mean the layout does not match this version.
  if (in.Left() != 0) Invalid(std::to_string(in.Left()) + " bytes after the model");
  // The model is parsed only after all framing checks pass. CheckSizes runs after it because it
  // needs the block count and num_outputs.
  s.model = Serializer::LoadFromBuffer(model, model_bytes);
  CheckSizes(s);
  return s;
}

TrainingState CheckpointFile::Load(const std::string& path) {
  // Read to its end, so an endless stream (a pipe, /dev/zero) is refused first.
  std::error_code error;
  // The error_code overloads do not throw. A missing path passes this check and then fails to open
  // below with "Cannot open".
  if (std::filesystem::exists(path, error) && !std::filesystem::is_regular_file(path, error)) {
    throw IOError("Checkpoint file is not a regular file: " + path);
  }
  std::ifstream file(path, std::ios::binary);
  if (!file) throw IOError("Cannot open checkpoint file: " + path);
  // Reads the whole file into memory. LoadFromBuffer then checks magic, CRC and version over those
  // bytes.
  const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  if (file.bad()) throw IOError("Failed to read checkpoint file: " + path);
  return LoadFromBuffer(bytes.data(), bytes.size());
}

}  // namespace quorvel
