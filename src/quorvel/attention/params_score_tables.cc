// The score tables of the block being fitted, built from its BlockParams.
#include <algorithm>
#include <vector>

#include "quorvel/attention/attention_engine.h"
#include "quorvel/attention/score_tables.h"
#include "quorvel/tree/max_leaves.h"

namespace quorvel {

namespace {

// `params` viewed as a score source; the bias rows are kept in the vectors given.
ScoreSource SourceOf(const BlockParams& params, std::vector<const float*>& readout_rows,
                     std::vector<const float*>& sa_rows) {
  // Copies counts and raw pointers into params' vectors, so the source is valid only while params
  // and the two row vectors stay unchanged.
  ScoreSource source;
  source.num_tokens = params.num_tokens;
  source.num_heads = params.num_heads;
  source.gate_leaves = params.gate_leaves;
  source.d_attn = params.d_attn;
  source.score_tree = params.attention_mode == AttentionMode::kScoreTree;
  source.token_leaves = params.token_leaves.data();
  source.key_offsets = params.key_offsets.data();
  source.gate_table = params.gate_table.data();
  source.keys = params.keys.data();
  source.sa_queries = params.sa_queries.data();
  source.sa_keys = params.sa_keys.data();
  // Bias rows are given as arrays of row pointers: one per readout row, and for self-attention the
  // rows of each head in turn, head-major.
  for (const std::vector<float>& row : params.readout_bias) readout_rows.push_back(row.data());
  for (const auto& head : params.sa_bias) {
    for (const std::vector<float>& row : head) sa_rows.push_back(row.data());
  }
  // Each array's data() is taken only after its last push_back, so any reallocation during the
  // loops cannot leave these pointers dangling.
  source.readout_bias = readout_rows.data();
  source.sa_bias = sa_rows.data();
  return source;
}

}  // namespace

void AttentionEngine::BuildReadoutLUT(const BlockParams& params, ReadoutLUT& lut) const {
  lut.num_heads = params.num_heads;
  lut.num_tokens = params.num_tokens;
  lut.gate_leaves = params.gate_leaves;
  lut.token_leaves = params.token_leaves;
  lut.max_leaves = MaxLeaves(params.token_leaves);
  // Zeroed first: slots with l at or past a token's L_p are never filled and stay 0. With H=2,
  // P=3, G=4 and Lmax=5 this is 120 floats.
  lut.table.assign(static_cast<size_t>(lut.num_heads) * lut.num_tokens * lut.gate_leaves * lut.max_leaves, 0.0f);
  // These vectors hold the bias row pointers that source refers to, and they live until the Fill
  // call below has read them.
  std::vector<const float*> readout_rows, sa_rows;
  const ScoreSource source = SourceOf(params, readout_rows, sa_rows);
  // A block with d_attn below 1 gets scale 0 instead of calling ScoreScale.
  const float scale = params.d_attn >= 1 ? ScoreScale(params.d_attn, ScaleRounding::kFromDouble) : 0.0f;
  FillReadoutScores(source, scale, lut.max_leaves, lut.table.data());
}

void AttentionEngine::BuildSelfAttnLUT(const BlockParams& params, SelfAttnLUT& lut) const {
  const int32_t H = params.num_heads;
  const int32_t P = params.num_tokens;
  lut.num_heads = H;
  lut.num_tokens = P;
  lut.token_leaves = params.token_leaves;
  lut.max_leaves = MaxLeaves(params.token_leaves);
  const int64_t max_leaves = lut.max_leaves;
  // One slot for every head, query token, key token and leaf pair, with both leaf axes padded to
  // Lmax.
  lut.table.assign(static_cast<size_t>(H) * P * P * max_leaves * max_leaves, 0.0f);
  std::vector<const float*> readout_rows, sa_rows;
  const ScoreSource source = SourceOf(params, readout_rows, sa_rows);
  // The layout of SelfAttnLUT::Index.
  const SelfAttnLayout layout{1, max_leaves * P * max_leaves * H, max_leaves * H, P * max_leaves * H, H};
  // With H=2, P=3 and Lmax=4, the layout strides are 1, 96, 8, 24 and 2, and the table holds
  // 2*3*3*4*4 = 288 floats.
  FillSelfAttnScores(source, ScoreScale(params.d_attn, ScaleRounding::kFromDouble), layout, lut.table.data());
}

}  // namespace quorvel
