/*
 * Adds one attentive block's score update to rows of leaf indices. Each token tree's leaf values
 * are weighted by readout weights, which are per-head attention scores over the tokens combined
 * across heads with rho. When self-attention is on, the values are first mixed among tokens by
 * masked self-attention, and then scores[k] gains learning_rate times the weighted sum. The
 * constructor fixes per-token table offsets, scratch sizes and whether the vector lane path
 * applies. Apply serves one row, through ApplyShared when whole weights per gate leaf exist and
 * there is no self-attention. ApplyRows serves a column-major batch, row by row through ApplyEach
 * or many rows at once through ApplyLanes.
 */
#include "quorvel/predict/block_evaluator.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <vector>

#include "quorvel/common/dot.h"
#include "quorvel/config/attention_modes.h"
#include "quorvel/predict/head_mix.h"
#include "quorvel/simd/cpu_features.h"
#include "quorvel/simd/exp_float.h"
#include "quorvel/simd/row_lanes.h"
#include "quorvel/simd/softmax.h"

namespace quorvel {

namespace {

// Stack arrays of per-token weights, scores and transposed key columns are this wide whatever P_
// is; MixTokens zeroes the columns past P_.
constexpr int32_t kLanes = kMaxTokens;  // tokens scored side by side

// Scratch of the row or group of lanes being evaluated on this thread; grows only.
float* Scratch(size_t size) {
  // One vector per thread; resizing may move its data, so a pointer from an earlier call must not
  // be kept across a call that can grow it.
  thread_local std::vector<float> scratch;
  if (scratch.size() < size) scratch.resize(size);
  return scratch.data();
}

}  // namespace

BlockEvaluator::BlockEvaluator(const AttentiveBlock& block, const BlockLUT* lut, double learning_rate,
                               double eta_attn)
    : block_(block),
      lut_(lut),
      P_(block.num_tokens),
      H_(block.num_heads),
      V_(block.num_outputs),
      d_(block.d_attn),
      G_(block.gate_leaves),
      learning_rate_(learning_rate) {
  // With this table ReadoutWeights reads each head's score per token, gate leaf and token leaf
  // instead of computing it.
  readout_lookup_ = lut != nullptr && !lut->readout_table.empty();
  score_tree_ = block.attention_mode == Name(AttentionMode::kScoreTree);
  // Self-attention needs tier 2 or more and queries stored on the block.
  self_attention_ = block.tier > 1 && !block.sa_queries.empty();
  sa_lookup_ = lut != nullptr && !lut->self_attn_table.empty();
  // ApplyShared applies no self-attention, so gate_weights_ stays null whenever self-attention is
  // on, even if the table exists.
  gate_weights_ = lut != nullptr && !lut->gate_weights.empty() && !self_attention_ ? lut->gate_weights.data()
                                                                                   : nullptr;
  // Scaled dot-product factor: with d = 4 it is 0.5; it is only used where d_ >= 1.
  score_scale_ = static_cast<float>(1.0 / std::sqrt(static_cast<double>(d_)));
  // Mixed value of token j = keep * v_j + sum over heads of eta_attn * rho_a[h] * (head h's
  // attention-weighted values); eta_attn = 0.25 and rho_a[h] = 0.5 give keep 0.75 and head scale
  // 0.125.
  keep_ = static_cast<float>(1.0 - eta_attn);
  for (int32_t h = 0; h < kMaxHeads; ++h)
    head_scale_[h] = static_cast<float>(eta_attn * static_cast<double>(block.rho_a[h]));

  // Prefix sums locate token p's keys and leaf values in the block's concatenated arrays. With H =
  // 2, d = 4 and token_leaves {3, 5}, key offsets are 0, 24, 64. With V = 1, value offsets are 0,
  // 3, 8.
  key_offset_[0] = value_offset_[0] = 0;
  for (int32_t p = 0; p < P_; ++p) {
    key_offset_[p + 1] = key_offset_[p] + static_cast<int64_t>(H_) * block.token_leaves[p] * d_;
    value_offset_[p + 1] = value_offset_[p] + static_cast<int64_t>(V_) * block.token_leaves[p];
  }

  // Scalar scratch holds P_*V_ values, P_*V_ mixed values, then d_ rows of kLanes transposed key
  // columns for MixTokens.
  const size_t key_floats = self_attention_ && d_ > 0 ? static_cast<size_t>(d_) * kLanes : 0;
  scratch_floats_ = 2 * static_cast<size_t>(P_) * V_ + key_floats;

  // Lanes take readout weights from the tables and self-attention by dot
  // products, which is how prediction's cached tables serve every block.
  const bool shared_weights = lut != nullptr && !lut->gate_weights.empty();
  // Lanes need counts that fit the fixed register arrays and readout weights from gate_weights or
  // readout_by_cell. For self-attention they also need the dot-product form with padded query
  // tables. Otherwise ApplyRows goes row by row. The lut dereferences are reached only after a
  // lookup check has shown lut is present.
  lanes_ = P_ >= 1 && P_ <= kMaxTokens && H_ >= 1 && H_ <= kMaxHeads && V_ >= 1 &&
           (shared_weights || (readout_lookup_ && !lut->readout_by_cell.empty())) &&
           (!self_attention_ ||
            (!sa_lookup_ && d_ >= 1 && d_ <= kMaxDAttn && !lut->padded_sa_queries.empty()));
  // Self-attention: weights, mixed values, and the keys and a query of the rows' leaves.
  const size_t mixing = self_attention_ ? static_cast<size_t>(H_) * P_ * P_ + static_cast<size_t>(P_) * V_ +
                                              static_cast<size_t>(P_ + 1) * H_ * std::max(d_, 0)
                                        : 0;
  // Per lane: values, then H*P*P self-attention coefficients, P*V mixed values, and P key rows
  // plus one query row of H*d each, in the order ApplyLanes lays them out.
  lane_scratch_floats_ = static_cast<size_t>(P_) * V_ + mixing;
}

void BlockEvaluator::ReadoutWeights(const int16_t* token_leaf, int16_t gate_leaf, float* weight) const {
  // Whole readout weights per gate leaf (P_ per leaf) take precedence over every per-head score
  // source.
  if (lut_ != nullptr && !lut_->gate_weights.empty()) {
    const float* shared = &lut_->gate_weights[static_cast<size_t>(gate_leaf) * P_];
    for (int32_t p = 0; p < P_; ++p) weight[p] = shared[p];
    return;
  }
  const int32_t max_leaves = lut_ != nullptr ? lut_->max_leaves : 0;
  float alpha[kMaxHeads][kLanes];
  for (int32_t h = 0; h < H_; ++h) {
    for (int32_t p = 0; p < P_; ++p) {
      const float bias = block_.readout_bias[h * P_ + p];
      if (readout_lookup_) {
        // Flat index [h][p][gate leaf][token leaf] with leaves padded to max_leaves. With P = 2, G
        // = 3, max_leaves = 4, h = 1, p = 1, gate leaf 2 and token leaf 3 it is 24 + 20 + 3 = 47.
        alpha[h][p] = lut_->readout_table[static_cast<size_t>(h) * P_ * G_ * max_leaves +
                                          (static_cast<size_t>(p) * G_ + gate_leaf) * max_leaves +
                                          token_leaf[p]];
      } else if (score_tree_) {
        // Score-tree mode: the gate leaf stores each head's score for each token directly, plus
        // the readout bias.
        alpha[h][p] = block_.gate_table[(static_cast<size_t>(gate_leaf) * H_ + h) * P_ + p] + bias;
      } else if (d_ < 1) {
        alpha[h][p] = bias;
      } else {
        // The gate leaf holds one query per head, scored against token p's key at its leaf as dot
        // * score_scale_ + bias in one fused step.
        const float* query = &block_.gate_table[(static_cast<size_t>(gate_leaf) * H_ + h) * d_];
        const float* key =
            &block_.keys[key_offset_[p] + (static_cast<int64_t>(token_leaf[p]) * H_ + h) * d_];
        alpha[h][p] = std::fmaf(Dot(query, key, d_), score_scale_, bias);
      }
    }
  }
  // MixHeads turns the H_ rows of per-token scores into P_ token weights using block_.rho.
  MixHeads(block_.rho, alpha, H_, P_, weight);
}

void BlockEvaluator::MixTokens(const int16_t* token_leaf, const float* values, float* mixed,
                               float* key_columns) const {
  // Start from the kept share of each token's own value; each head's contribution is added on top.
  for (int32_t i = 0; i < P_ * V_; ++i) mixed[i] = values[i] * keep_;
  const int32_t max_leaves = lut_ != nullptr ? lut_->max_leaves : 0;
  const size_t leaf_pairs = static_cast<size_t>(max_leaves) * max_leaves;
  // Dot products are used only without a lookup table and with d_ >= 1; with d_ < 1 the scores are
  // the bias alone.
  const bool dot_scores = !sa_lookup_ && d_ >= 1;
  float beta[kLanes];
  for (int32_t h = 0; h < H_; ++h) {
    if (dot_scores) {
      // Keys of this head laid out component-major, so that one query is
      // scored against all tokens at once; each token's dot product still
      // adds its d products in component order. Unused lanes stay finite.
      for (int32_t i = 0; i < d_ * kLanes; ++i) key_columns[i] = 0.0f;
      // key_columns[c * kLanes + m] is component c of token m's key at its leaf.
      for (int32_t m = 0; m < P_; ++m) {
        const float* key = &block_.sa_keys[key_offset_[m] + (static_cast<int64_t>(token_leaf[m]) * H_ + h) * d_];
        for (int32_t c = 0; c < d_; ++c) key_columns[c * kLanes + m] = key[c];
      }
    }
    for (int32_t j = 0; j < P_; ++j) {
      // Bit m of query j's mask lets it attend to token m; no masks means every token is visible.
      const uint32_t mask = block_.attn_masks.empty() ? ~0u : static_cast<uint32_t>(block_.attn_masks[j]);
      const float* bias = &block_.sa_bias[(static_cast<size_t>(h) * P_ + j) * P_];
      if (sa_lookup_) {
        // Lookup layout [h][j][m][leaf of j][leaf of m], leaves padded to max_leaves: j's leaf
        // picks the row here, m's leaf the cell.
        const float* cells = &lut_->self_attn_table[(static_cast<size_t>(h) * P_ + j) * P_ * leaf_pairs +
                                                    static_cast<size_t>(token_leaf[j]) * max_leaves];
        for (int32_t m = 0; m < P_; ++m) beta[m] = cells[m * leaf_pairs + token_leaf[m]];
      } else if (d_ < 1) {
        for (int32_t m = 0; m < P_; ++m) beta[m] = bias[m];
      } else {
        const float* query =
            &block_.sa_queries[key_offset_[j] + (static_cast<int64_t>(token_leaf[j]) * H_ + h) * d_];
        float dot[kLanes] = {};
        for (int32_t c = 0; c < d_; ++c)
          for (int32_t m = 0; m < kLanes; ++m) dot[m] += query[c] * key_columns[c * kLanes + m];
        for (int32_t m = 0; m < P_; ++m) beta[m] = std::fmaf(dot[m], score_scale_, bias[m]);
      }
      for (int32_t m = 0; m < P_; ++m)
        if (((mask >> m) & 1u) == 0) beta[m] = -1e30f;
      Softmax(beta, P_, beta);
      for (int32_t m = 0; m < P_; ++m) {
        // Mixing reads the unmixed `values`, so the order of the query tokens does not change any
        // result.
        const float coefficient = beta[m] * head_scale_[h];
        for (int32_t k = 0; k < V_; ++k)
          mixed[j * V_ + k] = std::fmaf(coefficient, values[m * V_ + k], mixed[j * V_ + k]);
      }
    }
  }
}

inline void BlockEvaluator::ApplyShared(const int16_t* token_leaf, int16_t gate_leaf, double* scores,
                                        float* contrib) const {
  // Reached only with gate_weights_ set, so there is no self-attention: the weights are the gate
  // leaf's row and the values are the token leaves' own.
  const float* weight = &gate_weights_[static_cast<size_t>(gate_leaf) * P_];
  if (contrib != nullptr)
    for (int32_t p = 0; p < P_; ++p) contrib[p] += weight[p];
  for (int32_t p = 0; p < P_; ++p) {
    const float* value = &block_.leaf_values[value_offset_[p] + static_cast<int64_t>(token_leaf[p]) * V_];
    // The step and the running score are double; the float weight and value widen before the fused
    // add.
    const double step = learning_rate_ * static_cast<double>(weight[p]);
    for (int32_t k = 0; k < V_; ++k) scores[k] = std::fma(step, static_cast<double>(value[k]), scores[k]);
  }
}

// A template count of 0 takes the block's count at run time, and a nonzero one fixes it so the
// loops unroll. Rows first to first + W - 1 are evaluated together.
template <class L, int32_t kP, int32_t kH, int32_t kD, int32_t kV>
void BlockEvaluator::ApplyLanes(const RowBatch& rows, int32_t first, float* scratch) const {
  using F = typename L::F;
  using I = typename L::I;
  constexpr int32_t W = L::kWidth;
  const int32_t P = kP > 0 ? kP : P_;
  const int32_t H = kH > 0 ? kH : H_;
  const int32_t V = kV > 0 ? kV : V_;
  const BlockLUT& lut = *lut_;

  I leaf[kMaxTokens] = {};
  #pragma GCC unroll 16
  // Leaves come from column-major arrays: token p of row r is at p * leaf_stride + r.
  for (int32_t p = 0; p < P; ++p)
    leaf[p] = L::LoadIndex(rows.token_leaf + static_cast<size_t>(p) * rows.leaf_stride + first);
  const I gate = L::LoadIndex(rows.gate_leaf + first);

  // Every array below holds one float per lane: element e at [e * W].
  float* values = scratch;  // [p*V + k]
  #pragma GCC unroll 16
  for (int32_t p = 0; p < P; ++p) {
    // Token p's values for leaf l start at value_offset_[p] + l * V.
    const I row = L::Mul(leaf[p], V);
    const float* leaf_values = block_.leaf_values.data() + value_offset_[p];
    for (int32_t k = 0; k < V; ++k) L::Store(values + (p * V + k) * W, L::Gather(leaf_values + k, row));
  }
  const bool shared_weights = !lut.gate_weights.empty();
  float* sa_shifted = values + static_cast<size_t>(P) * V * W;  // self-attention scores minus their maximum, [(h*P + j)*P + m]

  // Readout weights: MixHeads lane by lane, head by head (the order of
  // their sum), each head's softmax staying in registers.
  F weight[kMaxTokens] = {};
  if (shared_weights) {
    // Row gate * P of gate_weights holds this gate leaf's P weights.
    const I row = L::Mul(gate, P);
    #pragma GCC unroll 16
    for (int32_t p = 0; p < P; ++p) weight[p] = L::Gather(lut.gate_weights.data() + p, row);
  } else {
    const int32_t max_leaves = lut.max_leaves;
    const size_t token_floats = static_cast<size_t>(G_) * max_leaves * H;
    I cell[kMaxTokens] = {};
    #pragma GCC unroll 16
    // readout_by_cell is laid out [token][gate leaf][token leaf][head] with tokens token_floats
    // apart, so cell = (gate * max_leaves + leaf) * H and head h adds h.
    for (int32_t p = 0; p < P; ++p) cell[p] = L::Mul(L::MulAdd(gate, max_leaves, leaf[p]), H);
    for (int32_t h = 0; h < H; ++h) {
      F e[kMaxTokens] = {};
      #pragma GCC unroll 16
      for (int32_t p = 0; p < P; ++p) e[p] = L::Gather(lut.readout_by_cell.data() + p * token_floats + h, cell[p]);
      // The maximum is subtracted so Exp cannot overflow; the 1e-15 keeps the division finite.
      F max_score = e[0];
      #pragma GCC unroll 16
      for (int32_t p = 1; p < P; ++p) max_score = L::Max(e[p], max_score);
      F z = L::Splat(0.0f);
      #pragma GCC unroll 16
      for (int32_t p = 0; p < P; ++p) {
        e[p] = L::Exp(e[p] - max_score);
        z = z + e[p];
      }
      const F inv = L::Splat(1.0f) / (z + L::Splat(1e-15f));
      const F rho = L::Splat(block_.rho[h]);
      #pragma GCC unroll 16
      // weight[p] sums rho[h] times head h's softmax, with heads in order.
      for (int32_t p = 0; p < P; ++p) weight[p] = L::Fma(rho, e[p] * inv, weight[p]);
    }
  }
  // contrib gains each token's readout weight, the same quantity Apply adds.
  if (rows.contrib != nullptr) {
    #pragma GCC unroll 16
    for (int32_t p = 0; p < P; ++p) {
      float* c = rows.contrib + static_cast<size_t>(p) * rows.contrib_stride + first;
      L::Store(c, L::Load(c) + weight[p]);
    }
  }

  if (self_attention_) {
    const int32_t d = kD > 0 ? kD : d_;
    const int32_t row_floats = H * d;  // every head's vector of one leaf
    const F scale = L::Splat(score_scale_);
    // Token m's component c of head h at [(m*H + h)*d + c], then the query's.
    float* key = sa_shifted + static_cast<size_t>(H) * P * P * W + static_cast<size_t>(P) * V * W;
    float* query = key + static_cast<size_t>(P) * row_floats * W;
    #pragma GCC unroll 16
    // LoadRows gathers, for each lane, the row_floats-long key row at that lane's leaf of token m.
    for (int32_t m = 0; m < P; ++m)
      L::LoadRows(lut.padded_sa_keys.data() + key_offset_[m],
                  rows.token_leaf + static_cast<size_t>(m) * rows.leaf_stride + first, row_floats,
                  key + m * row_floats * W);
    #pragma GCC unroll 16
    for (int32_t j = 0; j < P; ++j) {
      const uint32_t mask = block_.attn_masks.empty() ? ~0u : static_cast<uint32_t>(block_.attn_masks[j]);
      L::LoadRows(lut.padded_sa_queries.data() + key_offset_[j],
                  rows.token_leaf + static_cast<size_t>(j) * rows.leaf_stride + first, row_floats, query);
      for (int32_t h = 0; h < H; ++h) {
        const float* bias = &block_.sa_bias[(static_cast<size_t>(h) * P + j) * P];
        const float* q = query + h * d * W;
        F score[kMaxTokens] = {};
#pragma GCC unroll 16
        for (int32_t m = 0; m < P; ++m) {
          // Masked tokens score -1e30 and skip the dot product.
          if (((mask >> m) & 1u) == 0) {
            score[m] = L::Splat(-1e30f);
            continue;
          }
          const float* k = key + (m * row_floats + h * d) * W;
          F dot = L::Splat(0.0f);
#pragma GCC unroll 8
          for (int32_t c = 0; c < d; ++c) dot = dot + L::Load(q + c * W) * L::Load(k + c * W);
          score[m] = L::Fma(dot, scale, L::Splat(bias[m]));
        }
        F max_score = score[0];
        #pragma GCC unroll 16
        for (int32_t m = 1; m < P; ++m) max_score = L::Max(score[m], max_score);
        float* out = sa_shifted + ((h * P + j) * P) * W;
        #pragma GCC unroll 16
        // Scores are stored minus their maximum so the single ExpFloatArray pass below cannot
        // overflow.
        for (int32_t m = 0; m < P; ++m) L::Store(out + m * W, score[m] - max_score);
      }
    }
  }

  // One exponential pass over every self-attention softmax of these rows.
  if (self_attention_) ExpFloatArray(sa_shifted, static_cast<int64_t>(H) * P * P * W);

  const float* final_values = values;
  if (self_attention_) {
    float* mixed = sa_shifted + static_cast<size_t>(H) * P * P * W;  // [j*V + k]
    F inv[kMaxHeads * kMaxTokens] = {};  // [h*P + j]: 1 / (Z + 1e-15f), times the head's share
    for (int32_t h = 0; h < H; ++h) {
      #pragma GCC unroll 16
      for (int32_t j = 0; j < P; ++j) {
        const float* e = sa_shifted + ((h * P + j) * P) * W;
        F z = L::Splat(0.0f);
        #pragma GCC unroll 16
        for (int32_t m = 0; m < P; ++m) z = z + L::Load(e + m * W);
        // One reciprocal per head and query token, shared by all its P coefficients.
        inv[h * P + j] = L::Splat(1.0f) / (z + L::Splat(1e-15f));
      }
    }
    // The softmax weights become mixing coefficients in place.
    for (int32_t h = 0; h < H; ++h) {
      const F head_scale = L::Splat(head_scale_[h]);
      #pragma GCC unroll 16
      for (int32_t j = 0; j < P; ++j) {
        float* e = sa_shifted + ((h * P + j) * P) * W;
        #pragma GCC unroll 16
        // Entry (h, j, m) becomes head_scale_[h] times the softmax weight, which is what token m's
        // value gets in query j's mixed value.
        for (int32_t m = 0; m < P; ++m) L::Store(e + m * W, (L::Load(e + m * W) * inv[h * P + j]) * head_scale);
      }
    }
    const F keep = L::Splat(keep_);
    // Each mixed value adds its terms over heads (outer) and key tokens in
    // order; the query tokens' sums run side by side.
    for (int32_t k = 0; k < V; ++k) {
      F sum[kMaxTokens] = {};
      #pragma GCC unroll 16
      // Each query starts from keep times its own value, as in MixTokens.
      for (int32_t j = 0; j < P; ++j) sum[j] = L::Load(values + (j * V + k) * W) * keep;
      for (int32_t h = 0; h < H; ++h) {
        #pragma GCC unroll 16
        for (int32_t m = 0; m < P; ++m) {
          const F value = L::Load(values + (m * V + k) * W);
          // Adding j * P * W below addresses coefficient (h, j, m) at ((h*P + j)*P + m)*W.
          const float* coefficient = sa_shifted + ((h * P) * P + m) * W;
          #pragma GCC unroll 16
          for (int32_t j = 0; j < P; ++j) sum[j] = L::Fma(L::Load(coefficient + j * P * W), value, sum[j]);
        }
      }
      #pragma GCC unroll 16
      for (int32_t j = 0; j < P; ++j) L::Store(mixed + (j * V + k) * W, sum[j]);
    }
    final_values = mixed;
  }

  // Each score adds its tokens in order, held in registers between them.
  for (int32_t k = 0; k < V; ++k) {
    double* score = rows.scores + static_cast<size_t>(k) * rows.score_stride + first;
    // The lanes' running scores stay in L::D between tokens and are stored once at the end.
    typename L::D sum = L::LoadScores(score);
    #pragma GCC unroll 16
    for (int32_t p = 0; p < P; ++p)
      sum = L::AddScaledProduct(sum, learning_rate_, weight[p], L::Load(final_values + (p * V + k) * W));
    L::StoreScores(score, sum);
  }
}

void BlockEvaluator::ApplyEach(const RowBatch& rows, int32_t begin, int32_t end) const {
  // Apply works on contiguous per-row arrays, so each row's strided leaves, scores and contrib are
  // copied in and written back.
  int16_t leaf[kMaxTokens];
  std::vector<double> s(V_);
  float c[kMaxTokens];
  for (int32_t r = begin; r < end; ++r) {
    for (int32_t p = 0; p < P_; ++p) leaf[p] = rows.token_leaf[static_cast<size_t>(p) * rows.leaf_stride + r];
    for (int32_t k = 0; k < V_; ++k) s[k] = rows.scores[static_cast<size_t>(k) * rows.score_stride + r];
    for (int32_t p = 0; p < P_ && rows.contrib != nullptr; ++p)
      c[p] = rows.contrib[static_cast<size_t>(p) * rows.contrib_stride + r];
    Apply(leaf, rows.gate_leaf[r], s.data(), rows.contrib != nullptr ? c : nullptr);
    for (int32_t k = 0; k < V_; ++k) rows.scores[static_cast<size_t>(k) * rows.score_stride + r] = s[k];
    for (int32_t p = 0; p < P_ && rows.contrib != nullptr; ++p)
      rows.contrib[static_cast<size_t>(p) * rows.contrib_stride + r] = c[p];
  }
}

void BlockEvaluator::ApplyRows(int32_t count, const int16_t* token_leaf, int32_t leaf_stride,
                               const int16_t* gate_leaf, double* scores, int32_t score_stride, float* contrib,
                               int32_t contrib_stride, bool vector_lanes) const {
  const RowBatch rows{token_leaf, leaf_stride, gate_leaf, scores, score_stride, contrib, contrib_stride};
  // Without lanes every row goes through Apply, which also handles lookup tables and the shared
  // path that the lanes do not use.
  if (!lanes_) return ApplyEach(rows, 0, count);
  int32_t done = 0;
#if defined(__x86_64__)
  constexpr int32_t kWide = Avx2Rows::kWidth;
  if (vector_lanes && count >= kWide) {
    // Sized for kWide lanes; the tail below asks for less and so reuses the same buffer.
    float* scratch = Scratch(lane_scratch_floats_ * kWide);
    // The default shape with its counts fixed at compile time: the loops unroll.
    const bool tuned = P_ == kTunedTokens && H_ == kTunedHeads && d_ == kTunedDAttn && V_ == kTunedOutputs;
    // Only when RunOnAvx2 returns true are the full groups counted as done; otherwise every row
    // falls to the plain loop.
    if (RunOnAvx2([&] {
          for (int32_t first = 0; first + kWide <= count; first += kWide) {
            if (tuned) {
              ApplyLanes<Avx2Rows, kTunedTokens, kTunedHeads, kTunedDAttn, kTunedOutputs>(rows, first, scratch);
            } else {
              ApplyLanes<Avx2Rows>(rows, first, scratch);
            }
          }
        })) {
      // With count = 19 and kWide = 8, groups at 0 and 8 cover 16 rows, and rows 16 to 18 go one
      // at a time below.
      done = count / kWide * kWide;
    }
  }
#endif
  float* scratch = Scratch(lane_scratch_floats_);
  // One PlainRows call per row, r advancing by one.
  for (int32_t r = done; r < count; ++r) ApplyLanes<PlainRows>(rows, r, scratch);
}

void BlockEvaluator::Apply(const int16_t* token_leaf, int16_t gate_leaf, double* scores, float* contrib) const {
  if (gate_weights_ != nullptr) {
    ApplyShared(token_leaf, gate_leaf, scores, contrib);
    return;
  }
  // Fetched per row: another evaluator on this thread may have grown it.
  float* values = Scratch(scratch_floats_);
  // Layout: values, then mixed values, then MixTokens' transposed key columns.
  float* mixed = values + static_cast<size_t>(P_) * V_;
  for (int32_t p = 0; p < P_; ++p) {
    const float* leaf = &block_.leaf_values[value_offset_[p] + static_cast<int64_t>(token_leaf[p]) * V_];
    for (int32_t k = 0; k < V_; ++k) values[p * V_ + k] = leaf[k];
  }

  float weight[kLanes];
  ReadoutWeights(token_leaf, gate_leaf, weight);
  if (contrib != nullptr)
    for (int32_t p = 0; p < P_; ++p) contrib[p] += weight[p];

  const float* final_values = values;
  if (self_attention_) {
    MixTokens(token_leaf, values, mixed, mixed + static_cast<size_t>(P_) * V_);
    final_values = mixed;
  }

  // Same double fma as ApplyShared: learning_rate times weight, times the possibly mixed value.
  for (int32_t p = 0; p < P_; ++p) {
    const double step = learning_rate_ * static_cast<double>(weight[p]);
    for (int32_t k = 0; k < V_; ++k)
      scores[k] = std::fma(step, static_cast<double>(final_values[p * V_ + k]), scores[k]);
  }
}

void ApplyBlock(const AttentiveBlock& block, const int16_t* token_leaf, int16_t gate_leaf,
                double* scores, float* contrib, const BlockLUT* lut, double learning_rate,
                double eta_attn) {
  // A temporary evaluator recomputes offsets, flags and scratch sizes on every call.
  BlockEvaluator(block, lut, learning_rate, eta_attn).Apply(token_leaf, gate_leaf, scores, contrib);
}

}  // namespace quorvel
