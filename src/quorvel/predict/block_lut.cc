/*
 * Fills a BlockLUT from a trained block. It builds readout scores indexed by head, token, gate
 * leaf and leaf, then a copy with the heads interleaved, zero-padded self-attention arrays and,
 * only when asked, the self-attention score table. One ScoreSource describes the block to both
 * fill routines. ReadoutWeightsByGate runs on the finished readout table to find weights shared by
 * every row of a gate leaf.
 */
#include "quorvel/predict/block_lut.h"

#include <cmath>
#include <cstring>
#include <vector>

#include "quorvel/attention/score_tables.h"
#include "quorvel/common/limits.h"
#include "quorvel/config/attention_modes.h"
#include "quorvel/predict/head_mix.h"
#include "quorvel/simd/row_lanes.h"
#include "quorvel/tree/max_leaves.h"

namespace quorvel {

void BuildBlockLUT(const AttentiveBlock& block, BlockLUT* lut, bool with_self_attn) {
  const int32_t P = block.num_tokens;
  const int32_t H = block.num_heads;
  const int32_t G = block.gate_leaves;
  const int32_t d = block.d_attn;
  const float scale = ScoreScale(d, ScaleRounding::kSingle);

  const int32_t max_leaves = MaxLeaves(block.token_leaves);
  // key_offset[p] is where token p's keys start, at H * leaves * d floats per token: H=2, leaves
  // {4,3}, d=8 give offsets 0, 64, 112.
  std::vector<int64_t> key_offset(P + 1, 0);
  for (int32_t p = 0; p < P; ++p)
    key_offset[p + 1] = key_offset[p] + static_cast<int64_t>(H) * block.token_leaves[p] * d;
  std::vector<const float*> readout_rows(H);
  // Head h's readout biases are the P floats starting at h*P.
  for (int32_t h = 0; h < H; ++h) readout_rows[h] = block.readout_bias.data() + static_cast<size_t>(h) * P;
  ScoreSource source;
  source.num_tokens = P;
  source.num_heads = H;
  source.gate_leaves = G;
  source.d_attn = d;
  source.score_tree = block.attention_mode == Name(AttentionMode::kScoreTree);
  source.token_leaves = block.token_leaves.data();
  source.key_offsets = key_offset.data();
  source.gate_table = block.gate_table.data();
  source.keys = block.keys.data();
  source.readout_bias = readout_rows.data();

  lut->max_leaves = max_leaves;
  // Every token gets Lmax slots, so slots past a token's own leaf count keep 0.
  lut->readout_table.assign(static_cast<size_t>(H) * P * G * max_leaves, 0.0f);
  FillReadoutScores(source, scale, max_leaves, lut->readout_table.data());

  // Must come after the fill above, since it reads readout_table and max_leaves.
  lut->gate_weights = ReadoutWeightsByGate(block, *lut);
  const size_t cells = static_cast<size_t>(P) * G * max_leaves;
  lut->readout_by_cell.assign(lut->readout_table.size(), 0.0f);
  // Entry h*cells + cell moves to cell*H + h; with H=2 and cells=6, head 1 cell 2 goes from 8 to
  // 5.
  for (int32_t h = 0; h < H; ++h)
    for (size_t cell = 0; cell < cells; ++cell)
      lut->readout_by_cell[cell * H + h] = lut->readout_table[h * cells + cell];

  lut->padded_sa_queries.clear();
  lut->padded_sa_keys.clear();
  if (block.tier > 1 && !block.sa_queries.empty()) {
    lut->padded_sa_queries = block.sa_queries;
    lut->padded_sa_keys = block.sa_keys;
    // The padding lets vector lanes load whole rows past the end of the trained arrays.
    lut->padded_sa_queries.resize(block.sa_queries.size() + kRowPadding, 0.0f);
    lut->padded_sa_keys.resize(block.sa_keys.size() + kRowPadding, 0.0f);
  }

  lut->self_attn_table.clear();
  // The padded arrays above are kept even when the table itself is skipped here.
  if (!with_self_attn || block.tier <= 1 || block.sa_queries.empty()) return;
  std::vector<const float*> sa_rows(static_cast<size_t>(H) * P);
  for (size_t row = 0; row < sa_rows.size(); ++row) sa_rows[row] = block.sa_bias.data() + row * P;
  source.sa_queries = block.sa_queries.data();
  source.sa_keys = block.sa_keys.data();
  source.sa_bias = sa_rows.data();
  const int64_t leaf_pairs = static_cast<int64_t>(max_leaves) * max_leaves;
  lut->self_attn_table.assign(static_cast<size_t>(H) * P * P * leaf_pairs, 0.0f);
  // The layout of BlockLUT::self_attn_table.
  const SelfAttnLayout layout{P * P * leaf_pairs, P * leaf_pairs, leaf_pairs, max_leaves, 1};
  FillSelfAttnScores(source, scale, layout, lut->self_attn_table.data());
}

std::vector<float> ReadoutWeightsByGate(const AttentiveBlock& block, const BlockLUT& lut) {
  const int32_t P = block.num_tokens;
  const int32_t H = block.num_heads;
  const int32_t G = block.gate_leaves;
  const int32_t max_leaves = lut.max_leaves;
  // Empty weights when there is no table, or when P or H would overrun the fixed alpha array
  // below.
  if (lut.readout_table.empty() || P < 1 || P > kMaxTokens || H > kMaxHeads) return {};
  for (int32_t h = 0; h < H; ++h) {
    for (int32_t p = 0; p < P; ++p) {
      for (int32_t g = 0; g < G; ++g) {
        const float* row = &lut.readout_table[((static_cast<size_t>(h) * P + p) * G + g) * max_leaves];
        for (int32_t l = 0; l < block.token_leaves[p]; ++l) {
          // Compared as bits: equal scores give equal softmax inputs.
          const bool same = std::memcmp(&row[l], &row[0], sizeof(float)) == 0;
          // A score that differs from leaf 0 lets rows of one gate leaf differ. The exception is P
          // == 1 with both scores finite.
          if (!same && !(P == 1 && std::isfinite(row[l]) && std::isfinite(row[0]))) return {};
        }
      }
    }
  }
  std::vector<float> weights(static_cast<size_t>(G) * P);
  float alpha[kMaxHeads][kMaxTokens];
  for (int32_t g = 0; g < G; ++g) {
    for (int32_t h = 0; h < H; ++h) {
      for (int32_t p = 0; p < P; ++p)
        alpha[h][p] = lut.readout_table[((static_cast<size_t>(h) * P + p) * G + g) * max_leaves];
    }
    MixHeads(block.rho, alpha, H, P, &weights[static_cast<size_t>(g) * P]);
  }
  return weights;
}

}  // namespace quorvel
