/*
 * Fills flat float tables of attention scores from a ScoreSource. ScoreScale gives the 1/sqrt(d)
 * factor under either rounding. FillReadoutScores writes one score per head, token, gate leaf and
 * token leaf. FillSelfAttnScores writes one query-key score per head, query token and key token
 * over their leaf pairs, at strides that a SelfAttnLayout supplies. Both skip tokens with no
 * leaves and touch nothing else, so the caller sizes and initializes the table.
 */
#include "quorvel/attention/score_tables.h"

#include <algorithm>
#include <cmath>

#include "quorvel/common/dot.h"

namespace quorvel {

float ScoreScale(int32_t d, ScaleRounding rounding) {
  // kSingle takes the square root and the quotient in float; kFromDouble does both in double and
  // rounds once.
  if (rounding == ScaleRounding::kSingle) return 1.0f / std::sqrt(static_cast<float>(d));
  return static_cast<float>(1.0 / std::sqrt(static_cast<double>(d)));
}

void FillReadoutScores(const ScoreSource& source, float scale, int32_t max_leaves, float* table) {
  const int32_t H = source.num_heads;
  const int32_t P = source.num_tokens;
  const int32_t G = source.gate_leaves;
  const int32_t d = source.d_attn;
  // Gate rows hold P scores for score trees, one per token, and otherwise a d-long query vector.
  const int32_t query_dim = source.score_tree ? P : d;
  for (int32_t h = 0; h < H; ++h) {
    for (int32_t p = 0; p < P; ++p) {
      const int32_t num_leaves = source.token_leaves[p];
      if (num_leaves <= 0) continue;
      const float bias = source.readout_bias[h][p];
      for (int32_t g = 0; g < G; ++g) {
        // Example: with P=3, G=4 and max_leaves=5, row (h=1, p=2, g=3) starts at ((1*3+2)*4+3)*5 =
        // 115. All leaves of one token share the gate score or bias.
        float* row = table + ((static_cast<int64_t>(h) * P + p) * G + g) * max_leaves;
        const float* gate_row = source.gate_table + (static_cast<int64_t>(g) * H + h) * query_dim;
        for (int32_t l = 0; l < num_leaves; ++l) {
          if (source.score_tree) {
            row[l] = gate_row[p] + bias;
          } else if (d < 1) {
            row[l] = bias;
          } else {
            const float* key = source.keys + source.key_offsets[p] + (static_cast<int64_t>(l) * H + h) * d;
            // fma rounds the scaled dot plus bias once.
            row[l] = std::fma(Dot(gate_row, key, d), scale, bias);
          }
        }
      }
    }
  }
}

void FillSelfAttnScores(const ScoreSource& source, float scale, const SelfAttnLayout& layout, float* table) {
  const int32_t H = source.num_heads;
  const int32_t P = source.num_tokens;
  const int32_t d = source.d_attn;
  for (int32_t h = 0; h < H; ++h) {
    for (int32_t j = 0; j < P; ++j) {
      for (int32_t m = 0; m < P; ++m) {
        // A pair is skipped when either token has no leaves.
        if (source.token_leaves[j] <= 0 || source.token_leaves[m] <= 0) continue;
        const float bias = source.sa_bias[h * P + j][m];
        float* cell = table + h * layout.head + j * layout.query_token + m * layout.key_token;
        for (int32_t a = 0; a < source.token_leaves[j]; ++a) {
          const float* query = source.sa_queries + source.key_offsets[j] + (static_cast<int64_t>(a) * H + h) * d;
          for (int32_t b = 0; b < source.token_leaves[m]; ++b) {
            const float* key = source.sa_keys + source.key_offsets[m] + (static_cast<int64_t>(b) * H + h) * d;
            cell[a * layout.query_leaf + b * layout.key_leaf] = std::fma(Dot(query, key, d), scale, bias);
          }
        }
      }
    }
  }
}

}  // namespace quorvel
