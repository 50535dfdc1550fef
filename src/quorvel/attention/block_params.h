#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "quorvel/config/attention_modes.h"
#include "quorvel/tree/tree.h"

namespace quorvel {

// Every trainable number of the block being fitted. P tokens, H heads,
// V outputs per leaf, d = d_attn, G gate leaves, L_p leaves of token tree p.
// A plain value: the line search keeps whole copies.
struct BlockParams {
  int32_t num_tokens = 0;   // P
  int32_t num_heads = 0;    // H
  int32_t num_outputs = 0;  // V
  int32_t d_attn = 0;       // d
  AttentionMode attention_mode = AttentionMode::kQkLeaf;
  int32_t gate_leaves = 0;     // G
  int32_t query_dim = 0;       // dq: d in qk_leaf mode, else P
  std::vector<int32_t> token_leaves;  // L_p per token
  std::vector<int64_t> key_offsets;   // P+1 prefix sums of H*L_p*d
  std::vector<float> leaf_values;     // [value_offsets[p] + l*V + k]
  std::vector<int64_t> value_offsets;  // P+1 prefix sums of V*L_p
  std::vector<float> gate_table;  // row (g, h) at (g*H + h)*dq: query or direct scores
  std::vector<float> keys;        // k[p][l][h] at key_offsets[p] + (l*H + h)*d
  std::vector<float> sa_queries;  // Qs[p][l][h], layout of keys; tier >= 2 only
  std::vector<float> sa_keys;     // Ks[p][l][h], layout of keys; tier >= 2 only
  std::vector<std::vector<float>> readout_bias;  // b[h][p]
  std::vector<std::vector<std::vector<float>>> sa_bias;  // Bs[h][j][m]; tier >= 2 only
  std::vector<float> rho;           // readout head weights = softmax(rho_logits)
  std::vector<float> rho_a;         // self-attention head weights = softmax(rho_a_logits)
  std::vector<float> rho_logits;    // H
  std::vector<float> rho_a_logits;  // H
  // The range of each leaf value, laid out as leaf_values, that monotone
  // constraints allow; empty when nothing bounds the values. Not trained.
  std::vector<float> value_lower;
  std::vector<float> value_upper;

  // Sizes every array for this iteration's trees and zeroes it; the
  // self-attention arrays are sized only at tier >= 2.
  void Init(int32_t P, int32_t H, int32_t V, int32_t d, AttentionMode attention_mode, int32_t G,
            const std::vector<int32_t>& token_leaves, int32_t tier);
  void UpdateRho();
  void UpdateRhoA();

  // Takes each token tree's leaf ranges (Tree::leaf_lower, leaf_upper) for
  // its values, one output per leaf; leaves no bounds when no tree has any.
  void SetValueBounds(const std::vector<Tree>& token_trees);

  // `value` moved into the range of leaf value `e`.
  float Bounded(int64_t e, float value) const {
    if (value_lower.empty()) return value;
    return value < value_lower[e] ? value_lower[e] : value > value_upper[e] ? value_upper[e] : value;
  }

  // Every leaf value moved into its range.
  void BoundValues();
};

}  // namespace quorvel
