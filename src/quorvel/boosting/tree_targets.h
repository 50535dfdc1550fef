#pragma once

#include <cstdint>
#include <vector>

namespace quorvel {

// Gradients and Hessians that the token and gate trees are grown on.
// grad/hess hold num_rows * num_outputs doubles, row-major (i * V + k).

// How a token tree sees the objective's derivatives: each row's gradient is
// scaled by the token weight u_i = (1 - beta_mix) * w[i*P + token] + beta_mix / P
// taken from the previous block's readout weights w, or by 1/P when
// `readout_weight` is empty (no attention weights in use).
struct TokenWeighting {
  int32_t num_tokens = 1;                    // P
  int32_t token = 0;                         // which token's tree
  double beta_uniform_mix = 0.0;             // share of the uniform 1/P in u_i
  double h_min = 0.0;                        // Hessian floor added to every row
  const std::vector<float>* readout_weight = nullptr;  // N*P previous readout weights, or empty
};

// Single output: token_grad[i] = u_i * g_i; token_hess[i] = u_i^2 * h_i + h_min
// with attention weights, else (h_i + h_min) / P and g_i / P.
void MakeTokenTargets(const TokenWeighting& weighting, const std::vector<double>& grad,
                      const std::vector<double>& hess, int32_t num_rows,
                      std::vector<double>& token_grad, std::vector<double>& token_hess);

// Several outputs: token_grad[i*V + k] = u_i * g[i*V + k] and
// token_hess[i*V + k] = e_i * h[i*V + k] + h_min, e_i = u_i^2 with attention
// weights, else 1/P (h_min outside the scaling, unlike the single output).
void MakeTokenTargetsMO(const TokenWeighting& weighting, const std::vector<double>& grad,
                        const std::vector<double>& hess, int32_t num_rows, int32_t num_outputs,
                        std::vector<double>& token_grad, std::vector<double>& token_hess);

// The gate tree's gradient of each row: the spread (population standard
// deviation over tokens) of the tokens' first-order gains
// s_p = sum_k g[i*V + k] * n_p[leaf][k], where n_p[l][k] = -S_g / (S_h + lambda_v)
// is the Newton value of leaf l of token tree p from the rows in that leaf.
// leaf_index holds num_tokens * num_rows leaves, tree-major; an out-of-range
// leaf adds nothing to the sums and counts as gain 0.
// `vanishes`, when given, is set when every gradient is +0.0 by
// construction: one token, whose every gain is finite. The gradients go to
// `gate_grad` (num_rows entries), whose storage is kept from call to call.
void GateGradients(const std::vector<int16_t>& leaf_index, const std::vector<int32_t>& token_leaves,
                   const std::vector<double>& grad, const std::vector<double>& hess, int32_t num_rows,
                   int32_t num_outputs, double lambda_v, std::vector<double>* gate_grad,
                   bool* vanishes = nullptr);

}  // namespace quorvel
