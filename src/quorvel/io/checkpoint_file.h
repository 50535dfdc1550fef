#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "quorvel/config/config.h"
#include "quorvel/data/dataset.h"
#include "quorvel/model/training_state.h"

namespace quorvel {

// The checkpoint file: "QVCK", a u32 version, the training state with the
// model file's bytes inside it, and a trailing CRC-32 of everything before.
// Little-endian, like the model file.
class CheckpointFile {
 public:
  static constexpr char kMagic[4] = {'Q', 'V', 'C', 'K'};
  static constexpr uint32_t kVersion = 1;

  // Writes to a temporary file beside `path` and renames it into place, so
  // a reader (or a crash) never sees half a checkpoint. Throws IOError.
  static void Save(const TrainingState& state, const std::string& path);
  static std::vector<uint8_t> SaveToBuffer(const TrainingState& state);

  // Checks magic, checksum and version before anything else, then every
  // count against the bytes left and the sizes against each other. Throws
  // IOError naming what is wrong.
  static TrainingState Load(const std::string& path);
  static TrainingState LoadFromBuffer(const uint8_t* data, size_t size);
};

// Every parameter that can change a trained model, as exact text: all keys
// but num_threads, train_metric and attn_cache_mb, which never change a bit.
std::vector<std::pair<std::string, std::string>> ResultParams(const Config& config);

// A 64-bit FNV-1a digest of what training reads from a dataset: its sizes,
// labels, weights, query boundaries and bins.
uint64_t DataFingerprint(const Dataset& dataset);

}  // namespace quorvel
