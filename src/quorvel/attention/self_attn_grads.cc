/*
 * Computes, per sample, the gradient and damped curvature of each self-attention score. The
 * constructor keeps references to the engine, table, parameters, work and h, and records whether
 * the engine's beta cache is current. Compute without beta gets the block's beta from engine.Beta,
 * then calls the overload with beta. That overload packs a GradPass and runs a GradSamples
 * instantiation, fixed at compile time for the tuned shape or V == 1 and general otherwise. For
 * each sample, GradSamples gathers the tokens' leaf values, takes their beta-weighted means per
 * row, then writes one gradient and one curvature per key token.
 */
#include "quorvel/attention/self_attn_grads.h"

#include <algorithm>

#include "quorvel/common/limits.h"
#include "quorvel/config/config.h"
#include "quorvel/simd/beta_columns.h"
#include "quorvel/simd/cpu_features.h"
#include "quorvel/simd/lanes.h"

namespace quorvel {

namespace {

// Per-call constants read by GradSamples. beta, grad and hess point at sample begin, each sample
// taking H*P*P floats.
struct GradPass {
  const BlockParams& params;
  const BlockWork& work;
  const std::vector<double>& h;
  const float* beta;  // of samples from begin on
  int32_t N, P, H, V;
  double eta, inv_samples;
  float eps_damping;
  float* grad;
  float* hess;
};

// kP, kH, kV > 0 fix P, H and V at compile time for the common shape (the
// loops then unroll); 0 reads them from the pass. The arithmetic is the same.
template <int32_t kP, int32_t kH, int32_t kV>
void GradSamples(const GradPass& pass, int32_t begin, int32_t end) {
  const BlockParams& params = pass.params;
  const BlockWork& work = pass.work;
  const int32_t N = pass.N;
  const int32_t P = kP > 0 ? kP : pass.P;
  const int32_t H = kH > 0 ? kH : pass.H;
  const int32_t V = kV > 0 ? kV : pass.V;
  const int32_t HP = H * P;
  const double eta = pass.eta;
  const double inv_samples = pass.inv_samples;
  const float eps_damping = pass.eps_damping;
  // The diversity term is added only when the last pass filled diversity_grad.
  const bool diversity = !work.diversity_grad.empty();
  const double* diversity_grad = work.diversity_grad.data();
  const float* rho_a = params.rho_a.data();
  // Scratch is local to each call, so concurrent calls share no buffers.
  std::vector<float> values(static_cast<size_t>(P) * V);
  std::vector<float> values_by_output(static_cast<size_t>(V) * P);  // [k*P + m]
  std::vector<double> row_means(static_cast<size_t>(HP) * V);      // sum over m of beta[row][m] * values[m][k]
  std::vector<double> column_sums(static_cast<size_t>(HP));
  for (int32_t i = begin; i < end; ++i) {
    for (int32_t p = 0; p < P; ++p) {
      // leaf_index is token-major, [p*N + i].
      const int64_t leaf = work.leaf_index[static_cast<int64_t>(p) * N + i];
      const float* leaf_value = params.leaf_values.data() + params.value_offsets[p] + leaf * V;
      for (int32_t k = 0; k < V; ++k) values[p * V + k] = leaf_value[k];
    }
    const float* beta = pass.beta + static_cast<int64_t>(i - begin) * HP * P;
    const float* w = work.readout_weight.data() + static_cast<int64_t>(i) * P;
    const double* gt = work.grad_target.data() + static_cast<int64_t>(i) * V;
    const double* h_i = pass.h.data() + static_cast<int64_t>(i) * V;
    float* grad_out = pass.grad + static_cast<int64_t>(i - begin) * HP * P;
    float* hess_out = pass.hess + static_cast<int64_t>(i - begin) * HP * P;
    for (int32_t m = 0; m < P; ++m) {
      for (int32_t k = 0; k < V; ++k) values_by_output[k * P + m] = values[m * V + k];
    }
    // Each row's beta-weighted mean of the values sums over m in order.
    for (int32_t k = 0; k < V; ++k) {
      // With V == 1, row_means has stride 1 and takes the sums directly. Otherwise the sums pass
      // through column_sums and are scattered to row*V + k; for example, with V=3, row 2 and
      // output 1 land at index 7.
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
        const double* div_row = diversity ? diversity_grad + (static_cast<size_t>(hd) * P + j) * P : nullptr;
        double div_mean = 0.0;
        if (diversity) {
          // div_mean is the beta-weighted mean of the diversity gradient row of (hd, j).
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
            // r = weight_hj * beta_hjm * (value of key m at output k minus the row's weighted
            // mean). The gradient sums r*gt[k] and the curvature sums r*r*h_i[k], each term
            // computed in double and accumulated in float.
            const typename L::D r =
                key_scale * (L::Widen(L::Load(values_by_output.data() + k * P + m)) - L::SplatD(z_hj[k]));
            key_grad += L::Narrow(r * L::SplatD(gt[k]));
            key_hess += L::Narrow(r * r * L::SplatD(h_i[k]));
          }
          if (diversity) {
            // Adds inv_samples * beta_hjm * (div_row[m] - div_mean) to the gradient only.
            key_grad += L::Narrow(L::SplatD(inv_samples) * beta_hjm * (L::LoadD(div_row + m) - L::SplatD(div_mean)));
          }
          L::Store(grad_hj + m, key_grad);
          // eps_damping is added to every curvature entry.
          L::Store(hess_hj + m, key_hess + L::Splat(eps_damping));
        });
      }
    }
  }
}

