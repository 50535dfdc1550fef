/*
 * Tests the checkpoint file. SmallState builds one consistent TrainingState,
 * CheckpointFile::SaveToBuffer turns it into bytes, and LoadFromBuffer reads it back or throws
 * IOError. LoadError turns that throw into its message, so each test can compare exact texts. Seal
 * rewrites the trailing CRC after a test edits bytes, so the loader passes its checksum check and
 * reaches the version, size and consistency checks behind it.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "io/io_fixtures.h"
#include "quorvel/common/errors.h"
#include "quorvel/io/checkpoint_file.h"
#include "quorvel/io/serializer.h"

namespace quorvel {
namespace {

using Bytes = std::vector<uint8_t>;

// A consistent state of 4 rows, 1 output, 2 blocks of which 1 came from an
// earlier model, with a validation set of 3 rows.
TrainingState SmallState() {
  // The default shape is used with two blocks; base_blocks below marks the first as inherited.
  testing_io::ModelShape shape;
  shape.num_blocks = 2;
  TrainingState s;
  s.model = testing_io::MakeModel(shape);
  s.base_blocks = 1;
  s.iterations_done = 2;
  // Every byte of this constant differs, so a byte-order mix-up in the 64-bit field would not
  // round trip.
  s.train_fingerprint = 0x0123456789ABCDEFULL;
  s.valid_fingerprint = 42;
  s.valid_rows = 3;
  s.params = {{"learning_rate", "0.050000000000000003"}, {"objective", "regression"}};
  // Four scores, one per training row; 1e-300 checks that a value near the bottom of the double
  // range comes back exactly.
  s.train_scores = {0.5, -1.25, 3.0, 1e-300};
  // Three scores to match valid_rows; dropping one makes the loader report "2 validation scores,
  // expected 3".
  s.valid_scores = {1.0, 2.0, 3.0};
  s.prev_readout_weight = {0.25f, 0.75f, 0.5f, 0.5f, 1.0f, 0.0f, 0.125f, 0.875f};
  s.head_stats = {0.1, 0.2};
  s.head_stats_valid = true;
  s.heads_warned = true;
  // Equal to iterations_done; raising it to 3 makes the loader refuse the file and name
  // "best_iteration=3".
  s.best_iteration = 2;
  s.best_metric = 0.375;
  s.stale_rounds = 0;
  s.metric_name = "l2";
  s.higher_is_better = true;
  // Both histories hold one entry; adding one to only the training history makes the loader refuse
  // the file and name the metric histories.
  s.train_metric_history = {0.5};
  s.valid_metric_history = {0.375};
  return s;
}

// Re-seals a mutated checkpoint so the mutation reaches the field readers.
void Seal(Bytes& file) {
  // The CRC covers every byte but the last four, which hold it low byte first; for example, b=0
  // writes crc & 0xFF at size-4.
  const uint32_t crc = Serializer::CRC32(file.data(), file.size() - 4);
  for (int b = 0; b < 4; ++b) file[file.size() - 4 + b] = static_cast<uint8_t>(crc >> (8 * b));
}

// Returns "" when loading succeeds; exceptions other than IOError propagate and fail the test.
std::string LoadError(const Bytes& file) {
  try {
    CheckpointFile::LoadFromBuffer(file.data(), file.size());
  } catch (const IOError& e) {
    return e.what();
  }
  return "";
}

TEST(CheckpointFile, RoundTripKeepsEveryField) {
  const TrainingState s = SmallState();
  const Bytes bytes = CheckpointFile::SaveToBuffer(s);
  const TrainingState r = CheckpointFile::LoadFromBuffer(bytes.data(), bytes.size());
  testing_io::ExpectModelsEqual(s.model, r.model);
  EXPECT_EQ(r.base_blocks, 1);
  EXPECT_EQ(r.iterations_done, 2);
  EXPECT_EQ(r.train_fingerprint, s.train_fingerprint);
  EXPECT_EQ(r.valid_fingerprint, 42u);
  EXPECT_EQ(r.valid_rows, 3);
  EXPECT_EQ(r.params, s.params);
  EXPECT_EQ(r.train_scores, s.train_scores);
  EXPECT_EQ(r.valid_scores, s.valid_scores);
  EXPECT_EQ(r.prev_readout_weight, s.prev_readout_weight);
  EXPECT_EQ(r.head_stats, s.head_stats);
  EXPECT_TRUE(r.head_stats_valid);
  EXPECT_TRUE(r.heads_warned);
  EXPECT_EQ(r.best_iteration, 2);
  EXPECT_EQ(r.best_metric, 0.375);
  EXPECT_EQ(r.metric_name, "l2");
  EXPECT_TRUE(r.higher_is_better);
  EXPECT_EQ(r.train_metric_history, s.train_metric_history);
  EXPECT_EQ(r.valid_metric_history, s.valid_metric_history);
  // Saving what was loaded gives the same bytes.
  EXPECT_EQ(CheckpointFile::SaveToBuffer(r), bytes);
}

TEST(CheckpointFile, RefusesForeignDamagedAndOtherVersions) {
  const Bytes good = CheckpointFile::SaveToBuffer(SmallState());
  // A model file is refused at the magic, so the model and checkpoint formats start with different
  // bytes.
  const Bytes model = Serializer::SaveToBuffer(SmallState().model);
  EXPECT_EQ(LoadError(model), "Invalid checkpoint file (bad magic)");
  // Three bytes are too few to hold the magic, and that is reported as bad magic rather than as an
  // out-of-bounds read.
  EXPECT_EQ(LoadError(Bytes(good.begin(), good.begin() + 3)), "Invalid checkpoint file (bad magic)");
  Bytes flipped = good;
  // A single bit is flipped without resealing, so only the CRC check can catch it.
  flipped[good.size() / 2] ^= 0x10;
  EXPECT_EQ(LoadError(flipped), "Checkpoint file CRC mismatch (corrupted or truncated)");
  Bytes version = good;
  // Byte 4 holds the version. Resealing lets the version check, rather than the CRC check, reject
  // the value 7.
  version[4] = 7;
  Seal(version);
  EXPECT_EQ(LoadError(version), "Checkpoint version mismatch: got 7 (supported: 1)");
}

// Every cut-short file, re-sealed, fails with IOError rather than reading
// past its end; a size that disagrees with another is named.
TEST(CheckpointFile, TruncatedOrInconsistentFilesFailCleanly) {
  const Bytes good = CheckpointFile::SaveToBuffer(SmallState());
  // Each prefix, from 12 bytes up to one byte short of the file, is resealed, so failures come
  // from field reads and not from the checksum.
  for (size_t length = 12; length < good.size(); ++length) {
    Bytes cut(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(length));
    Seal(cut);
    EXPECT_NE(LoadError(cut), "") << "length " << length;
  }
  TrainingState extra = SmallState();
  extra.train_metric_history.push_back(1.0);
  // SaveToBuffer writes inconsistent states without complaint; only loading checks them.
  EXPECT_NE(LoadError(CheckpointFile::SaveToBuffer(extra)).find("metric histories"), std::string::npos);
  TrainingState best = SmallState();
  best.best_iteration = 3;
  EXPECT_NE(LoadError(CheckpointFile::SaveToBuffer(best)).find("best_iteration=3"), std::string::npos);
  TrainingState valid = SmallState();
  valid.valid_scores.pop_back();
  EXPECT_NE(LoadError(CheckpointFile::SaveToBuffer(valid)).find("2 validation scores, expected 3"),
            std::string::npos);
}

}  // namespace
}  // namespace quorvel
