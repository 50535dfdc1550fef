/*
 * Scores one row with one trained block. Each token's value vector is picked by its leaf number.
 * The per-head readout scores come from the lookup table, from the gate table in score_tree mode,
 * or from query-key dot products. A softmax turns them into attention over tokens, and rho mixes
 * the heads into one weight per token. Above tier 1, self-attention then blends every token's
 * values with those of the tokens it may attend to. The weighted sum is finally added to the row's
 * scores in double precision.
 */
#include "quorvel/boosting/block_evaluator.h"

#include <cmath>
#include <vector>

namespace quorvel {

namespace {

// These bound the stack arrays key_offset, value_offset, alpha, weight and beta below, so P and H
// must stay within them.
constexpr int32_t kMaxTokens = 16;  // configuration limit of num_tokens
constexpr int32_t kMaxHeads = 4;    // configuration limit of num_heads

float Dot(const float* a, const float* b, int32_t d) {
  float acc = 0.0f;
  for (int32_t c = 0; c < d; ++c) acc += a[c] * b[c];
  return acc;
}

// Softmax over n scores in place: subtract the first maximum, divide by
// (sum + 1e-15f); single precision throughout.
void Softmax(float* scores, int32_t n) {
  // Starting from the first score and keeping a strict > means ties keep the earlier maximum.
  // Subtracting it caps every exp at 1, so no term can overflow.
  float mx = scores[0];
  for (int32_t i = 1; i < n; ++i)
    if (scores[i] > mx) mx = scores[i];
  float z = 0.0f;
  for (int32_t i = 0; i < n; ++i) {
    scores[i] = std::exp(scores[i] - mx);
    z += scores[i];
  }
  // Example: scores {1, 3} become {e^-2, 1} ≈ {0.135, 1}, with z ≈ 1.135, and end as ≈ {0.119,
  // 0.881}.
  const float inv = 1.0f / (z + 1e-15f);
  for (int32_t i = 0; i < n; ++i) scores[i] *= inv;
}

// Token values and mixed values of the current row; grows only.
std::vector<float>& Scratch(size_t size) {
  // One buffer per thread, resized only upward, so later rows reuse the memory. A resize may
  // reallocate, so a returned reference is only good until the next larger request on the same
  // thread.
  thread_local std::vector<float> scratch;
  if (scratch.size() < size) scratch.resize(size);
  return scratch;
}

}  // namespace

void ApplyBlock(const AttentiveBlock& block, const int16_t* token_leaf, int16_t gate_leaf,
                double* scores, float* contrib, const BlockLUT* lut, double learning_rate,
                double eta_attn) {
  const int32_t P = block.num_tokens;
  const int32_t H = block.num_heads;
  const int32_t V = block.num_outputs;
  const int32_t d = block.d_attn;
  const int32_t G = block.gate_leaves;
  // The 1/sqrt(d) scaling of dot-product scores, rounded once from double.
  const float score_scale = static_cast<float>(1.0 / std::sqrt(static_cast<double>(d)));

  // The first P*V floats hold the token values and the next P*V hold the mixed values.
  std::vector<float>& scratch = Scratch(2 * static_cast<size_t>(P) * V);
  float* values = scratch.data();
  float* mixed = values + static_cast<size_t>(P) * V;

  // Prefix sums over tokens locate each token's slice of keys (H*leaves*d floats) and of
  // leaf_values (V*leaves floats). Example with H=2, d=4, V=1 and token_leaves {3, 5}: key_offset
  // is {0, 24, 64} and value_offset is {0, 3, 8}.
  int64_t key_offset[kMaxTokens + 1];
  int64_t value_offset[kMaxTokens + 1];
  key_offset[0] = value_offset[0] = 0;
  for (int32_t p = 0; p < P; ++p) {
    key_offset[p + 1] = key_offset[p] + static_cast<int64_t>(H) * block.token_leaves[p] * d;
    value_offset[p + 1] = value_offset[p] + static_cast<int64_t>(V) * block.token_leaves[p];
  }
  for (int32_t p = 0; p < P; ++p)
    for (int32_t k = 0; k < V; ++k)
      values[p * V + k] = block.leaf_values[value_offset[p] + token_leaf[p] * V + k];

  // A LUT with a readout table takes precedence over every mode. Its entries already include
  // readout_bias, since BuildBlockLUT adds it.
  const bool readout_lookup = lut != nullptr && !lut->readout_table.empty();
  // Compared only when needed: this runs once per row and block.
  const bool score_tree = !readout_lookup && block.attention_mode == "score_tree";
  // Used only to index the lookup tables. It is 0 without a LUT, when no index uses it.
  const int32_t max_leaves = lut != nullptr ? lut->max_leaves : 0;
  float alpha[kMaxHeads][kMaxTokens];
  for (int32_t h = 0; h < H; ++h) {
    for (int32_t p = 0; p < P; ++p) {
      const float bias = block.readout_bias[h * P + p];
      if (readout_lookup) {
        // Indexed as ((h*P + p)*G + gate_leaf)*Lmax + leaf, matching BlockLUT's layout.
        alpha[h][p] = lut->readout_table[static_cast<size_t>(h) * P * G * max_leaves +
                                         (static_cast<size_t>(p) * G + gate_leaf) * max_leaves +
                                         token_leaf[p]];
      } else if (score_tree) {
        // In score_tree mode the gate table stores one scalar score per gate leaf, head and token,
        // so no dot product is needed.
        alpha[h][p] = block.gate_table[(static_cast<size_t>(gate_leaf) * H + h) * P + p] + bias;
      } else if (d < 1) {
        alpha[h][p] = bias;
      } else {
        // The query depends on the gate leaf and head. The key depends on the token, its leaf and
        // the head.
        const float* query = &block.gate_table[(static_cast<size_t>(gate_leaf) * H + h) * d];
        const float* key = &block.keys[key_offset[p] + (static_cast<int64_t>(token_leaf[p]) * H + h) * d];
        alpha[h][p] = std::fmaf(Dot(query, key, d), score_scale, bias);
      }
    }
    // After this, alpha[h] holds one head's attention over the P tokens, summing to about 1.
    Softmax(alpha[h], P);
  }

  float weight[kMaxTokens];
  for (int32_t p = 0; p < P; ++p) {
    weight[p] = 0.0f;
    // weight[p] = sum over h of rho[h]*alpha[h][p]. Example: with rho {0.5, 0.5} and alpha {0.2,
    // 0.6} for token p, the weight is 0.4.
    for (int32_t h = 0; h < H; ++h) weight[p] = std::fmaf(block.rho[h], alpha[h][p], weight[p]);
    // Added rather than stored, so the caller sets contrib before the first block it wants summed.
    if (contrib != nullptr) contrib[p] += weight[p];
  }

  const float* final_values = values;
  if (block.tier > 1 && !block.sa_queries.empty()) {
    // mixed[j] = (1 - eta)*values[j] + eta * sum over h of rho_a[h] * sum over m of
    // beta[m]*values[m]. Example: with eta_attn = 0.25 each token keeps 0.75 of its own values
    // before the heads add theirs.
    const float keep = static_cast<float>(1.0 - eta_attn);
    for (int32_t i = 0; i < P * V; ++i) mixed[i] = values[i] * keep;
    const bool sa_lookup = lut != nullptr && !lut->self_attn_table.empty();
    const size_t leaf_pairs = static_cast<size_t>(max_leaves) * max_leaves;
    float beta[kMaxTokens];
    for (int32_t h = 0; h < H; ++h) {
      const float head_scale = static_cast<float>(eta_attn * static_cast<double>(block.rho_a[h]));
      for (int32_t j = 0; j < P; ++j) {
        // Bit m of token j's mask says whether j may attend to m. With no stored masks every token
        // sees every token.
        const uint32_t mask = block.attn_masks.empty() ? ~0u : static_cast<uint32_t>(block.attn_masks[j]);
        for (int32_t m = 0; m < P; ++m) {
          const float bias = block.sa_bias[(static_cast<size_t>(h) * P + j) * P + m];
          if (((mask >> m) & 1u) == 0) {
            // After the maximum is subtracted, exp of this score underflows to zero, so masked
            // tokens get no weight. If every token is masked, all scores are equal and the softmax
            // is uniform.
            beta[m] = -1e30f;
          } else if (sa_lookup) {
            // The table ignores masks, so the mask test above must come first. Entries already
            // include sa_bias.
            beta[m] = lut->self_attn_table[((static_cast<size_t>(h) * P + j) * P + m) * leaf_pairs +
                                           static_cast<size_t>(token_leaf[j]) * max_leaves + token_leaf[m]];
          } else if (d < 1) {
            beta[m] = bias;
          } else {
            const float* query =
                &block.sa_queries[key_offset[j] + (static_cast<int64_t>(token_leaf[j]) * H + h) * d];
            const float* key = &block.sa_keys[key_offset[m] + (static_cast<int64_t>(token_leaf[m]) * H + h) * d];
            beta[m] = std::fmaf(Dot(query, key, d), score_scale, bias);
          }
        }
        // One softmax per query token j, over the P tokens it attends to.
        Softmax(beta, P);
        for (int32_t m = 0; m < P; ++m) {
          const float coefficient = beta[m] * head_scale;
          for (int32_t k = 0; k < V; ++k)
            mixed[j * V + k] = std::fmaf(coefficient, values[m * V + k], mixed[j * V + k]);
        }
      }
    }
    final_values = mixed;
  }

  for (int32_t p = 0; p < P; ++p) {
    // Example: with learning_rate 0.1 and weight[p] 0.4, each of token p's final values is added
    // to the row's score with factor 0.04.
    const double step = learning_rate * static_cast<double>(weight[p]);
    for (int32_t k = 0; k < V; ++k)
      scores[k] = std::fma(step, static_cast<double>(final_values[p * V + k]), scores[k]);
  }
}

}  // namespace quorvel
