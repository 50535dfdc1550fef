/*
 * Runs the per-sample forward pass of an attention block over a range of samples. From each
 * sample's leaf indices it rebuilds the head softmax alpha and log_alpha, the readout weights w,
 * the values (mixed across tokens or not), the output f and grad_target g + h*f. As the
 * ForwardOpts flags ask, it also writes the value weights c, the self-attention head terms, and
 * the readout score gradients and Hessians. Each sample writes only its own rows of the BlockWork
 * arrays, while the SamplePass scratch vectors (leaf, scores, values, z, column_sums) are reused
 * from one sample to the next. PickSampleKernel picks a template instance with P, H and V fixed at
 * compile time where the shape allows, run through the AVX2 build where the machine has it.
 */
#include "quorvel/attention/sample_forward.h"

#include "quorvel/common/limits.h"
#include "quorvel/simd/beta_columns.h"
#include "quorvel/simd/cpu_features.h"
#include "quorvel/simd/lanes.h"
#include "quorvel/simd/softmax.h"

namespace quorvel {

namespace {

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
  const float eps_damping = pass.eps_damping;
  const bool self_attention = pass.self_attention;
  const bool mix_tokens = pass.mix_tokens;
  const float* rho_a = params.rho_a.data();
  std::vector<int32_t>& leaf = pass.leaf;
  std::vector<float>& scores = pass.scores;
  std::vector<float>& values = pass.values;
  std::vector<double>& z = pass.z;
  std::vector<double>& column_sums = pass.column_sums;
  for (int32_t i = begin; i < end; ++i) {
    // leaf_index is token-major, with N entries per row. The loop reads P+1 rows, and row P holds
    // the gate tree's leaf that every score lookup below uses.
    for (int32_t t = 0; t <= P; ++t) leaf[t] = work.leaf_index[static_cast<int64_t>(t) * N + i];
    const int32_t gate_leaf = leaf[P];
    float* alpha = work.alpha.data() + static_cast<int64_t>(i) * HP;
    float* log_alpha = work.log_alpha.data() + static_cast<int64_t>(i) * HP;
    // Without opts.readout, alpha and log_alpha keep what an earlier pass stored for this sample.
    if (opts.readout) {
      for (int32_t hd = 0; hd < H; ++hd) {
        for (int32_t p = 0; p < P; ++p) scores[hd * P + p] = readout_lut.Score(hd, p, gate_leaf, leaf[p]);
      }
      SoftmaxRows(scores.data(), H, P, alpha, log_alpha);
    }

    float* w = work.readout_weight.data() + static_cast<int64_t>(i) * P;
    // w[p] is the rho-weighted sum of the heads' attention on token p. For example, rho = [0.6,
    // 0.4] and alpha = [0.5, 0.25] give w = 0.3 + 0.1 = 0.4.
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
    // The pass's beta block starts at sample beta_begin and holds H*P*P entries per sample, laid
    // out as [head][query token][key token].
    const float* beta = pass.beta != nullptr ? pass.beta + static_cast<int64_t>(i - pass.beta_begin) * HP * P : nullptr;
    if (!self_attention) {
      for (int32_t e = 0; e < P * V; ++e) mixed[e] = values[e];
    } else if (mix_tokens) {
      // mv[j][k] sums over heads (outer) and key tokens (inner).
      double* sums = column_sums.data();
      for (int32_t k = 0; k < V; ++k) {
        BetaColumnSums(beta, H, P, values.data() + k, V, rho_a, sums);
        for (int32_t j = 0; j < P; ++j) {
          // Blends the beta mix with the token's own value. For example, eta = 0.25, a column sum
          // of 2 and a value of 1 give 0.5 + 0.75 = 1.25.
          mixed[j * V + k] = static_cast<float>(eta * sums[j] + static_cast<double>(values[j * V + k]) * (1.0 - eta));
        }
      }
    }

    double* f = work.output.data() + static_cast<int64_t>(i) * V;
    for (int32_t k = 0; k < V; ++k) {
      double sum = 0.0;
      // Each product is formed in float and widened before it joins the double sum.
      for (int32_t p = 0; p < P; ++p) sum += static_cast<double>(w[p] * mixed[p * V + k]);
      f[k] = sum;
    }

    // c[p] is the slope of f in token p's leaf value. RefitValues reads it for its per-leaf Newton
    // sums and its in-place output update.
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
    // grad_target is the gradient of g*f + h*f^2/2 at the new output, the same form RefitValues
    // keeps current after its own steps.
    for (int32_t k = 0; k < V; ++k) gt[k] = g_i[k] + h_i[k] * f[k];

    if (pass.head_terms) {
      HeadMixTerms(beta, values.data(), w, gt, h_i, rho_a, H, P, V, eta, pass.head_scratch,
                   work.head_mix_terms.data() + static_cast<int64_t>(i) * 2 * H * V);
    }

    if (opts.readout_grads) {
      float* grad_out = work.readout_grad.data() + static_cast<int64_t>(i) * HP;
      float* hess_out = work.readout_hess.data() + static_cast<int64_t>(i) * HP;
      for (int32_t hd = 0; hd < H; ++hd) {
        const float* alpha_h = alpha + hd * P;
        const float* log_alpha_h = log_alpha + hd * P;
        for (int32_t k = 0; k < V; ++k) {
          double sum = 0.0;
          // z[k] is head hd's attention-weighted mixed value. So mixed[p][k] - z[k], scaled by
          // rho*alpha below, is the softmax derivative of f[k] with respect to score (hd, p).
          for (int32_t p = 0; p < P; ++p) sum += static_cast<double>(alpha_h[p] * mixed[p * V + k]);
          z[k] = sum;
        }
        double entropy = 0.0;
        if (lambda_ent > 0.0) {
          for (int32_t p = 0; p < P; ++p) {
            // entropy here is the sum of alpha*(log alpha + 1), the mean that the entropy gradient
            // subtracts per token.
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
          // The damping floor is added to every stored Hessian entry.
          L::Store(hess_out + hd * P + p, hs + L::Splat(eps_damping));
        });
      }
    }

  }
}

template <int32_t kP, int32_t kH, int32_t kV>
void ForwardSamplesDispatched(SamplePass& pass, int32_t begin, int32_t end) {
  DispatchAvx2([&] { ForwardSamples<kP, kH, kV>(pass, begin, end); });
}

}  // namespace

SampleKernel PickSampleKernel(int32_t P, int32_t H, int32_t V) {
  // Only the tuned shape fixes all three sizes. Otherwise V == 1 fixes V alone, and every other
  // shape reads P, H and V at run time.
  if (P == kTunedTokens && H == kTunedHeads && V == kTunedOutputs) {
    return ForwardSamplesDispatched<kTunedTokens, kTunedHeads, kTunedOutputs>;
  }
  if (V == 1) return ForwardSamplesDispatched<0, 0, 1>;
  return ForwardSamplesDispatched<0, 0, 0>;
}

}  // namespace quorvel
