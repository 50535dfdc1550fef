#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "quorvel/model/model.h"

namespace quorvel::testing_io {

// Shape of a hand-built model; every array gets the size the shape implies.
struct ModelShape {
  int32_t tier = 2;
  std::string attention_mode = "qk_leaf";
  int32_t num_outputs = 1;
  int32_t num_tokens = 3;    // forced to 1 at tier 0, as the trainer does
  int32_t num_heads = 2;     // forced to 1 at tier 0
  int32_t d_attn = 3;
  int32_t num_blocks = 2;
  int32_t num_features = 5;  // bin mappers; 0 = no bin-mapper section content
  bool with_self_attn = true;  // tier 2 only
  bool with_masks = true;      // tier 2 with self-attention only
  bool with_meaning = false;   // feature names and a category table of each kind
  bool with_covers = false;    // every tree's covers, some fractional and some 0
  // Category sets past bin 63 at the categorical roots; every feature then
  // has 200 category bins.
  bool with_wide_sets = false;
};

Model MakeModel(const ModelShape& shape);

// A tree grown the way the learner grows one: node k splits an existing leaf,
// which keeps its number on the left; the new leaf is numbered next.
Tree MakeTree(int32_t num_leaves, int32_t first_feature, int32_t num_features,
              bool categorical_root);

// An independent writer of the file format that checks nothing, so tests
// can write invalid models and version-2 files (4 pad bytes per node, no
// attn_masks). Version 4 adds the feature names, category tables and wide
// category sets. The checksum is sealed.
std::vector<uint8_t> WriteRawModel(const Model& model, uint32_t version);

// A sealed version-4 file: `file` (version 2..4) with `sections`, raw bytes,
// put before the checksum.
std::vector<uint8_t> WithSections(const std::vector<uint8_t>& file,
                                  const std::vector<uint8_t>& sections);

// One raw section: tag, payload length, payload.
std::vector<uint8_t> RawSection(uint8_t tag, const std::vector<uint8_t>& payload);

// Recomputes the trailing CRC over everything before it.
void SealChecksum(std::vector<uint8_t>& file);

// Replaces the header string of a sealed version-3 or version-2 file.
std::vector<uint8_t> WithHeader(const std::vector<uint8_t>& file, const std::string& header);

// Field-by-field equality, floats compared by bit pattern (NaN included),
// covers too.
void ExpectModelsEqual(const Model& expected, const Model& actual);

}  // namespace quorvel::testing_io
