#include "quorvel/attention/refitter.h"

#include <cmath>
#include <type_traits>

#include "quorvel/common/chunked_partials.h"
#include "quorvel/attention/beta_block.h"
#include "quorvel/attention/entropy_terms.h"
#include "quorvel/attention/head_mix_terms.h"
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
                   ReadoutLUT& readout_lut_, SelfAttnLUT& self_attn_lut_, LeafCSR& csr_)
    : config(config_),
      grad(grad_),
      hess(hess_),
      work(work_),
      params(params_),
      engine(engine_),
      readout_lut(readout_lut_),
      self_attn_lut(self_attn_lut_),
      csr(csr_),
      num_samples(work_.num_samples) {}

void Refitter::BuildCSR() {
  csr.Build(work, params.num_tokens, params.gate_leaves, params.token_leaves, num_samples);
}

double Refitter::EvaluateQ() const {
  return AddRegularization(SumSampleTerms([](int64_t) {}));
}

template <class BeforeSample>
double Refitter::SumSampleTerms(BeforeSample&& before_sample) const {
  const int32_t V = params.num_outputs;
  const int32_t HP = params.num_heads * params.num_tokens;
  const double lambda_ent = config.lambda_ent;
  const double* output = work.output.data();
  const double* g = grad.data();
  const double* h = hess.data();
  // The AVX2 build where the machine has it: before_sample may use std::fma.
  const auto run = [](auto&& body) { DispatchAvx2(body); };
  if (lambda_ent > 0.0 && !EntropyTermsVanish(work.alpha, work.log_alpha, lambda_ent)) {
    return ChunkedSumInterleaved(num_samples, [&](int64_t i, double& partial, int32_t) {
      before_sample(i);
      for (int32_t k = 0; k < V; ++k) {
        const double f = output[i * V + k];
        partial += g[i * V + k] * f + f * (f * (h[i * V + k] * 0.5));
      }
      const float* alpha = work.alpha.data() + i * HP;
      const float* log_alpha = work.log_alpha.data() + i * HP;
      for (int32_t e = 0; e < HP; ++e) {
        partial += (lambda_ent * static_cast<double>(alpha[e])) * static_cast<double>(log_alpha[e]);
      }
    }, run);
  }
  if (V == 1) {
    return ChunkedSumInterleaved(num_samples, [&](int64_t i, double& partial, int32_t) {
      before_sample(i);
      const double f = output[i];
      partial += g[i] * f + f * (f * (h[i] * 0.5));
    }, run);
  }
  return ChunkedSumInterleaved(num_samples, [&](int64_t i, double& partial, int32_t) {
    before_sample(i);
    for (int32_t k = 0; k < V; ++k) {
      const double f = output[i * V + k];
      partial += g[i * V + k] * f + f * (f * (h[i * V + k] * 0.5));
    }
  }, run);
}

