#pragma once

#include <cstdint>

namespace quorvel {

// How the score scale 1/sqrt(d) is rounded to single precision. Training's
// tables compute it in double and round once; prediction's tables compute it
// in single precision. For some d the two differ in the last bit, and each
// side's saved results depend on its own.
enum class ScaleRounding : uint8_t { kFromDouble, kSingle };

float ScoreScale(int32_t d, ScaleRounding rounding);

// A block's attention numbers, wherever they are kept: P tokens, H heads,
// G gate leaves, d = d_attn, L_p leaves of token p. Vectors of leaf l of
// token p at head h start at key_offsets[p] + (l*H + h)*d; gate row (g, h)
// starts at (g*H + h)*dq with dq = P for score trees, else d.
struct ScoreSource {
  int32_t num_tokens = 0;   // P
  int32_t num_heads = 0;    // H
  int32_t gate_leaves = 0;  // G
  int32_t d_attn = 0;       // d
  bool score_tree = false;  // gate rows hold the scores themselves
  const int32_t* token_leaves = nullptr;  // L_p
  const int64_t* key_offsets = nullptr;   // P+1 prefix sums of H*L_p*d
  const float* gate_table = nullptr;
  const float* keys = nullptr;
  const float* sa_queries = nullptr;
  const float* sa_keys = nullptr;
  const float* const* readout_bias = nullptr;  // row h: the P biases of head h
  const float* const* sa_bias = nullptr;       // row h*P + j: the P biases of query token j at head h
};

// Readout score of every (h, p, g, l < L_p) at table[((h*P + p)*G + g)*max_leaves + l]:
// the gate score plus bias for score trees, the bias alone when d < 1, else
// fma(Dot(query, key), scale, bias). Other entries are left alone.
void FillReadoutScores(const ScoreSource& source, float scale, int32_t max_leaves, float* table);

// Where the self-attention score of (head h, query token j, key token m,
// query leaf a, key leaf b) goes: the sum of each index times its stride.
struct SelfAttnLayout {
  int64_t head, query_token, key_token, query_leaf, key_leaf;
};

// fma(Dot(query, key), scale, bias) of every (h, j, m, a < L_j, b < L_m) at
// its place in `layout`. Other entries are left alone.
void FillSelfAttnScores(const ScoreSource& source, float scale, const SelfAttnLayout& layout, float* table);

}  // namespace quorvel
