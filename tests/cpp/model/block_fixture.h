#pragma once

#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "quorvel/model/attentive_block.h"

namespace quorvel::testing_model {

// Shape of a block record built by the tests; the arrays get the sizes it
// implies. An aggregate, so a case can state it in one brace list.
struct BlockShape {
  int32_t num_tokens = 3;       // P
  int32_t num_heads = 2;        // H
  int32_t num_outputs = 1;      // V
  int32_t d_attn = 4;           // d
  int32_t gate_leaves = 3;      // G
  int32_t tier = 2;
  std::string attention_mode = "qk_leaf";
  std::vector<int32_t> token_leaves = {3, 3, 3};  // L_p, one per token
  bool with_self_attn = true;   // tier 2 only: the sa_* arrays
};

// A record of the shape with every value zero, no trees and no masks.
AttentiveBlock SizedBlock(const BlockShape& shape);

// Writes next() into every parameter array in record order: leaf_values,
// gate_table, keys, readout_bias, sa_queries, sa_keys, sa_bias.
void FillBlock(AttentiveBlock& block, const std::function<float()>& next);

// SizedBlock filled from uniform(-scale, scale); head weights from [0.5, 1).
AttentiveBlock RandomBlock(const BlockShape& shape, std::mt19937& rng, float scale = 1.0f);

}  // namespace quorvel::testing_model
