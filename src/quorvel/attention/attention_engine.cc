#include "quorvel/attention/attention_engine.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "quorvel/simd/beta_columns.h"
#include "quorvel/common/parallel.h"
#include "quorvel/common/chunked_partials.h"
#include "quorvel/simd/lanes.h"
#include "quorvel/common/same_bits.h"
#include "quorvel/attention/self_attn_softmax.h"
#include "quorvel/simd/softmax.h"
#include "quorvel/config/config.h"
#include "quorvel/common/random.h"
#include "quorvel/data/token_plan.h"

namespace quorvel {

namespace {

int32_t MaxLeaves(const std::vector<int32_t>& token_leaves) {
  int32_t max_leaves = 0;
  for (const int32_t leaves : token_leaves) max_leaves = std::max(max_leaves, leaves);
  return max_leaves;
}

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

// True when work.beta already holds the softmax of exactly these inputs.
bool BetaIsCurrent(const BetaSource& source, const SelfAttnLUT& lut, const BlockWork& work,
                   const std::vector<uint32_t>& masks, int32_t P, int32_t H) {
  return source.valid && source.num_tokens == P && source.num_heads == H && source.max_leaves == lut.max_leaves &&
         SameBits(source.masks, masks) && SameBits(source.table, lut.table) && SameBits(source.leaf_index, work.leaf_index);
}

// Copies row (n floats) into count consecutive rows of out, through a block
// of rows small enough to stay cached.
void RepeatRow(const std::vector<float>& row, int64_t count, float* out) {
  const int64_t n = static_cast<int64_t>(row.size());
  if (n == 0 || count <= 0) return;
  const int64_t block_rows = std::max<int64_t>(1, 2048 / n);
  std::vector<float> block(static_cast<size_t>(block_rows * n));
  for (int64_t r = 0; r < block_rows; ++r) std::copy(row.begin(), row.end(), block.begin() + r * n);
  const int64_t total = n * count;
  for (int64_t at = 0; at < total; at += static_cast<int64_t>(block.size())) {
    const int64_t len = std::min<int64_t>(static_cast<int64_t>(block.size()), total - at);
    std::memcpy(out + at, block.data(), static_cast<size_t>(len) * sizeof(float));
  }
}

// The per-sample part of the frozen pass: mixed values are the leaf values,
// f and gt follow. kOutputs > 0 fixes V at compile time, 0 reads it from V.
template <int32_t kOutputs>
void FrozenSamples(int32_t N, int32_t P, int32_t V, const float* const* token_values,
                   const int16_t* const* token_leaves, const float* w, const double* g, const double* h,
                   float* mixed, double* f, double* gt) {
  if (kOutputs > 0) V = kOutputs;
  for (int32_t i = 0; i < N; ++i, mixed += P * V, f += V, gt += V, g += V, h += V) {
    for (int32_t p = 0; p < P; ++p) {
      const float* leaf_value = token_values[p] + static_cast<int64_t>(token_leaves[p][i]) * V;
      for (int32_t k = 0; k < V; ++k) mixed[p * V + k] = leaf_value[k];
    }
    for (int32_t k = 0; k < V; ++k) {
      double sum = 0.0;
      for (int32_t p = 0; p < P; ++p) sum += static_cast<double>(w[p] * mixed[p * V + k]);
      f[k] = sum;
      gt[k] = g[k] + h[k] * sum;
    }
  }
}

// Forward with the attention frozen: uniform readout attention, no mixing.
void ForwardFrozen(int32_t N, const BlockParams& params, const std::vector<double>& g, const std::vector<double>& h,
                   BlockWork& work, bool value_weights) {
  const int32_t P = params.num_tokens;
  const int32_t H = params.num_heads;
  const int32_t V = params.num_outputs;
  // alpha, log_alpha and w are the same for every sample: computed once, copied.
  const std::vector<float> alpha(static_cast<size_t>(H) * P, 1.0f / static_cast<float>(P));
  const std::vector<float> log_alpha(alpha.size(), -std::log(static_cast<float>(P)));
  // The scalar form of Forward's lane sums: the same operations in the same order.
  std::vector<float> w(P, 0.0f);
  for (int32_t p = 0; p < P; ++p) {
    for (int32_t hd = 0; hd < H; ++hd) w[p] += params.rho[hd] * alpha[hd * P + p];
  }
  RepeatRow(alpha, N, work.alpha.data());
  RepeatRow(log_alpha, N, work.log_alpha.data());
  RepeatRow(w, N, work.readout_weight.data());
  if (value_weights) RepeatRow(w, N, work.value_weight.data());

  std::vector<const float*> token_values(P);
  std::vector<const int16_t*> token_leaves(P);
  for (int32_t p = 0; p < P; ++p) {
    token_values[p] = params.leaf_values.data() + params.value_offsets[p];
    token_leaves[p] = work.leaf_index.data() + static_cast<int64_t>(p) * N;
  }
  auto samples = V == 1 ? FrozenSamples<1> : FrozenSamples<0>;
  // Samples in parallel ranges; each writes only its own rows.
  ParallelForRange(N, kRowGrain, [&](int64_t begin, int64_t end, int32_t) {
    std::vector<const int16_t*> leaves(P);
    for (int32_t p = 0; p < P; ++p) leaves[p] = token_leaves[p] + begin;
    samples(static_cast<int32_t>(end - begin), P, V, token_values.data(), leaves.data(), w.data(), g.data() + begin * V,
            h.data() + begin * V, work.mixed_values.data() + begin * P * V, work.output.data() + begin * V,
            work.grad_target.data() + begin * V);
  });
}

// Uniform in [-0.01, 0.01): the small random start of a query or key entry.
float SmallUniform(Xorshift128Plus& rng) { return static_cast<float>((rng.NextDouble() - 0.5) * 0.02); }

// Everything the per-sample part of a pass reads, and its scratch.
struct SamplePass {
  const BlockParams& params;
  const ReadoutLUT& readout_lut;
  const std::vector<double>& g;
  const std::vector<double>& h;
  BlockWork& work;
  const ForwardOpts& opts;
  int32_t N, P, H, V;
  double eta, lambda_ent, inv_samples;
  float eps_damping;
  bool self_attention, mix_tokens, diversity;
  const std::vector<double>& diversity_grad;
  std::vector<int32_t> leaf;
  std::vector<float> scores;  // readout scores of one sample, [h*P + p]
  std::vector<float> values;
  std::vector<double> z;
  std::vector<float> values_by_output;  // values transposed, [k*P + m]
  std::vector<double> row_means;        // sum over m of beta[row][m] * values[m][k]
  std::vector<double> column_sums;      // one output's column sums, [h*P + j]
};

// Samples [begin, end) of a pass. kP, kH, kV > 0 fix P, H and V at compile
// time for the common shapes (the loops then unroll); 0 reads them from
// the pass. The arithmetic is the same either way.
template <int32_t kP, int32_t kH, int32_t kV>
void ForwardSamples(SamplePass& pass, int32_t begin, int32_t end) {
  const BlockParams& params = pass.params;
  const ReadoutLUT& readout_lut = pass.readout_lut;
  const std::vector<double>& g = pass.g;
  const std::vector<double>& h = pass.h;
  BlockWork& work = pass.work;
  const ForwardOpts& opts = pass.opts;
  const int32_t N = pass.N;
  const int32_t P = kP > 0 ? kP : pass.P;
  const int32_t H = kH > 0 ? kH : pass.H;
  const int32_t V = kV > 0 ? kV : pass.V;
  const int32_t HP = H * P;
  const double eta = pass.eta;
  const double lambda_ent = pass.lambda_ent;
  const double inv_samples = pass.inv_samples;
  const float eps_damping = pass.eps_damping;
  const bool self_attention = pass.self_attention;
  const bool mix_tokens = pass.mix_tokens;
  const bool diversity = pass.diversity;
  const std::vector<double>& diversity_grad = pass.diversity_grad;
  const float* rho_a = params.rho_a.data();
  std::vector<int32_t>& leaf = pass.leaf;
  std::vector<float>& scores = pass.scores;
  std::vector<float>& values = pass.values;
  std::vector<double>& z = pass.z;
  std::vector<float>& values_by_output = pass.values_by_output;
  std::vector<double>& row_means = pass.row_means;
  std::vector<double>& column_sums = pass.column_sums;
  for (int32_t i = begin; i < end; ++i) {
    for (int32_t t = 0; t <= P; ++t) leaf[t] = work.leaf_index[static_cast<int64_t>(t) * N + i];
    const int32_t gate_leaf = leaf[P];
    float* alpha = work.alpha.data() + static_cast<int64_t>(i) * HP;
    float* log_alpha = work.log_alpha.data() + static_cast<int64_t>(i) * HP;
    if (opts.readout) {
      for (int32_t hd = 0; hd < H; ++hd) {
        for (int32_t p = 0; p < P; ++p) scores[hd * P + p] = readout_lut.Score(hd, p, gate_leaf, leaf[p]);
      }
      SoftmaxRows(scores.data(), H, P, alpha, log_alpha);
    }

    float* w = work.readout_weight.data() + static_cast<int64_t>(i) * P;
    ForEachLanes(P, [&](int32_t p, auto lane) {
      using L = decltype(lane);
      typename L::F sum = L::Splat(0.0f);
      for (int32_t hd = 0; hd < H; ++hd) sum += L::Splat(params.rho[hd]) * L::Load(alpha + hd * P + p);
      L::Store(w + p, sum);
    });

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
      // mv[j][k] sums over heads (outer) and key tokens (inner).
      double* sums = column_sums.data();
      for (int32_t k = 0; k < V; ++k) {
        BetaColumnSums(beta, H, P, values.data() + k, V, rho_a, sums);
        for (int32_t j = 0; j < P; ++j) {
          mixed[j * V + k] = static_cast<float>(eta * sums[j] + static_cast<double>(values[j * V + k]) * (1.0 - eta));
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
        // Each c[p] sums over query tokens (outer) and heads (inner); tokens p
        // side by side in lanes over contiguous beta.
        ForEachLanes(P, [&](int32_t p, auto lane) {
          using L = decltype(lane);
          typename L::D sum = L::SplatD(0.0);
          for (int32_t j = 0; j < P; ++j) {
            const typename L::D query_weight = L::SplatD(static_cast<double>(w[j]));
            for (int32_t hd = 0; hd < H; ++hd) {
              const typename L::D beta_hj = L::Widen(L::Load(beta + (hd * P + j) * P + p));
              sum += beta_hj * L::SplatD(eta) * L::SplatD(static_cast<double>(rho_a[hd])) * query_weight;
            }
          }
          L::Store(c + p, L::Narrow(L::SplatD(1.0 - eta) * L::Widen(L::Load(w + p)) + sum));
        });
      }
    }

    const double* g_i = g.data() + static_cast<int64_t>(i) * V;
    const double* h_i = h.data() + static_cast<int64_t>(i) * V;
    double* gt = work.grad_target.data() + static_cast<int64_t>(i) * V;
    for (int32_t k = 0; k < V; ++k) gt[k] = g_i[k] + h_i[k] * f[k];

    if (opts.readout_grads) {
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
        // Tokens side by side in lanes; each sum still runs over k in order.
        ForEachLanes(P, [&](int32_t p, auto lane) {
          using L = decltype(lane);
          const typename L::F alpha_hp = L::Load(alpha_h + p);
          const typename L::D a = L::Widen(L::Splat(params.rho[hd]) * alpha_hp);
          typename L::F gs = L::Splat(0.0f);
          typename L::F hs = L::Splat(0.0f);
          for (int32_t k = 0; k < V; ++k) {
            const typename L::D r = (L::Widen(L::LoadStrided(mixed + p * V + k, V)) - L::SplatD(z[k])) * a;
            gs += L::Narrow(L::SplatD(gt[k]) * r);
            hs += L::Narrow(r * r * L::SplatD(h_i[k]));
          }
          if (lambda_ent > 0.0) {
            gs += L::Narrow(L::SplatD(lambda_ent) * L::Widen(alpha_hp) *
                            (L::Widen(L::Load(log_alpha_h + p)) + L::SplatD(1.0) - L::SplatD(entropy)));
          }
          L::Store(grad_out + hd * P + p, gs);
          L::Store(hess_out + hd * P + p, hs + L::Splat(eps_damping));
        });
      }
    }

    if (self_attention && opts.self_attn_grads && H >= 1) {
      float* grad_out = work.sa_grad.data() + static_cast<int64_t>(i) * HP * P;
      float* hess_out = work.sa_hess.data() + static_cast<int64_t>(i) * HP * P;
      for (int32_t m = 0; m < P; ++m) {
        for (int32_t k = 0; k < V; ++k) values_by_output[k * P + m] = values[m * V + k];
      }
      // Each row's beta-weighted mean of the values sums over m in order.
      for (int32_t k = 0; k < V; ++k) {
        double* sums = V == 1 ? row_means.data() : column_sums.data();
        BetaColumnSums(beta, H, P, values.data() + k, V, nullptr, sums);
        if (V > 1) {
          for (int32_t row = 0; row < HP; ++row) row_means[static_cast<size_t>(row) * V + k] = sums[row];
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
          // Key tokens side by side in lanes; each sum still runs over k in order.
          const double weight_hj = eta * static_cast<double>(w[j]) * static_cast<double>(rho_a[hd]);
          float* grad_hj = grad_out + (hd * P + j) * P;
          float* hess_hj = hess_out + (hd * P + j) * P;
          ForEachLanes(P, [&](int32_t m, auto lane) {
            using L = decltype(lane);
            const typename L::D beta_hjm = L::Widen(L::Load(beta_hj + m));
            const typename L::D key_scale = L::SplatD(weight_hj) * beta_hjm;
            typename L::F key_grad = L::Splat(0.0f);
            typename L::F key_hess = L::Splat(0.0f);
            for (int32_t k = 0; k < V; ++k) {
              const typename L::D r = key_scale * (L::Widen(L::Load(values_by_output.data() + k * P + m)) - L::SplatD(z_hj[k]));
              key_grad += L::Narrow(r * L::SplatD(gt[k]));
              key_hess += L::Narrow(r * r * L::SplatD(h_i[k]));
            }
            if (diversity) {
              key_grad += L::Narrow(L::SplatD(inv_samples) * beta_hjm * (L::LoadD(div_row + m) - L::SplatD(div_mean)));
            }
            L::Store(grad_hj + m, key_grad);
            L::Store(hess_hj + m, key_hess + L::Splat(eps_damping));
          });
        }
      }
    }
  }
}

using SampleKernel = void (*)(SamplePass&, int32_t, int32_t);

SampleKernel PickSampleKernel(int32_t P, int32_t H, int32_t V) {
  if (P == 8 && H == 2 && V == 1) return ForwardSamples<8, 2, 1>;
  if (V == 1) return ForwardSamples<0, 0, 1>;
  return ForwardSamples<0, 0, 0>;
}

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
  lut.max_leaves = MaxLeaves(params.token_leaves);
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
  lut.max_leaves = MaxLeaves(params.token_leaves);
  const int32_t max_leaves = lut.max_leaves;
  lut.table.assign(static_cast<size_t>(H) * P * P * max_leaves * max_leaves, 0.0f);
  const float scale = ScoreScale(d);
  for (int32_t h = 0; h < H; ++h) {
    for (int32_t j = 0; j < P; ++j) {
      for (int32_t m = 0; m < P; ++m) {
        if (params.token_leaves[j] <= 0 || params.token_leaves[m] <= 0) continue;
        const float bias = params.sa_bias[h][j][m];
        for (int32_t a = 0; a < params.token_leaves[j]; ++a) {
          const float* query = params.sa_queries.data() + params.key_offsets[j] + (static_cast<int64_t>(a) * H + h) * d;
          for (int32_t b = 0; b < params.token_leaves[m]; ++b) {
            const float* key = params.sa_keys.data() + params.key_offsets[m] + (static_cast<int64_t>(b) * H + h) * d;
            lut.table[lut.Index(h, j, m, a, b)] = std::fma(Dot(query, key, d), scale, bias);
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
  if (attention_frozen) {
    ForwardFrozen(num_samples, params, g, h, work, opts.value_weights);
    return;
  }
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

  SamplePass pass{params,
                  readout_lut,
                  g,
                  h,
                  work,
                  opts,
                  N,
                  P,
                  H,
                  V,
                  eta,
                  lambda_ent,
                  inv_samples,
                  eps_damping,
                  self_attention,
                  mix_tokens,
                  diversity,
                  diversity_grad,
                  std::vector<int32_t>(P + 1),
                  std::vector<float>(static_cast<size_t>(HP)),
                  std::vector<float>(static_cast<size_t>(P) * V),
                  std::vector<double>(V),
                  std::vector<float>(static_cast<size_t>(V) * P),
                  std::vector<double>(static_cast<size_t>(HP) * V),
                  std::vector<double>(static_cast<size_t>(HP))};
  const SampleKernel run_samples = PickSampleKernel(P, H, V);

  // Samples in blocks whose beta is computed just before use, while it is
  // cached; blocks in parallel, each worker with its own pass scratch (a
  // sample writes only its own rows of work).
  constexpr int32_t kBlock = 256;
  std::vector<SamplePass> passes(CurrentNumThreads(), pass);
  ParallelFor((N + kBlock - 1) / kBlock, [&](int64_t b, int32_t worker) {
    const auto block = static_cast<int32_t>(b * kBlock);
    const int32_t block_end = std::min(N, block + kBlock);
    if (recompute_beta) {
      SelfAttnSoftmax(self_attn_lut, work.leaf_index.data(), N, masks.data(), block, block_end, work.beta.data());
    }
    run_samples(passes[worker], block, block_end);
  });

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
  ChunkedAccumulate(num_samples, totals, [&](int64_t i, double* partials, int32_t) {
    const float* beta = work.beta.data() + i * stride;
    for (int64_t e = 0; e < stride; ++e) partials[e] += static_cast<double>(beta[e]);
  });
  const double inv_samples = 1.0 / static_cast<double>(std::max(1, num_samples));
  work.head_stats.resize(stride);
  for (int64_t e = 0; e < stride; ++e) work.head_stats[e] = totals[e] * inv_samples;
  work.head_stats_valid = true;
}

}  // namespace quorvel
