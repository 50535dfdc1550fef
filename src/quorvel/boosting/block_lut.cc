/*
 * Precomputes every attention score a trained block can produce, so ApplyBlock can replace dot
 * products with lookups. Since a score depends only on head, token, gate leaf and token leaf, the
 * readout table enumerates every such combination with the bias included. The self-attention table
 * likewise enumerates head, query token, key token and both tokens' leaves. Both tables pad each
 * token's leaves to the largest leaf count, so one stride serves all tokens.
 */
#include "quorvel/boosting/block_lut.h"

#include <algorithm>
#include <cmath>

#include "quorvel/boosting/block_evaluator.h"
#include "quorvel/common/dot.h"
#include "quorvel/config/attention_modes.h"

namespace quorvel {

void BuildBlockLUT(const AttentiveBlock& block, BlockLUT* lut, bool with_self_attn) {
  const int32_t P = block.num_tokens;
  const int32_t H = block.num_heads;
  const int32_t G = block.gate_leaves;
  const int32_t d = block.d_attn;
  const bool score_tree = block.attention_mode == Name(AttentionMode::kScoreTree);
  // This scale is computed in single precision, unlike the training tables'
  // (float)(1/sqrt((double)d)); for some d they differ in the last bit.
  const float scale = 1.0f / std::sqrt(static_cast<float>(d));

  // Starting at 1 keeps Lmax positive even when every token tree has no leaves.
  int32_t max_leaves = 1;
  for (int32_t p = 0; p < P; ++p) max_leaves = std::max(max_leaves, block.token_leaves[p]);
  std::vector<int64_t> key_offset(P + 1, 0);
  for (int32_t p = 0; p < P; ++p)
    key_offset[p + 1] = key_offset[p] + static_cast<int64_t>(H) * block.token_leaves[p] * d;

  lut->max_leaves = max_leaves;
  // Zero-filled, so padding slots beyond a token's own leaf count hold 0 and are never read by
  // ApplyBlock.
  lut->readout_table.assign(static_cast<size_t>(H) * P * G * max_leaves, 0.0f);
  for (int32_t h = 0; h < H; ++h) {
    for (int32_t p = 0; p < P; ++p) {
      const float bias = block.readout_bias[h * P + p];
      for (int32_t g = 0; g < G; ++g) {
        float* row = &lut->readout_table[((static_cast<size_t>(h) * P + p) * G + g) * max_leaves];
        for (int32_t l = 0; l < block.token_leaves[p]; ++l) {
          if (score_tree) {
            // In score_tree mode the score does not depend on the token leaf, so every leaf of the
            // row gets the same value.
            row[l] = block.gate_table[(static_cast<size_t>(g) * H + h) * P + p] + bias;
          } else if (d < 1) {
            row[l] = bias;
          } else {
            const float* query = &block.gate_table[(static_cast<size_t>(g) * H + h) * d];
            const float* key = &block.keys[key_offset[p] + (static_cast<int64_t>(l) * H + h) * d];
            row[l] = std::fmaf(Dot(query, key, d), scale, bias);
          }
        }
      }
    }
  }

  // Called once the readout table is complete, and given the finished LUT.
  lut->gate_weights = ReadoutWeightsByGate(block, *lut);

  // Cleared first, so a reused LUT never keeps an older block's table. An empty table makes
  // ApplyBlock compute self-attention scores itself.
  lut->self_attn_table.clear();
  if (!with_self_attn || block.tier <= 1 || block.sa_queries.empty()) return;
  const size_t leaf_pairs = static_cast<size_t>(max_leaves) * max_leaves;
  lut->self_attn_table.assign(static_cast<size_t>(H) * P * P * leaf_pairs, 0.0f);
  for (int32_t h = 0; h < H; ++h) {
    for (int32_t j = 0; j < P; ++j) {
      for (int32_t m = 0; m < P; ++m) {
        const float bias = block.sa_bias[(static_cast<size_t>(h) * P + j) * P + m];
        float* cell = &lut->self_attn_table[((static_cast<size_t>(h) * P + j) * P + m) * leaf_pairs];
        for (int32_t a = 0; a < block.token_leaves[j]; ++a) {
          const float* query = &block.sa_queries[key_offset[j] + (static_cast<int64_t>(a) * H + h) * d];
          for (int32_t b = 0; b < block.token_leaves[m]; ++b) {
            const float* key = &block.sa_keys[key_offset[m] + (static_cast<int64_t>(b) * H + h) * d];
            // The query leaf a selects the row and the key leaf b the column, both at stride Lmax.
            cell[static_cast<size_t>(a) * max_leaves + b] = std::fmaf(Dot(query, key, d), scale, bias);
          }
        }
      }
    }
  }
}

}  // namespace quorvel
