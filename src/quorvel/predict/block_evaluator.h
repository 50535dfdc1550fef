#pragma once

#include <cstdint>
#include <vector>

#include "quorvel/common/limits.h"
#include "quorvel/model/attentive_block.h"
#include "quorvel/predict/block_lut.h"

namespace quorvel {

// One trained block made ready for scoring many rows: offsets, scales and
// mode tests are derived once instead of per row. Refers to the block and
// table, which must outlive it. Apply uses a per-thread scratch buffer, so
// rows may be evaluated on several threads at once. Requires P <= kMaxTokens
// and H <= kMaxHeads.
class BlockEvaluator {
 public:
  // `lut` may be null (scores by dot products).
  BlockEvaluator(const AttentiveBlock& block, const BlockLUT* lut, double learning_rate,
                 double eta_attn);

  // Adds the block's contribution to one row's V scores:
  //   scores[k] += learning_rate * sum_p w[p] * mixed[p][k]
  // where w are the readout weights over tokens and mixed the token values
  // after self-attention. `token_leaf` holds P leaf numbers, `contrib` (P
  // floats, may be null) accumulates w.
  void Apply(const int16_t* token_leaf, int16_t gate_leaf, double* scores, float* contrib) const;

  // Apply for `count` rows, stored token by token: row r's leaf of token p
  // at token_leaf[p * leaf_stride + r], its gate leaf at gate_leaf[r], its
  // score k at scores[k * score_stride + r] and, when `contrib` is non-null,
  // its weight of token p at contrib[p * contrib_stride + r]. Rows run side
  // by side in vector lanes where the machine has them, unless
  // `vector_lanes` is false; every row gets the bits of Apply.
  void ApplyRows(int32_t count, const int16_t* token_leaf, int32_t leaf_stride, const int16_t* gate_leaf,
                 double* scores, int32_t score_stride, float* contrib, int32_t contrib_stride,
                 bool vector_lanes = true) const;

 private:
  struct RowBatch {
    const int16_t* token_leaf;
    int32_t leaf_stride;
    const int16_t* gate_leaf;
    double* scores;
    int32_t score_stride;
    float* contrib;
    int32_t contrib_stride;
  };

  // Rows [first, first + L::kWidth) of `rows` in lanes of type L; `scratch`
  // holds lane_scratch_floats_ floats per lane. kP, kH, kD, kV > 0 fix P, H,
  // d and V at compile time (they must be the block's); 0 reads them.
  template <class L, int32_t kP = 0, int32_t kH = 0, int32_t kD = 0, int32_t kV = 0>
  void ApplyLanes(const RowBatch& rows, int32_t first, float* scratch) const;

  // Rows [begin, end) one at a time through Apply, for blocks ApplyLanes
  // does not take.
  void ApplyEach(const RowBatch& rows, int32_t begin, int32_t end) const;

  // Apply when the readout weights come from the gate leaf alone and there
  // is no self-attention: no scratch, leaf values read in place.
  void ApplyShared(const int16_t* token_leaf, int16_t gate_leaf, double* scores, float* contrib) const;

  void ReadoutWeights(const int16_t* token_leaf, int16_t gate_leaf, float* weight) const;
  // `key_columns` is scratch for d*16 floats.
  void MixTokens(const int16_t* token_leaf, const float* values, float* mixed, float* key_columns) const;

  const AttentiveBlock& block_;
  const BlockLUT* lut_;             // may be null
  int32_t P_, H_, V_, d_, G_;       // tokens, heads, outputs, attention width, gate leaves
  double learning_rate_;
  bool readout_lookup_;             // readout scores from lut_->readout_table
  bool score_tree_;                 // attention_mode is "score_tree"
  bool self_attention_;             // tier 2 block with self-attention arrays
  bool sa_lookup_;                  // self-attention scores from lut_->self_attn_table
  const float* gate_weights_;       // lut_->gate_weights when ApplyShared applies, else null
  float score_scale_;               // (float)(1/sqrt((double)d))
  float keep_;                      // (float)(1 - eta_attn), the unmixed share
  float head_scale_[kMaxHeads];     // (float)(eta_attn * rho_a[h])
  int64_t key_offset_[kMaxTokens + 1];    // ko
  int64_t value_offset_[kMaxTokens + 1];  // vo
  size_t scratch_floats_;           // P*V token values, P*V mixed values, d*16 key columns
  bool lanes_;                      // ApplyLanes takes this block
  size_t lane_scratch_floats_;      // per lane: values, self-attention scores, mixed values, keys and a query
};

// One block on one row; see BlockEvaluator::Apply. Uses a per-thread
// scratch buffer, so rows may be evaluated on several threads at once.
void ApplyBlock(const AttentiveBlock& block, const int16_t* token_leaf, int16_t gate_leaf,
                double* scores, float* contrib, const BlockLUT* lut, double learning_rate,
                double eta_attn);

}  // namespace quorvel
