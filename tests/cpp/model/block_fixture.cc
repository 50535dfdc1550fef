/*
 * Builds test blocks from a shape. SizedBlock copies the shape fields and allocates zeroed tables
 * sized from the leaf counts. FillBlock overwrites the tables from a generator in a fixed order.
 * RandomBlock combines the two with uniform values in [-scale, scale] and head weights in [0.5,
 * 1). Self-attention tables are allocated only for tier 2 with with_self_attn; otherwise they stay
 * empty and FillBlock skips them.
 */
#include "model/block_fixture.h"

#include <numeric>

namespace quorvel::testing_model {

AttentiveBlock SizedBlock(const BlockShape& shape) {
  const int32_t P = shape.num_tokens, H = shape.num_heads;
  AttentiveBlock block;
  block.num_tokens = P;
  block.num_heads = H;
  block.num_outputs = shape.num_outputs;
  block.d_attn = shape.d_attn;
  block.attention_mode = shape.attention_mode;
  block.tier = shape.tier;
  block.gate_leaves = shape.gate_leaves;
  block.token_leaves = shape.token_leaves;
  const size_t total_leaves = std::accumulate(shape.token_leaves.begin(), shape.token_leaves.end(), size_t{0});
  // qk_leaf gate rows hold d_attn entries per head, while score_tree rows hold one per token. With
  // P=3, H=2, d=2 and leaves {4,4,4}, keys get 2*2*12 = 48 entries.
  const int32_t query_dim = shape.attention_mode == "qk_leaf" ? shape.d_attn : P;
  const size_t key_entries = static_cast<size_t>(H) * shape.d_attn * total_leaves;
  block.leaf_values.assign(static_cast<size_t>(shape.num_outputs) * total_leaves, 0.0f);
  block.gate_table.assign(static_cast<size_t>(shape.gate_leaves) * H * query_dim, 0.0f);
  block.keys.assign(key_entries, 0.0f);
  block.readout_bias.assign(static_cast<size_t>(H) * P, 0.0f);
  if (shape.tier == 2 && shape.with_self_attn) {
    block.sa_queries.assign(key_entries, 0.0f);
    block.sa_keys.assign(key_entries, 0.0f);
    block.sa_bias.assign(static_cast<size_t>(H) * P * P, 0.0f);
  }
  return block;
}

// The fixed order means the same generator sequence always yields the same block.
void FillBlock(AttentiveBlock& block, const std::function<float()>& next) {
  for (auto* values : {&block.leaf_values, &block.gate_table, &block.keys, &block.readout_bias, &block.sa_queries,
                       &block.sa_keys, &block.sa_bias}) {
    for (float& x : *values) x = next();
  }
}

AttentiveBlock RandomBlock(const BlockShape& shape, std::mt19937& rng, float scale) {
  AttentiveBlock block = SizedBlock(shape);
  std::uniform_real_distribution<float> uniform(-scale, scale);
  FillBlock(block, [&] { return uniform(rng); });
  std::uniform_real_distribution<float> weight(0.5f, 1.0f);
  for (int32_t h = 0; h < shape.num_heads; ++h) {
    block.rho[h] = weight(rng);
    block.rho_a[h] = weight(rng);
  }
  return block;
}

}  // namespace quorvel::testing_model
