#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "quorvel/common/limits.h"
#include "quorvel/tree/tree.h"

namespace quorvel {

// Everything one boosting iteration adds to a model: P token trees, the gate
// tree and the frozen attention that mixes their leaf values.
//
// Per-leaf arrays are laid out by prefix sums over `token_leaves` that every
// reader recomputes: value offset vo[p+1] = vo[p] + V*L_p, key offset
// ko[p+1] = ko[p] + H*L_p*d. dq = d in "qk_leaf" mode, P in "score_tree".
struct AttentiveBlock {
  std::vector<Tree> token_trees;  // P trees in token order
  Tree gate_tree;                 // its leaves select rows of gate_table
  int32_t num_tokens = 0;         // P
  int32_t num_heads = 0;          // H, at most kMaxHeads
  int32_t num_outputs = 0;        // V
  int32_t d_attn = 0;             // d
  std::string attention_mode;     // "qk_leaf" or "score_tree"
  int32_t tier = 0;               // configured tier (0, 1 or 2)
  std::vector<float> leaf_values;   // output k of leaf l of tree p at vo[p] + l*V + k
  std::vector<int32_t> token_leaves;  // L_p per token tree
  std::vector<float> gate_table;    // G*H*dq; row (g, h) at (g*H + h)*dq
  int32_t gate_leaves = 0;          // G
  std::vector<float> keys;          // H*d*sum(L); key of (p, l, h) at ko[p] + (l*H + h)*d
  std::vector<float> sa_queries;    // like keys; empty below tier 2
  std::vector<float> sa_keys;       // like keys; empty below tier 2
  std::vector<float> readout_bias;  // H*P; head h, token p at h*P + p
  std::vector<float> sa_bias;       // H*P*P at (h*P + j)*P + k; empty below tier 2
  std::array<float, kMaxHeads> rho{};    // readout head weights, entries >= H are 0
  std::array<float, kMaxHeads> rho_a{};     // self-attention head weights, entries >= H are 0
  std::vector<int32_t> attn_masks;  // per token, bit k = may attend token k; empty = no restriction
};

}  // namespace quorvel