template <int32_t kP, int32_t kH, int32_t kV>
void GradSamplesDispatched(const GradPass& pass, int32_t begin, int32_t end) {
  DispatchAvx2([&] { GradSamples<kP, kH, kV>(pass, begin, end); });
}

}  // namespace

SelfAttnGradients::SelfAttnGradients(const Config& config, const AttentionEngine& engine_, const SelfAttnLUT& lut_,
                                     const BlockParams& params_, const BlockWork& work_, const std::vector<double>& h_)
    : engine(engine_),
      lut(lut_),
      params(params_),
      work(work_),
      h(h_),
      cache_current(engine_.BetaCacheCurrent(lut_, work_)),
      eta(config.eta_attn),
      inv_samples(1.0 / static_cast<double>(std::max(1, work_.num_samples))),
      eps_damping(static_cast<float>(config.eps_damping)) {}

void SelfAttnGradients::Compute(int32_t begin, int32_t end, float* grad, float* hess) const {
  std::vector<float> scratch;
  // Scratch holds the block's beta only when the cache was stale at construction or has fewer than
  // end rows. Otherwise it stays empty.
  if (!cache_current || end > work.beta_cache.rows) {
    scratch.resize(static_cast<size_t>(end - begin) * params.num_heads * params.num_tokens * params.num_tokens);
  }
  Compute(begin, end, engine.Beta(lut, work, cache_current, begin, end, scratch.data()), grad, hess);
}

void SelfAttnGradients::Compute(int32_t begin, int32_t end, const float* beta, float* grad, float* hess) const {
  const int32_t P = params.num_tokens;
  const int32_t H = params.num_heads;
  const int32_t V = params.num_outputs;
  const GradPass pass{params, work, h, beta, work.num_samples, P, H, V, eta, inv_samples, eps_damping, grad, hess};
  // Only the exact tuned shape gets fully fixed P, H and V. V == 1 fixes V alone, and any other
  // shape reads all three from the pass.
  if (P == kTunedTokens && H == kTunedHeads && V == kTunedOutputs) {
    return GradSamplesDispatched<kTunedTokens, kTunedHeads, kTunedOutputs>(pass, begin, end);
  }
  if (V == 1) return GradSamplesDispatched<0, 0, 1>(pass, begin, end);
  GradSamplesDispatched<0, 0, 0>(pass, begin, end);
}

}  // namespace quorvel
