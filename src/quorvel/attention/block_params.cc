#include "quorvel/attention/block_params.h"

#include <limits>

#include "quorvel/simd/softmax.h"

namespace quorvel {

namespace {

void SoftmaxInto(const std::vector<float>& logits, std::vector<float>& out) {
  if (!logits.empty()) Softmax(logits.data(), static_cast<int32_t>(logits.size()), out.data());
}

}  // namespace

void BlockParams::Init(int32_t P, int32_t H, int32_t V, int32_t d, AttentionMode mode, int32_t G,
                       const std::vector<int32_t>& leaves, int32_t tier) {
  num_tokens = P;
  num_heads = H;
  num_outputs = V;
  d_attn = d;
  attention_mode = mode;
  gate_leaves = G;
  token_leaves = leaves;
  query_dim = attention_mode == AttentionMode::kQkLeaf ? d : P;

  key_offsets.assign(P + 1, 0);
  value_offsets.assign(P + 1, 0);
  for (int32_t p = 0; p < P; ++p) {
    key_offsets[p + 1] = key_offsets[p] + static_cast<int64_t>(H) * token_leaves[p] * d;
    value_offsets[p + 1] = value_offsets[p] + static_cast<int64_t>(V) * token_leaves[p];
  }

  leaf_values.assign(value_offsets[P], 0.0f);
  gate_table.assign(static_cast<size_t>(H) * G * query_dim, 0.0f);
  keys.assign(key_offsets[P], 0.0f);
  if (tier >= 2) {
    sa_queries.assign(key_offsets[P], 0.0f);
    sa_keys.assign(key_offsets[P], 0.0f);
    sa_bias.assign(H, std::vector<std::vector<float>>(P, std::vector<float>(P, 0.0f)));
  }
  readout_bias.assign(H, std::vector<float>(P, 0.0f));

  const float uniform = H > 0 ? 1.0f / static_cast<float>(H) : 0.0f;
  rho.assign(H, uniform);
  rho_a.assign(H, uniform);
  rho_logits.assign(H, 0.0f);
  rho_a_logits.assign(H, 0.0f);
  value_lower.clear();
  value_upper.clear();
}

void BlockParams::SetValueBounds(const std::vector<Tree>& token_trees) {
  value_lower.clear();
  value_upper.clear();
  bool any = false;
  for (const Tree& tree : token_trees) any = any || !tree.leaf_lower.empty();
  if (!any) return;
  value_lower.assign(leaf_values.size(), -std::numeric_limits<float>::infinity());
  value_upper.assign(leaf_values.size(), std::numeric_limits<float>::infinity());
  for (size_t p = 0; p < token_trees.size(); ++p) {
    const Tree& tree = token_trees[p];
    for (size_t l = 0; l < tree.leaf_lower.size(); ++l) {
      for (int32_t k = 0; k < num_outputs; ++k) {
        const int64_t e = value_offsets[p] + static_cast<int64_t>(l) * num_outputs + k;
        value_lower[e] = tree.leaf_lower[l];
        value_upper[e] = tree.leaf_upper[l];
      }
    }
  }
}

void BlockParams::BoundValues() {
  if (value_lower.empty()) return;
  for (size_t e = 0; e < leaf_values.size(); ++e) leaf_values[e] = Bounded(static_cast<int64_t>(e), leaf_values[e]);
}

void BlockParams::UpdateRho() { SoftmaxInto(rho_logits, rho); }

void BlockParams::UpdateRhoA() { SoftmaxInto(rho_a_logits, rho_a); }

}  // namespace quorvel
