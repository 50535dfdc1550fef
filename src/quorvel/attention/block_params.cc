#include "quorvel/attention/block_params.h"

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
}

void BlockParams::UpdateRho() { SoftmaxInto(rho_logits, rho); }

void BlockParams::UpdateRhoA() { SoftmaxInto(rho_a_logits, rho_a); }

}  // namespace quorvel
