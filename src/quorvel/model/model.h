#pragma once

#include <cstdint>
#include <vector>

#include "quorvel/model/attentive_block.h"
#include "quorvel/model/feature_meaning.h"
#include "quorvel/config/config.h"
#include "quorvel/data/bin_mapper.h"

namespace quorvel {

// A trained model: the blocks in training order plus what scoring raw rows
// needs. Every block's num_outputs equals the model's.
struct Model {
  int32_t num_outputs = 1;              // V = max(1, num_class): scores per row
  std::vector<double> init_score;       // initial raw score per output (missing outputs start at 0)
  std::vector<AttentiveBlock> blocks;   // one per kept iteration
  Config config;                        // configuration the model was trained with
  std::vector<BinMapper> bin_mappers;   // one per training feature; may be empty after loading
  FeatureMeaning meaning;               // feature names and category tables, when attached
};

}  // namespace quorvel
