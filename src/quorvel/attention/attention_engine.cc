#include "quorvel/attention/attention_engine.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "quorvel/attention/chunked_partials.h"
#include "quorvel/attention/softmax.h"
#include "quorvel/config/config.h"
#include "quorvel/config/random.h"
#include "quorvel/data/token_plan.h"

namespace quorvel {

namespace {

// Score scale 1/sqrt(d): computed in double, rounded once to single.
float ScoreScale(int32_t d) { return static_cast<float>(1.0 / std::sqrt(static_cast<double>(d))); }

float Dot(const float* a, const float* b, int32_t d) {
  float sum = 0.0f;
  for (int32_t m = 0; m < d; ++m) sum += a[m] * b[m];
  return sum;
}

// Mask word applied to each query token's keys: all bits set unless masks are used.
std::vector<uint32_t> MaskWords(const TokenPlan& plan, int32_t P, bool use_masks) {
  std::vector<uint32_t> masks(P, ~0u);
  if (use_masks) std::copy(plan.attn_masks.begin(), plan.attn_masks.begin() + P, masks.begin());
  return masks;
}

bool SameBits(const void* a, const void* b, size_t bytes) { return bytes == 0 || std::memcmp(a, b, bytes) == 0; }

template <class T>
bool SameBits(const std::vector<T>& a, const std::vector<T>& b) {
  return a.size() == b.size() && SameBits(a.data(), b.data(), a.size() * sizeof(T));
}

// True when work.beta already holds the softmax of exactly these inputs.
bool BetaIsCurrent(const BetaSource& source, const SelfAttnLUT& lut, const BlockWork& work,
                   const std::vector<uint32_t>& masks, int32_t P, int32_t H) {
  return source.valid && source.num_tokens == P && source.num_heads == H && source.max_leaves == lut.max_leaves &&
         SameBits(source.masks, masks) && SameBits(source.table, lut.table) && SameBits(source.leaf_index, work.leaf_index);
}

// Uniform in [-0.01, 0.01): the small random start of a query or key entry.
float SmallUniform(Xorshift128Plus& rng) { return static_cast<float>((rng.NextDouble() - 0.5) * 0.02); }

}  // namespace

AttentionEngine::AttentionEngine(const Config& config_, int32_t num_samples_, const TokenPlan& token_plan_)
    : config(config_), num_samples(num_samples_), token_plan(token_plan_) {}

void AttentionEngine::InitParams(BlockParams& params, const std::vector<double>& g, const std::vector<double>& h,
                                 const BlockWork& work) const {
  const int32_t N = num_samples;
  const int32_t V = params.num_outputs;
  std::vector<double> sum_grad;
  std::vector<double> sum_hess;
  std::vector<int64_t> leaf_count;
  for (int32_t p = 0; p < params.num_tokens; ++p) {
    const int32_t num_leaves = params.token_leaves[p];
    sum_grad.assign(static_cast<size_t>(num_leaves) * V, 0.0);
    sum_hess.assign(static_cast<size_t>(num_leaves) * V, 0.0);
    leaf_count.assign(num_leaves, 0);
    const int16_t* leaves = work.leaf_index.data() + static_cast<int64_t>(p) * N;
    for (int32_t i = 0; i < N; ++i) {
      const int32_t l = leaves[i];
      if (l < 0 || l >= num_leaves) continue;
      ++leaf_count[l];
      for (int32_t k = 0; k < V; ++k) {
        sum_grad[l * V + k] += g[static_cast<size_t>(i) * V + k];
        sum_hess[l * V + k] += h[static_cast<size_t>(i) * V + k];
      }
    }
    for (int32_t l = 0; l < num_leaves; ++l) {
      if (leaf_count[l] == 0) continue;
      for (int32_t k = 0; k < V; ++k) {
        const double den = config.lambda_v + sum_hess[l * V + k];
        // A non-positive curvature gives no Newton step: keep the value.
        if (!(den > 0.0)) continue;
        params.leaf_values[params.value_offsets[p] + l * V + k] = static_cast<float>(-sum_grad[l * V + k] / den);
      }
    }
  }

  const bool qk_leaf = params.attention_mode == "qk_leaf";
  const bool self_attention = !params.sa_queries.empty();
  if (!qk_leaf && !self_attention) return;
  const uint64_t s0 = SplitMix64(config.seed + 0x9E3779B97F4A7C17ULL);
  const uint64_t s1 = SplitMix64(s0 + 0x9E3779B97F4A7C16ULL);
  Xorshift128Plus rng(s0, s1);
  if (qk_leaf) {
    const int32_t H = params.num_heads;
    const int32_t d = params.d_attn;
    for (int32_t gh = 0; gh < params.gate_leaves * H; ++gh) {
      for (int32_t m = 0; m < d; ++m) params.gate_table[static_cast<size_t>(gh) * params.query_dim + m] = SmallUniform(rng);
    }
    for (float& key : params.keys) key = SmallUniform(rng);
  }
  // From zero, self-attention queries and keys would stay zero for good (the
  // step of each is proportional to the other).
  for (float& query : params.sa_queries) query = SmallUniform(rng);
  for (float& key : params.sa_keys) key = SmallUniform(rng);
}

void AttentionEngine::BuildReadoutLUT(const BlockParams& params, ReadoutLUT& lut) const {
  const int32_t H = params.num_heads;
  const int32_t P = params.num_tokens;
  const int32_t G = params.gate_leaves;
  const int32_t d = params.d_attn;
  lut.num_heads = H;
  lut.num_tokens = P;
  lut.gate_leaves = G;
  lut.token_leaves = params.token_leaves;
  lut.max_leaves = 0;
  for (int32_t leaves : params.token_leaves) lut.max_leaves = std::max(lut.max_leaves, leaves);
  const int32_t max_leaves = lut.max_leaves;
  lut.table.assign(static_cast<size_t>(H) * P * G * max_leaves, 0.0f);
  const bool score_tree = params.attention_mode == "score_tree";
  const float scale = d >= 1 ? ScoreScale(d) : 0.0f;
  for (int32_t h = 0; h < H; ++h) {
    for (int32_t p = 0; p < P; ++p) {
      const int32_t num_leaves = params.token_leaves[p];
      if (num_leaves <= 0) continue;
      const float bias = params.readout_bias[h][p];
      for (int32_t g = 0; g < G; ++g) {
        float* row = lut.table.data() + ((static_cast<size_t>(h) * P + p) * G + g) * max_leaves;
        const float* gate_row = params.gate_table.data() + (static_cast<size_t>(g) * H + h) * params.query_dim;
        for (int32_t l = 0; l < num_leaves; ++l) {
          if (score_tree) {
            row[l] = gate_row[p] + bias;
          } else if (d < 1) {
            row[l] = bias;
          } else {
            const float* key = params.keys.data() + params.key_offsets[p] + (static_cast<int64_t>(l) * H + h) * d;
            row[l] = std::fma(Dot(gate_row, key, d), scale, bias);
          }
        }
      }
    }
  }
}

void AttentionEngine::BuildSelfAttnLUT(const BlockParams& params, SelfAttnLUT& lut) const {
  const int32_t H = params.num_heads;
  const int32_t P = params.num_tokens;
  const int32_t d = params.d_attn;
  lut.num_heads = H;
  lut.num_tokens = P;
  lut.token_leaves = params.token_leaves;
  lut.max_leaves = 0;
  for (int32_t leaves : params.token_leaves) lut.max_leaves = std::max(lut.max_leaves, leaves);
  const int32_t max_leaves = lut.max_leaves;
  lut.table.assign(static_cast<size_t>(H) * P * P * max_leaves * max_leaves, 0.0f);
  const float scale = ScoreScale(d);
  for (int32_t h = 0; h < H; ++h) {
    for (int32_t j = 0; j < P; ++j) {
      for (int32_t m = 0; m < P; ++m) {
        if (params.token_leaves[j] <= 0 || params.token_leaves[m] <= 0) continue;
        const float bias = params.sa_bias[h][j][m];
        const size_t row = (static_cast<size_t>(h) * P + j) * P + m;
        for (int32_t a = 0; a < params.token_leaves[j]; ++a) {
          const float* query = params.sa_queries.data() + params.key_offsets[j] + (static_cast<int64_t>(a) * H + h) * d;
          float* out = lut.table.data() + (row * max_leaves + a) * max_leaves;
          for (int32_t b = 0; b < params.token_leaves[m]; ++b) {
            const float* key = params.sa_keys.data() + params.key_offsets[m] + (static_cast<int64_t>(b) * H + h) * d;
            out[b] = std::fma(Dot(query, key, d), scale, bias);
          }
        }
      }
    }
  }
}

void AttentionEngine::Forward(const BlockParams& params, const ReadoutLUT& readout_lut,
                              const SelfAttnLUT& self_attn_lut, const std::vector<double>& g,
                              const std::vector<double>& h, BlockWork& work, bool attention_frozen,
                              const ForwardOpts& opts) const {
  const int32_t N = num_samples;
  const int32_t P = params.num_tokens;
  const int32_t H = params.num_heads;
  const int32_t V = params.num_outputs;
  const int32_t HP = H * P;
  const double eta = config.eta_attn;
  const double lambda_ent = config.lambda_ent;
  const float eps_damping = static_cast<float>(config.eps_damping);
  const bool self_attention = work.tier >= 2 && !attention_frozen;
  const bool use_masks = config.attn_mask != "full" && token_plan.attn_masks.size() == static_cast<size_t>(P);
  const float frozen_alpha = 1.0f / static_cast<float>(P);
  const float frozen_log_alpha = -std::log(static_cast<float>(P));

  // Gradient, per head, of lambda_div * sum over head pairs of cos^2 of their
  // mean self-attention matrices, taken with respect to head h's matrix.
  const bool diversity = self_attention && opts.self_attn_grads && H > 1 && config.lambda_div > 0.0 &&
                         work.head_stats_valid;
  std::vector<double> diversity_grad;
  if (diversity) {
    const int32_t PP = P * P;
    diversity_grad.assign(static_cast<size_t>(H) * PP, 0.0);
    std::vector<double> norm(H, 0.0);
    for (int32_t a = 0; a < H; ++a) {
      double sq = 0.0;
      for (int32_t x = 0; x < PP; ++x) sq += work.head_stats[a * PP + x] * work.head_stats[a * PP + x];
      norm[a] = std::sqrt(sq);
    }
    for (int32_t a = 0; a < H; ++a) {
      if (norm[a] < 1e-12) continue;
      const double* stats_a = work.head_stats.data() + a * PP;
      for (int32_t b = 0; b < H; ++b) {
        if (b == a || norm[b] < 1e-12) continue;
        const double* stats_b = work.head_stats.data() + b * PP;
        double dot = 0.0;
        for (int32_t x = 0; x < PP; ++x) dot += stats_a[x] * stats_b[x];
        const double cos = dot / (norm[b] * norm[a]);
        for (int32_t x = 0; x < PP; ++x) {
          diversity_grad[a * PP + x] += (stats_b[x] / (norm[a] * norm[b]) - cos * stats_a[x] / (norm[a] * norm[a])) *
                                        cos * (2.0 * config.lambda_div);
        }
      }
    }
  }
  const double inv_samples = 1.0 / static_cast<double>(std::max(1, N));

  // Mixing needs beta; the softmax behind it is redone only when its inputs changed.
  const bool mix_tokens = self_attention && opts.self_attn;
  const std::vector<uint32_t> masks = MaskWords(token_plan, P, use_masks);
  const bool recompute_beta =
      mix_tokens && !BetaIsCurrent(work.beta_source, self_attn_lut, work, masks, P, H);
  if (recompute_beta) work.beta_source.valid = false;

  const int64_t table_leaves = self_attn_lut.max_leaves;
  const int64_t table_block = table_leaves * table_leaves;  // one (h, j, m) block of the self-attention table
  std::vector<int64_t> key_offset(P);
  std::vector<int32_t> leaf(P + 1);
  std::vector<float> scores(P);
  std::vector<float> sa_scores(static_cast<size_t>(H) * P * P);  // one sample's self-attention scores
  std::vector<float> values(static_cast<size_t>(P) * V);
  std::vector<double> z(V);
  std::vector<double> token_sums(P);  // one running double sum per token
  std::vector<float> values_by_output(static_cast<size_t>(V) * P);  // values transposed, [k*P + m]
  std::vector<double> key_scale(P);  // eta * w[j] * rho_a[h] * beta[h][j][m] per key token m
  std::vector<double> row_means(static_cast<size_t>(HP) * V);  // sum over m of beta[row][m] * values[m][k]
  std::vector<float> key_grad(P);
  std::vector<float> key_hess(P);

  for (int32_t i = 0; i < N; ++i) {
    for (int32_t t = 0; t <= P; ++t) leaf[t] = work.leaf_index[static_cast<int64_t>(t) * N + i];
    const int32_t gate_leaf = leaf[P];
    float* alpha = work.alpha.data() + static_cast<int64_t>(i) * HP;
    float* log_alpha = work.log_alpha.data() + static_cast<int64_t>(i) * HP;
    if (attention_frozen) {
      std::fill(alpha, alpha + HP, frozen_alpha);
      std::fill(log_alpha, log_alpha + HP, frozen_log_alpha);
    } else if (opts.readout) {
      for (int32_t hd = 0; hd < H; ++hd) {
        for (int32_t p = 0; p < P; ++p) scores[p] = readout_lut.Score(hd, p, gate_leaf, leaf[p]);
        Softmax(scores.data(), P, alpha + hd * P, log_alpha + hd * P);
      }
    }

    float* w = work.readout_weight.data() + static_cast<int64_t>(i) * P;
    for (int32_t p = 0; p < P; ++p) {
      float sum = 0.0f;
      for (int32_t hd = 0; hd < H; ++hd) sum += params.rho[hd] * alpha[hd * P + p];
      w[p] = sum;
    }

    // Plain loops: V is small, and a library copy per token costs more than the copy.
    for (int32_t p = 0; p < P; ++p) {
      const float* leaf_value = params.leaf_values.data() + params.value_offsets[p] + static_cast<int64_t>(leaf[p]) * V;
      for (int32_t k = 0; k < V; ++k) values[p * V + k] = leaf_value[k];
    }

    float* mixed = work.mixed_values.data() + static_cast<int64_t>(i) * P * V;
    float* beta = self_attention ? work.beta.data() + static_cast<int64_t>(i) * HP * P : nullptr;
    if (!self_attention) {
      for (int32_t e = 0; e < P * V; ++e) mixed[e] = values[e];
    } else if (mix_tokens) {
      if (recompute_beta) {
        // All table reads first, so the cache misses overlap instead of each
        // waiting behind a softmax. Entry (h, j, m, l_j, l_m) =
        // row_start(h, j) + l_j*Lmax + key_offset[m].
        for (int32_t m = 0; m < P; ++m) key_offset[m] = m * table_block + leaf[m];
        for (int32_t hd = 0; hd < H; ++hd) {
          for (int32_t j = 0; j < P; ++j) {
            const uint32_t mask = masks[j];
            const float* row = self_attn_lut.table.data() + (static_cast<int64_t>(hd * P + j) * P) * table_block +
                               static_cast<int64_t>(leaf[j]) * table_leaves;
            float* row_scores = sa_scores.data() + (hd * P + j) * P;
            for (int32_t m = 0; m < P; ++m) row_scores[m] = ((mask >> m) & 1u) ? row[key_offset[m]] : -1e30f;
          }
        }
        for (int32_t row = 0; row < HP; ++row) Softmax(sa_scores.data() + row * P, P, beta + row * P, nullptr);
      }
      // mv[j][k] sums over heads (outer) and key tokens (inner); the query
      // tokens are innermost here so their independent sums overlap.
      for (int32_t k = 0; k < V; ++k) {
        std::fill(token_sums.begin(), token_sums.end(), 0.0);
        for (int32_t hd = 0; hd < H; ++hd) {
          for (int32_t m = 0; m < P; ++m) {
            for (int32_t j = 0; j < P; ++j) {
              token_sums[j] += static_cast<double>(params.rho_a[hd] * beta[(hd * P + j) * P + m] * values[m * V + k]);
            }
          }
        }
        for (int32_t j = 0; j < P; ++j) {
          mixed[j * V + k] =
              static_cast<float>(eta * token_sums[j] + static_cast<double>(values[j * V + k]) * (1.0 - eta));
        }
      }
    }

    double* f = work.output.data() + static_cast<int64_t>(i) * V;
    for (int32_t k = 0; k < V; ++k) {
      double sum = 0.0;
      for (int32_t p = 0; p < P; ++p) sum += static_cast<double>(w[p] * mixed[p * V + k]);
      f[k] = sum;
    }

    if (opts.value_weights) {
      float* c = work.value_weight.data() + static_cast<int64_t>(i) * P;
      if (!self_attention) {
        for (int32_t p = 0; p < P; ++p) c[p] = w[p];
      } else {
        // Each c[p] sums over query tokens (outer) and heads (inner); p is
        // innermost so the P sums run side by side over contiguous beta.
        std::fill(token_sums.begin(), token_sums.end(), 0.0);
        for (int32_t j = 0; j < P; ++j) {
          for (int32_t hd = 0; hd < H; ++hd) {
            const float* beta_hj = beta + (hd * P + j) * P;
            for (int32_t p = 0; p < P; ++p) {
              token_sums[p] += static_cast<double>(beta_hj[p]) * eta * static_cast<double>(params.rho_a[hd]) *
                               static_cast<double>(w[j]);
            }
          }
        }
        for (int32_t p = 0; p < P; ++p) c[p] = static_cast<float>((1.0 - eta) * static_cast<double>(w[p]) + token_sums[p]);
      }
    }

    const double* g_i = g.data() + static_cast<int64_t>(i) * V;
    const double* h_i = h.data() + static_cast<int64_t>(i) * V;
    double* gt = work.grad_target.data() + static_cast<int64_t>(i) * V;
    for (int32_t k = 0; k < V; ++k) gt[k] = g_i[k] + h_i[k] * f[k];

    if (!attention_frozen && opts.readout_grads) {
      float* grad_out = work.readout_grad.data() + static_cast<int64_t>(i) * HP;
      float* hess_out = work.readout_hess.data() + static_cast<int64_t>(i) * HP;
      for (int32_t hd = 0; hd < H; ++hd) {
        const float* alpha_h = alpha + hd * P;
        const float* log_alpha_h = log_alpha + hd * P;
        for (int32_t k = 0; k < V; ++k) {
          double sum = 0.0;
          for (int32_t p = 0; p < P; ++p) sum += static_cast<double>(alpha_h[p] * mixed[p * V + k]);
          z[k] = sum;
        }
        double entropy = 0.0;
        if (lambda_ent > 0.0) {
          for (int32_t p = 0; p < P; ++p) {
            entropy += (static_cast<double>(log_alpha_h[p]) + 1.0) * static_cast<double>(alpha_h[p]);
          }
        }
        for (int32_t p = 0; p < P; ++p) {
          const double a = static_cast<double>(params.rho[hd] * alpha_h[p]);
          float gs = 0.0f;
          float hs = 0.0f;
          for (int32_t k = 0; k < V; ++k) {
            const double r = (static_cast<double>(mixed[p * V + k]) - z[k]) * a;
            gs += static_cast<float>(gt[k] * r);
            hs += static_cast<float>(r * r * h_i[k]);
          }
          if (lambda_ent > 0.0) {
            gs += static_cast<float>(lambda_ent * static_cast<double>(alpha_h[p]) *
                                     (static_cast<double>(log_alpha_h[p]) + 1.0 - entropy));
          }
          grad_out[hd * P + p] = gs;
          hess_out[hd * P + p] = hs + eps_damping;
        }
      }
    }

    if (self_attention && opts.self_attn_grads && H >= 1) {
      float* grad_out = work.sa_grad.data() + static_cast<int64_t>(i) * HP * P;
      float* hess_out = work.sa_hess.data() + static_cast<int64_t>(i) * HP * P;
      for (int32_t m = 0; m < P; ++m) {
        for (int32_t k = 0; k < V; ++k) values_by_output[k * P + m] = values[m * V + k];
      }
      // Each row's beta-weighted mean of the values sums over m in order;
      // the rows are innermost so their sums overlap.
      std::fill(row_means.begin(), row_means.end(), 0.0);
      for (int32_t k = 0; k < V; ++k) {
        for (int32_t m = 0; m < P; ++m) {
          for (int32_t row = 0; row < HP; ++row) {
            row_means[static_cast<size_t>(row) * V + k] += static_cast<double>(beta[row * P + m] * values[m * V + k]);
          }
        }
      }
      for (int32_t hd = 0; hd < H; ++hd) {
        for (int32_t j = 0; j < P; ++j) {
          const float* beta_hj = beta + (hd * P + j) * P;
          const double* z_hj = row_means.data() + static_cast<size_t>(hd * P + j) * V;
          const double* div_row = diversity ? diversity_grad.data() + (static_cast<size_t>(hd) * P + j) * P : nullptr;
          double div_mean = 0.0;
          if (diversity) {
            for (int32_t m = 0; m < P; ++m) div_mean += div_row[m] * static_cast<double>(beta_hj[m]);
          }
          // Key tokens innermost so the P independent sums vectorise; each
          // one still runs over k in order.
          const double weight_hj = eta * static_cast<double>(w[j]) * static_cast<double>(params.rho_a[hd]);
          for (int32_t m = 0; m < P; ++m) {
            key_scale[m] = weight_hj * static_cast<double>(beta_hj[m]);
            key_grad[m] = 0.0f;
            key_hess[m] = 0.0f;
          }
          for (int32_t k = 0; k < V; ++k) {
            const float* values_k = values_by_output.data() + k * P;
            for (int32_t m = 0; m < P; ++m) {
              const double r = key_scale[m] * (static_cast<double>(values_k[m]) - z_hj[k]);
              key_grad[m] += static_cast<float>(r * gt[k]);
              key_hess[m] += static_cast<float>(r * r * h_i[k]);
            }
          }
          if (diversity) {
            for (int32_t m = 0; m < P; ++m) {
              key_grad[m] += static_cast<float>(inv_samples * static_cast<double>(beta_hj[m]) * (div_row[m] - div_mean));
            }
          }
          float* grad_hj = grad_out + (hd * P + j) * P;
          float* hess_hj = hess_out + (hd * P + j) * P;
          for (int32_t m = 0; m < P; ++m) {
            grad_hj[m] = key_grad[m];
            hess_hj[m] = key_hess[m] + eps_damping;
          }
        }
      }
    }
  }

  if (recompute_beta) {
    BetaSource& source = work.beta_source;
    source.num_tokens = P;
    source.num_heads = H;
    source.max_leaves = self_attn_lut.max_leaves;
    source.table = self_attn_lut.table;
    source.leaf_index = work.leaf_index;
    source.masks = masks;
    source.valid = true;
  }

  if (opts.self_attn && self_attention && opts.head_stats && config.lambda_div > 0.0 && H > 1) {
    RecomputeHeadStats(work);
  }
}

void AttentionEngine::RecomputeHeadStats(BlockWork& work) const {
  const int64_t stride = static_cast<int64_t>(work.num_heads) * work.num_tokens * work.num_tokens;
  std::vector<double> totals(stride, 0.0);
  ChunkedAccumulate(num_samples, totals, [&](int64_t i, double* partials) {
    const float* beta = work.beta.data() + i * stride;
    for (int64_t e = 0; e < stride; ++e) partials[e] += static_cast<double>(beta[e]);
  });
  const double inv_samples = 1.0 / static_cast<double>(std::max(1, num_samples));
  work.head_stats.resize(stride);
  for (int64_t e = 0; e < stride; ++e) work.head_stats[e] = totals[e] * inv_samples;
  work.head_stats_valid = true;
}

}  // namespace quorvel