double Refitter::AddRegularization(double q) const {
  q = GlobalSum(q);  // every rank's sample terms, in rank order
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

void Refitter::RefitValues(double* q_after) {
  const int32_t N = num_samples;
  const int32_t P = params.num_tokens;
  const int32_t V = params.num_outputs;
  const double lambda_v = config.lambda_v;
  ++work.state_version;
  work.head_mix_terms_valid = false;  // they follow the leaf values and output changed below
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
    const float* c_of = work.value_weight.data() + p;  // c of sample i at i * P
    const double* g = grad.data();
    const double* h = hess.data();
    double* f = work.output.data();
    double* gt = work.grad_target.data();
    // kV > 0 fixes V at compile time (one output: the common case), 0 reads it.
    auto sum_pass = [&](auto kV) {
      const int32_t v = kV > 0 ? static_cast<int32_t>(kV) : V;
      double* sg = sum_grad.data();
      double* sh = sum_hess.data();
      for (int64_t i = 0; i < N; ++i) {
        const int32_t l = leaf_of[i];
        if (l < 0 || l >= valid_leaves) continue;
        const double c = c_of[i * P];
        for (int32_t k = 0; k < v; ++k) {
          sg[l * v + k] += c * gt[i * v + k];
          sh[l * v + k] += c * c * h[i * v + k];
        }
      }
    };
    if (V == 1) {
      sum_pass(std::integral_constant<int32_t, 1>());
    } else {
      sum_pass(std::integral_constant<int32_t, 0>());
    }
    AllReduceSum(sum_grad.data(), sum_grad.size());
    AllReduceSum(sum_hess.data(), sum_hess.size());
    const std::vector<int64_t> leaf_rows = LeafRowsOverRanks(p, num_leaves);
    for (int32_t l = 0; l < num_leaves; ++l) {
      if (leaf_rows[l] == 0) continue;
      for (int32_t k = 0; k < V; ++k) {
        const int64_t e = params.value_offsets[p] + static_cast<int64_t>(l) * V + k;
        float& value = params.leaf_values[e];
        const double num = lambda_v * static_cast<double>(value) + sum_grad[l * V + k];
        const double den = lambda_v + sum_hess[l * V + k];
        delta[l * V + k] = static_cast<float>(FlooredNewtonStep(num, den, config.eps_damping));
        if (params.value_lower.empty()) {
          value += delta[l * V + k];
        } else {
          // The step stops at the range; the outputs follow the step taken.
          const float bounded = params.Bounded(e, value + delta[l * V + k]);
          delta[l * V + k] = bounded - value;
          value = bounded;
        }
      }
    }
    // f is linear in the leaf value with slope c: update it in place,
    // samples in parallel (each writes only its own rows).
    const float* step = delta.data();
    auto update_sample = [&](auto kV, int64_t i) {
      const int32_t v = kV > 0 ? static_cast<int32_t>(kV) : V;
      const int32_t l = leaf_of[i];
      if (l < 0 || l >= valid_leaves) return;
      const double c = c_of[i * P];
      for (int32_t k = 0; k < v; ++k) {
        const double out = std::fma(c, static_cast<double>(step[l * v + k]), f[i * v + k]);
        f[i * v + k] = out;
        gt[i * v + k] = g[i * v + k] + h[i * v + k] * out;
      }
    };
    auto update_pass = [&](auto kV, int64_t begin, int64_t end) {
      for (int64_t i = begin; i < end; ++i) update_sample(kV, i);
    };
    if (q_after != nullptr && p == P - 1) {
      // The last update and Q read the same arrays: one pass, each sample
      // updated just before its terms join Q's sum.
      *q_after = AddRegularization(V == 1 ? SumSampleTerms([&](int64_t i) {
        update_sample(std::integral_constant<int32_t, 1>(), i);
      })
                                          : SumSampleTerms([&](int64_t i) {
                                              update_sample(std::integral_constant<int32_t, 0>(), i);
                                            }));
      continue;
    }
    ParallelForRange(N, kRowGrain, [&](int64_t begin, int64_t end, int32_t) {
      DispatchAvx2([&] {
        if (V == 1) {
          update_pass(std::integral_constant<int32_t, 1>(), begin, end);
        } else {
          update_pass(std::integral_constant<int32_t, 0>(), begin, end);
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
  // The self-attention head terms come from the pass that left work when it
  // computed them; otherwise they are computed here, with beta.
  const bool stored_terms = head_mixing && work.head_mix_terms_valid;
  const bool cache_current = head_mixing && !stored_terms && engine.BetaCacheCurrent(self_attn_lut, work);
  // Per worker: chunks run in parallel and combine in chunk order.
  struct Scratch {
    std::vector<float> values;
    std::vector<double> terms;
    HeadMixScratch head_mix;
    BetaBlock beta;
  };
  std::vector<Scratch> scratch(CurrentNumThreads(),
                               Scratch{std::vector<float>(static_cast<size_t>(P) * V),
                                       std::vector<double>(static_cast<size_t>(2) * H * V), HeadMixScratch(H, P, V),
                                       BetaBlock(static_cast<int64_t>(HP) * P, cache_current)});
  const auto add_sample = [&](int64_t i, double* partial, int32_t worker) {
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
    const double* terms = stored_terms ? work.head_mix_terms.data() + i * 2 * H * V : nullptr;
    if (!stored_terms) {
      Scratch& own = scratch[worker];
      for (int32_t p = 0; p < P; ++p) {
        const int64_t leaf = work.leaf_index[static_cast<int64_t>(p) * num_samples + i];
        const float* leaf_value = params.leaf_values.data() + params.value_offsets[p] + leaf * V;
        for (int32_t k = 0; k < V; ++k) own.values[p * V + k] = leaf_value[k];
      }
      HeadMixTerms(own.beta.At(engine, self_attn_lut, work, i), own.values.data(), w, gt, h_i, params.rho_a.data(), H, P,
                   V, eta, own.head_mix, own.terms.data());
      terms = own.terms.data();
    }
    for (int32_t hd = 0; hd < H; ++hd) {
      for (int32_t k = 0; k < V; ++k) {
        sum_grad_a[hd] += terms[(hd * V + k) * 2];
        sum_hess_a[hd] += terms[(hd * V + k) * 2 + 1];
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
