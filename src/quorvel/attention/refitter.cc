#include "quorvel/attention/refitter.h"

#include <cmath>

#include "quorvel/common/chunked_partials.h"
#include "quorvel/attention/newton_steps.h"
#include "quorvel/simd/cpu_features.h"
#include "quorvel/config/config.h"
#include "quorvel/common/chunked_sum.h"
#include "quorvel/common/collective.h"
#include "quorvel/common/parallel.h"

namespace quorvel {

namespace {

double SumOfSquares(const std::vector<float>& values) {
  double sum = 0.0;
  for (float v : values) sum += static_cast<double>(v) * static_cast<double>(v);
  return sum;
}

}  // namespace

Refitter::Refitter(const Config& config_, const std::vector<double>& grad_, const std::vector<double>& hess_,
                   BlockWork& work_, BlockParams& params_, const AttentionEngine& engine_,
                   ReadoutLUT& readout_lut_, SelfAttnLUT& self_attn_lut_)
    : config(config_),
      grad(grad_),
      hess(hess_),
      work(work_),
      params(params_),
      engine(engine_),
      readout_lut(readout_lut_),
      self_attn_lut(self_attn_lut_),
      num_samples(work_.num_samples) {}

void Refitter::BuildCSR() {
  csr.Build(work, params.num_tokens, params.gate_leaves, params.token_leaves, num_samples);
}

double Refitter::EvaluateQ() const {
  const int32_t V = params.num_outputs;
  const int32_t HP = params.num_heads * params.num_tokens;
  const double lambda_ent = config.lambda_ent;
  std::vector<double> total(1, 0.0);
  ChunkedAccumulate(num_samples, total, [&](int64_t i, double* partial, int32_t) {
    for (int32_t k = 0; k < V; ++k) {
      const double f = work.output[i * V + k];
      partial[0] += grad[i * V + k] * f + f * (f * (hess[i * V + k] * 0.5));
    }
    if (lambda_ent > 0.0) {
      const float* alpha = work.alpha.data() + i * HP;
      const float* log_alpha = work.log_alpha.data() + i * HP;
      for (int32_t e = 0; e < HP; ++e) {
        partial[0] += (lambda_ent * static_cast<double>(alpha[e])) * static_cast<double>(log_alpha[e]);
      }
    }
  });
  AllReduceSum(total.data(), total.size());
  double q = total[0];
  q += 0.5 * config.lambda_v * SumOfSquares(params.leaf_values);
  if (params.attention_mode == AttentionMode::kScoreTree) {
    q += 0.5 * config.lambda_z * SumOfSquares(params.gate_table);
  } else {
    q += 0.5 * config.lambda_q * SumOfSquares(params.gate_table);
    q += 0.5 * config.lambda_k * SumOfSquares(params.keys);
  }
  if (work.tier >= 2) {
    q += 0.5 * config.lambda_q * SumOfSquares(params.sa_queries);
    q += 0.5 * config.lambda_k * SumOfSquares(params.sa_keys);
  }
  return q;
}

std::vector<int64_t> Refitter::LeafRowsOverRanks(int32_t token, int32_t num_leaves) const {
  std::vector<int64_t> rows(num_leaves);
  for (int32_t l = 0; l < num_leaves; ++l) rows[l] = csr.LeafSize(token, l);
  AllReduceSum(rows.data(), rows.size());
  return rows;
}

void Refitter::RefitValues() {
  const int32_t N = num_samples;
  const int32_t P = params.num_tokens;
  const int32_t V = params.num_outputs;
  const double lambda_v = config.lambda_v;
  std::vector<double> sum_grad;
  std::vector<double> sum_hess;
  std::vector<float> delta;
  for (int32_t p = 0; p < P; ++p) {
    // A token's leaves hold disjoint samples, so no leaf's step changes what
    // another leaf of the same token reads: the sweep over its leaves can
    // gather every leaf's sums in one pass in sample order (each sum still
    // adds its leaf's samples in ascending order) and apply every leaf's step
    // in a second pass, instead of visiting the scattered samples leaf by leaf.
    const int32_t num_leaves = params.token_leaves[p];
    const int32_t valid_leaves = csr.leaf_counts[p];
    const int16_t* leaf_of = work.leaf_index.data() + static_cast<int64_t>(p) * N;
    sum_grad.assign(static_cast<size_t>(num_leaves) * V, 0.0);
    sum_hess.assign(static_cast<size_t>(num_leaves) * V, 0.0);
    delta.assign(static_cast<size_t>(num_leaves) * V, 0.0f);
    for (int64_t i = 0; i < N; ++i) {
      const int32_t l = leaf_of[i];
      if (l < 0 || l >= valid_leaves) continue;
      const double c = work.value_weight[i * P + p];
      for (int32_t k = 0; k < V; ++k) {
        sum_grad[l * V + k] += c * work.grad_target[i * V + k];
        sum_hess[l * V + k] += c * c * hess[i * V + k];
      }
    }
    AllReduceSum(sum_grad.data(), sum_grad.size());
    AllReduceSum(sum_hess.data(), sum_hess.size());
    const std::vector<int64_t> leaf_rows = LeafRowsOverRanks(p, num_leaves);
    for (int32_t l = 0; l < num_leaves; ++l) {
      if (leaf_rows[l] == 0) continue;
      for (int32_t k = 0; k < V; ++k) {
        float& value = params.leaf_values[params.value_offsets[p] + static_cast<int64_t>(l) * V + k];
        const double num = lambda_v * static_cast<double>(value) + sum_grad[l * V + k];
        const double den = lambda_v + sum_hess[l * V + k];
        delta[l * V + k] = static_cast<float>(FlooredNewtonStep(num, den, config.eps_damping));
        value += delta[l * V + k];
      }
    }
    // f is linear in the leaf value with slope c: update it in place,
    // samples in parallel (each writes only its own rows).
    ParallelForRange(N, kRowGrain, [&](int64_t begin, int64_t end, int32_t) {
      DispatchAvx2([&] {
      for (int64_t i = begin; i < end; ++i) {
        const int32_t l = leaf_of[i];
        if (l < 0 || l >= valid_leaves) continue;
        const double c = work.value_weight[i * P + p];
        for (int32_t k = 0; k < V; ++k) {
          double& f = work.output[i * V + k];
          f = std::fma(c, static_cast<double>(delta[l * V + k]), f);
          work.grad_target[i * V + k] = grad[i * V + k] + hess[i * V + k] * f;
        }
      }
      });
    });
  }
}

void Refitter::RefitHeads() {
  const int32_t P = params.num_tokens;
  const int32_t H = params.num_heads;
  const int32_t V = params.num_outputs;
  const int32_t HP = H * P;
  const bool self_attention = work.tier >= 2 && !params.sa_queries.empty();
  const bool head_mixing = self_attention && config.eta_attn > 0.0;
  const double eta = config.eta_attn;

  // Sums laid out as [Sg(H), Sh(H), Sg_a(H), Sh_a(H)].
  std::vector<double> sums(static_cast<size_t>(4) * H, 0.0);
  // Per worker: chunks run in parallel and combine in chunk order.
  struct Scratch {
    std::vector<double> leaf_value, head_mix, mean_mix;
  };
  std::vector<Scratch> scratch(CurrentNumThreads(),
                               Scratch{std::vector<double>(static_cast<size_t>(P) * V),
                                       std::vector<double>(static_cast<size_t>(H) * P * V),  // z[h][j][k]
                                       std::vector<double>(static_cast<size_t>(P) * V)});    // zb[j][k]
  const auto add_sample = [&](int64_t i, double* partial, int32_t worker) {
    std::vector<double>& leaf_value = scratch[worker].leaf_value;
    std::vector<double>& head_mix = scratch[worker].head_mix;
    std::vector<double>& mean_mix = scratch[worker].mean_mix;
    double* sum_grad = partial;
    double* sum_hess = partial + H;
    const float* alpha = work.alpha.data() + i * HP;
    const float* w = work.readout_weight.data() + i * P;
    const float* mixed = work.mixed_values.data() + i * P * V;
    const double* gt = work.grad_target.data() + i * V;
    const double* h_i = hess.data() + i * V;
    for (int32_t hd = 0; hd < H; ++hd) {
      // Locals: the partials may alias the inputs as far as the compiler
      // knows, and a sum kept in memory waits on its own store every term.
      double head_grad = sum_grad[hd];
      double head_hess = sum_hess[hd];
      for (int32_t p = 0; p < P; ++p) {
        const double a = static_cast<double>(params.rho[hd] * (alpha[hd * P + p] - w[p]));
        for (int32_t k = 0; k < V; ++k) {
          const double mv = mixed[p * V + k];
          head_grad += (gt[k] * mv) * a;
          head_hess += h_i[k] * mv * mv * a * a;
        }
      }
      sum_grad[hd] = head_grad;
      sum_hess[hd] = head_hess;
    }
    if (!head_mixing) return;
    double* sum_grad_a = partial + 2 * H;
    double* sum_hess_a = partial + 3 * H;
    for (int32_t p = 0; p < P; ++p) {
      const int64_t leaf = work.leaf_index[static_cast<int64_t>(p) * num_samples + i];
      for (int32_t k = 0; k < V; ++k) {
        leaf_value[p * V + k] = params.leaf_values[params.value_offsets[p] + leaf * V + k];
      }
    }
    const float* beta = work.beta.data() + i * HP * P;
    // Four query tokens at a time: four independent fma chains, each still
    // taking its terms in key order.
    for (int32_t hd = 0; hd < H; ++hd) {
      for (int32_t k = 0; k < V; ++k) {
        int32_t j = 0;
        for (; j + 4 <= P; j += 4) {
          const float* row = beta + (hd * P + j) * P;
          double z[4] = {0.0, 0.0, 0.0, 0.0};
          for (int32_t m = 0; m < P; ++m) {
            const double lv = leaf_value[m * V + k];
            for (int32_t q = 0; q < 4; ++q) z[q] = std::fma(static_cast<double>(row[q * P + m]), lv, z[q]);
          }
          for (int32_t q = 0; q < 4; ++q) head_mix[(hd * P + j + q) * V + k] = z[q];
        }
        for (; j < P; ++j) {
          double z = 0.0;
          for (int32_t m = 0; m < P; ++m) z = std::fma(static_cast<double>(beta[(hd * P + j) * P + m]), leaf_value[m * V + k], z);
          head_mix[(hd * P + j) * V + k] = z;
        }
      }
    }
    for (int32_t j = 0; j < P; ++j) {
      for (int32_t k = 0; k < V; ++k) {
        double zb = 0.0;
        for (int32_t hd = 0; hd < H; ++hd) zb += static_cast<double>(params.rho_a[hd]) * head_mix[(hd * P + j) * V + k];
        mean_mix[j * V + k] = zb;
      }
    }
    for (int32_t hd = 0; hd < H; ++hd) {
      for (int32_t k = 0; k < V; ++k) {
        double spread = 0.0;
        for (int32_t j = 0; j < P; ++j) {
          spread += static_cast<double>(w[j]) * (head_mix[(hd * P + j) * V + k] - mean_mix[j * V + k]);
        }
        const double slope = eta * static_cast<double>(params.rho_a[hd]) * spread;
        sum_grad_a[hd] += gt[k] * slope;
        sum_hess_a[hd] += slope * h_i[k] * slope;
      }
    }
  };
  DispatchAvx2([&] { ChunkedAccumulateOverRanks(num_samples, sums, add_sample); });

  for (int32_t hd = 0; hd < H; ++hd) {
    const double step = ClipStep(FlooredNewtonStep(sums[hd], sums[H + hd], config.eps_damping), config.attn_step_clip);
    params.rho_logits[hd] += static_cast<float>(step);
  }
  if (head_mixing) {
    for (int32_t hd = 0; hd < H; ++hd) {
      const double step =
          ClipStep(FlooredNewtonStep(sums[2 * H + hd], sums[3 * H + hd], config.eps_damping), config.attn_step_clip);
      params.rho_a_logits[hd] += static_cast<float>(step);
    }
  }
  params.UpdateRho();
  params.UpdateRhoA();

  engine.Forward(params, readout_lut, self_attn_lut, grad, hess, work, false,
                 ForwardOpts::AfterHeadsRefit(self_attention));
}

}  // namespace quorvel
