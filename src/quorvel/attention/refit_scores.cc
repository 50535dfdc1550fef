// The Refitter's Gauss-Newton steps on the readout and self-attention
// parameters; values, heads and Q live in refitter.cc.
#include <algorithm>
#include <cstdint>
#include <vector>

#include "quorvel/common/chunked_partials.h"
#include "quorvel/common/collective.h"
#include "quorvel/common/parallel.h"
#include "quorvel/attention/newton_steps.h"
#include "quorvel/attention/refitter.h"
#include "quorvel/attention/self_attn_grads.h"
#include "quorvel/common/chunked_sum.h"
#include "quorvel/config/config.h"

namespace quorvel {

namespace {

// Bias steps over per-sample blocks of `stride` terms: sums[e] = sum(gs) and
// sums[stride + e] = eps_damping + sum(hs), the offset added first.
std::vector<double> BiasSumsStart(int64_t stride, const Config& config) {
  std::vector<double> sums(2 * stride, 0.0);
  for (int64_t e = 0; e < stride; ++e) sums[stride + e] = config.eps_damping;
  return sums;
}

// beta_e += clip(-sum(gs) / (eps_damping + sum(hs))).
template <class SetBias>
void ApplyBiasSteps(const std::vector<double>& sums, int64_t stride, const Config& config, SetBias&& add_to_bias) {
  for (int64_t e = 0; e < stride; ++e) {
    const double den = sums[stride + e];
    // Only reachable with eps_damping <= 0: no step instead of a division by zero.
    const double step = den > 0.0 ? ClipStep(-sums[e] / den, config.attn_step_clip) : 0.0;
    add_to_bias(e, static_cast<float>(step));
  }
}

template <class SetBias>
void BiasSteps(const std::vector<float>& grads, const std::vector<float>& hessians, int32_t num_samples, int64_t stride,
               const Config& config, SetBias&& add_to_bias) {
  std::vector<double> sums = BiasSumsStart(stride, config);
  ChunkedAccumulateOverRanks(num_samples, sums, [&](int64_t i, double* partial, int32_t) {
    AddBiasTerms(grads.data() + i * stride, hessians.data() + i * stride, stride, partial);
  });
  ApplyBiasSteps(sums, stride, config, add_to_bias);
}

// Adds the self-attention score terms of blocks of samples, in ascending
// order, to the per-leaf systems of the self-attention queries (with
// bias_partials: phi from sa_keys, one term per key token, and the bias sums
// in the chunks of the fixed reduction, chunk c's at c * 2*H*P*P, gradients
// then curvatures) or keys (without: phi from the updated sa_queries, one
// term per query token). The gradients are not kept per sample: each block's
// are computed (samples in parallel ranges), then its terms are added with
// ranges of tokens in parallel. The systems of a token take terms of its own
// leaves only, and each adds its terms sample by sample in ascending order,
// and within a sample in term order. The query sweep keeps the gradients of
// the samples `cache` has room for; a key sweep at the state version the
// cache holds takes those instead of recomputing them.
class SelfAttnSweep {
 public:
  static constexpr int64_t kBlock = AttentionEngine::kHookRun;

  SelfAttnSweep(const BlockParams& params_, const BlockWork& work_, const SelfAttnGradients& gradients_,
                std::vector<VectorSystem>& systems_, double* bias_partials_, SelfAttnGradCache& cache_)
      : params(params_), work(work_), gradients(gradients_), systems(systems_), bias_partials(bias_partials_),
        cache(cache_), reuse(bias_partials_ == nullptr && cache_.version == work_.state_version),
        P(params_.num_tokens), H(params_.num_heads), d(params_.d_attn), N(work_.num_samples),
        HPP(static_cast<int64_t>(H) * P * P), first_vector(P),
        grad(static_cast<size_t>(std::min<int64_t>(N, kBlock) * HPP)), hess(grad.size()),
        num_ranges(std::min<int64_t>(P, CurrentNumThreads())) {
    for (int32_t p = 0; p < P; ++p) first_vector[p] = params.key_offsets[p] / d;
    // The query sweep refills the cache; the caller marks it current once every block is in.
    if (bias_partials != nullptr) cache.version = -1;
  }

  // Samples [block, block_end), at most kBlock; beta of those samples, or
  // nullptr for the gradients' own.
  void AddBlock(int64_t block, int64_t block_end, const float* beta) {
    // Samples before `computed` have their gradients in the cache.
    const int64_t computed = reuse ? std::clamp(cache.rows, block, block_end) : block;
    const int64_t skip = computed - block;
    ParallelForRange(block_end - computed, kGradGrain, [&](int64_t begin, int64_t end, int32_t) {
      const auto first = static_cast<int32_t>(computed + begin);
      const auto last = static_cast<int32_t>(computed + end);
      const int64_t at = (skip + begin) * HPP;
      if (beta != nullptr) {
        gradients.Compute(first, last, beta + at, grad.data() + at, hess.data() + at);
      } else {
        gradients.Compute(first, last, grad.data() + at, hess.data() + at);
      }
    });
    if (bias_partials != nullptr && block < cache.rows) {
      const int64_t kept = (std::min(block_end, cache.rows) - block) * HPP;
      std::copy(grad.begin(), grad.begin() + kept, cache.grad.begin() + block * HPP);
      std::copy(hess.begin(), hess.begin() + kept, cache.hess.begin() + block * HPP);
    }
    ParallelFor(num_ranges, [&](int64_t r, int32_t) {
      const auto first = static_cast<int32_t>(r * P / num_ranges);
      const auto last = static_cast<int32_t>((r + 1) * P / num_ranges);
      std::vector<int64_t> sample_vector(P);
      std::vector<const float*> block_phi(P);
      std::vector<VectorSystem*> block_systems(P);
      int chunk = 0;
      for (int64_t i = block; i < block_end; ++i) {
        const float* grad_i = i < computed ? cache.grad.data() + i * HPP : grad.data() + (i - block) * HPP;
        const float* hess_i = i < computed ? cache.hess.data() + i * HPP : hess.data() + (i - block) * HPP;
        AddSampleTerms(i, grad_i, hess_i, first, last, sample_vector.data(), block_phi.data(), block_systems.data());
        if (bias_partials == nullptr) continue;
        // This range's bias elements are those of its query tokens.
        while (ChunkBegin(chunk + 1, N) <= i) ++chunk;
        double* grad_sums = bias_partials + static_cast<size_t>(chunk) * 2 * HPP;
        double* hess_sums = grad_sums + HPP;
        for (int32_t hd = 0; hd < H; ++hd) {
          for (int64_t e = (static_cast<int64_t>(hd) * P + first) * P; e < (static_cast<int64_t>(hd) * P + last) * P;
               ++e) {
            grad_sums[e] += static_cast<double>(grad_i[e]);
            hess_sums[e] += static_cast<double>(hess_i[e]);
          }
        }
      }
    });
  }

 private:
  static constexpr int64_t kGradGrain = 128;

  // Adds sample i's terms at every head to the systems of tokens [first,
  // last): system s of a head is that of token s's own leaf (none where the
  // leaf is masked), term t has phi of token t's leaf; the scores of (s, t)
  // are at s*system_stride + t*term_stride of the sample's gradients.
  void AddSampleTerms(int64_t i, const float* grad_i, const float* hess_i, int32_t first, int32_t last,
                      int64_t* sample_vector, const float** block_phi, VectorSystem** block_systems) {
    const bool queries = bias_partials != nullptr;
    const std::vector<float>& phi_table = queries ? params.sa_keys : params.sa_queries;
    const int64_t system_stride = queries ? P : 1;
    const int64_t term_stride = queries ? 1 : P;
    uint32_t masked = 0;  // bit p: token p's leaf has no vector
    for (int32_t p = 0; p < P; ++p) {
      const int32_t leaf = work.leaf_index[p * N + i];
      sample_vector[p] = first_vector[p] + static_cast<int64_t>(leaf) * H;
      if (leaf < 0 || leaf >= params.token_leaves[p] || p < first || p >= last) masked |= 1u << p;
    }
    for (int32_t hd = 0; hd < H; ++hd) {
      for (int32_t p = 0; p < P; ++p) {
        block_phi[p] = phi_table.data() + (sample_vector[p] + hd) * d;
        block_systems[p] = (masked >> p) & 1u ? nullptr : &systems[sample_vector[p] + hd];
      }
      const int64_t e = static_cast<int64_t>(hd) * P * P;
      AddTermBlock(block_systems, P, TermBlock{block_phi, P, grad_i + e, hess_i + e, system_stride, term_stride}, d);
    }
  }

  const BlockParams& params;
  const BlockWork& work;
  const SelfAttnGradients& gradients;
  std::vector<VectorSystem>& systems;
  double* bias_partials;
  SelfAttnGradCache& cache;
  const bool reuse;  // a key sweep whose gradients the cache holds
  const int32_t P, H, d;
  const int64_t N, HPP;
  std::vector<int64_t> first_vector;  // vector index of (token p, leaf l, head h) = first_vector[p] + l*H + h
  std::vector<float> grad, hess;      // the block's gradients
  const int64_t num_ranges;
};

}  // namespace

void Refitter::RefitReadout() {
  if (params.attention_mode == AttentionMode::kScoreTree) {
    RefitReadoutScoreTree();
  } else {
    RefitReadoutQK();
  }
  ReadoutBiasStep();
  engine.BuildReadoutLUT(params, readout_lut);
  // At tier 2 the value refit left mixed_values stale: recompute them so
  // output and the self-attention gradients describe the current state. The
  // pass has beta at hand, so it also gathers RefitSelfAttn's query systems.
  if (work.tier <= 1) {
    engine.Forward(params, readout_lut, self_attn_lut, grad, hess, work, false, ForwardOpts::AfterReadoutRefit(false));
    return;
  }
  ResetSelfAttnQueries();
  const SelfAttnGradients gradients(config, engine, self_attn_lut, params, work, hess);
  SelfAttnSweep sweep(params, work, gradients, pending_query_systems, pending_bias_partials.data(),
                      work.sa_grad_cache);
  engine.Forward(params, readout_lut, self_attn_lut, grad, hess, work, false, ForwardOpts::AfterReadoutRefit(true),
                 [&](int64_t begin, int64_t end, const float* beta) { sweep.AddBlock(begin, end, beta); });
  pending_version = work.sa_grad_cache.version = work.state_version;
}

// Every per-leaf sum below is accumulated in one ascending pass over the
// samples, which is each leaf's sample order, so a leaf's terms arrive in the
// same order as through csr while the sample-major buffers are read linearly.

void Refitter::RefitReadoutScoreTree() {
  const int32_t P = params.num_tokens;
  const int32_t H = params.num_heads;
  const int32_t G = params.gate_leaves;
  const int32_t HP = H * P;
  const int64_t N = num_samples;
  std::vector<double> sum_grad(static_cast<size_t>(G) * HP, 0.0);
  std::vector<double> sum_hess(static_cast<size_t>(G) * HP, 0.0);
  std::vector<int64_t> leaf_count(G, 0);
  for (int64_t i = 0; i < N; ++i) {
    const int32_t g = work.leaf_index[P * N + i];
    if (g < 0 || g >= G) continue;
    ++leaf_count[g];
    for (int32_t e = 0; e < HP; ++e) {
      sum_grad[g * HP + e] += work.readout_grad[i * HP + e];
      sum_hess[g * HP + e] += work.readout_hess[i * HP + e];
    }
  }
  AllReduceSum(sum_grad.data(), sum_grad.size());
  AllReduceSum(sum_hess.data(), sum_hess.size());
  AllReduceSum(leaf_count.data(), leaf_count.size());
  const double lambda_z = config.lambda_z;
  for (int32_t g = 0; g < G; ++g) {
    if (leaf_count[g] == 0) continue;
    for (int32_t e = 0; e < HP; ++e) {
      // Row (g, h) of the table is the P scores of head h: entry g*H*P + h*P + p.
      float& score = params.gate_table[static_cast<int64_t>(g) * HP + e];
      const double num = lambda_z * static_cast<double>(score) + sum_grad[g * HP + e];
      score += static_cast<float>(FlooredNewtonStep(num, lambda_z + sum_hess[g * HP + e], config.eps_damping));
    }
  }
}

void Refitter::RefitReadoutQK() {
  const int32_t P = params.num_tokens;
  const int32_t H = params.num_heads;
  const int32_t G = params.gate_leaves;
  const int32_t d = params.d_attn;
  const int32_t HP = H * P;
  const int64_t N = num_samples;
  if (d < 1) return;
  // Vector index of (token p, leaf l, head h) = first_vector[p] + l*H + h.
  std::vector<int64_t> first_vector(P);
  for (int32_t p = 0; p < P; ++p) first_vector[p] = params.key_offsets[p] / d;
  auto key_index = [&](int32_t p, int64_t leaf, int32_t hd) { return first_vector[p] + leaf * H + hd; };
  const float* keys = params.keys.data();
  const float* queries = params.gate_table.data();
  std::vector<VectorSystem> systems(static_cast<size_t>(G) * H);
  for (VectorSystem& system : systems) system.Reset(d, OnFirstRank(config.lambda_q));

  auto head_block = [&](const float* const* phi, int64_t i, int32_t hd, int32_t num_terms, int64_t system_stride,
                        int64_t term_stride) {
    const int64_t e = i * HP + hd * P;
    return TermBlock{phi, num_terms, work.readout_grad.data() + e, work.readout_hess.data() + e, system_stride,
                     term_stride};
  };
  // Every system below belongs to one head, so ranges of heads run in
  // parallel; each system still takes its terms sample by sample in order.
  const int64_t num_ranges = std::min<int64_t>(H, CurrentNumThreads());
  auto for_head_ranges = [&](auto&& body) {
    ParallelFor(num_ranges, [&](int64_t r, int32_t) {
      body(static_cast<int32_t>(r * H / num_ranges), static_cast<int32_t>((r + 1) * H / num_ranges));
    });
  };

  // Query of (gate leaf g, head h): one term per token p, phi = k[p][l_p(i)][h].
  for_head_ranges([&](int32_t first_head, int32_t last_head) {
    std::vector<const float*> block_phi(P);
    for (int64_t i = 0; i < N; ++i) {
      const int32_t g = work.leaf_index[P * N + i];
      if (g < 0 || g >= G) continue;
      for (int32_t hd = first_head; hd < last_head; ++hd) {
        for (int32_t p = 0; p < P; ++p) block_phi[p] = keys + key_index(p, work.leaf_index[p * N + i], hd) * d;
        VectorSystem* system = &systems[g * H + hd];
        AddTermBlock(&system, 1, head_block(block_phi.data(), i, hd, P, 0, 1), d);
      }
    }
  });
  AllReduceSystems(systems);
  for (int32_t hd = 0; hd < H; ++hd) {
    for (int32_t g = 0; g < G; ++g) {
      ApplyVectorStep(systems[g * H + hd], params.gate_table.data() + (static_cast<int64_t>(g) * H + hd) * d, d,
                      config.lambda_q, config.eps_damping);
    }
  }

  // Key of (token p, leaf l, head h): phi = the query just updated; the
  // gradients are still those from before the query step.
  systems.assign(params.key_offsets[P] / d, VectorSystem());
  for (VectorSystem& system : systems) system.Reset(d, OnFirstRank(config.lambda_k));
  for_head_ranges([&](int32_t first_head, int32_t last_head) {
    std::vector<VectorSystem*> block_systems(P);
    for (int64_t i = 0; i < N; ++i) {
      const int64_t g = work.leaf_index[P * N + i];
      for (int32_t hd = first_head; hd < last_head; ++hd) {
        const float* phi = queries + (g * H + hd) * d;
        for (int32_t p = 0; p < P; ++p) {
          const int32_t l = work.leaf_index[p * N + i];
          block_systems[p] = l < 0 || l >= params.token_leaves[p] ? nullptr : &systems[key_index(p, l, hd)];
        }
        AddTermBlock(block_systems.data(), P, head_block(&phi, i, hd, 1, 1, 0), d);
      }
    }
  });
  AllReduceSystems(systems);
  for (size_t v = 0; v < systems.size(); ++v) {
    ApplyVectorStep(systems[v], params.keys.data() + v * d, d, config.lambda_k, config.eps_damping);
  }
}

void Refitter::ReadoutBiasStep() {
  const int32_t P = params.num_tokens;
  BiasSteps(work.readout_grad, work.readout_hess, num_samples, static_cast<int64_t>(params.num_heads) * P, config,
            [&](int64_t e, float step) { params.readout_bias[e / P][e % P] += step; });
}

void Refitter::RefitSelfAttn() {
  if (work.tier <= 1) return;
  const int32_t P = params.num_tokens;
  const int32_t d = params.d_attn;
  const int64_t N = num_samples;
  const int64_t HPP = static_cast<int64_t>(params.num_heads) * P * P;
  const SelfAttnGradients gradients(config, engine, self_attn_lut, params, work, hess);

  // Query of (token j, leaf a, head h): one term per key token m, masked or
  // not, phi = Ks[m][l_m(i)][h]. The pass that ended RefitReadout gathered
  // them unless something ran since.
  if (pending_version != work.state_version) {
    ResetSelfAttnQueries();
    SelfAttnSweep sweep(params, work, gradients, pending_query_systems, pending_bias_partials.data(),
                        work.sa_grad_cache);
    for (int64_t block = 0; block < N; block += SelfAttnSweep::kBlock) {
      sweep.AddBlock(block, std::min(N, block + SelfAttnSweep::kBlock), nullptr);
    }
    work.sa_grad_cache.version = work.state_version;
  }
  pending_version = -1;
  std::vector<double> bias_sums = BiasSumsStart(HPP, config);
  // Alone, the chunks go straight into the sums; with ranks, as
  // ChunkedAccumulateOverRanks sums: each rank's chunks from 0.0, then the
  // ranks in order.
  const bool alone = CurrentCollective() == nullptr;
  std::vector<double> rank_sums(alone ? 0 : static_cast<size_t>(2) * HPP, 0.0);
  double* into = alone ? bias_sums.data() : rank_sums.data();
  for (int c = 0; c < kNumSumChunks; ++c) {
    for (int64_t e = 0; e < 2 * HPP; ++e) into[e] += pending_bias_partials[static_cast<size_t>(c) * 2 * HPP + e];
  }
  if (!alone) {
    AllReduceSum(rank_sums.data(), rank_sums.size());
    for (int64_t e = 0; e < 2 * HPP; ++e) bias_sums[e] += rank_sums[e];
  }
  AllReduceSystems(pending_query_systems);
  for (size_t v = 0; v < pending_query_systems.size(); ++v) {
    ApplyVectorStep(pending_query_systems[v], params.sa_queries.data() + v * d, d, config.lambda_q,
                    config.eps_damping);
  }

  // Key of (token m, leaf b, head h): one term per query token j, with the
  // queries just updated.
  std::vector<VectorSystem> systems(params.key_offsets[P] / d);
  for (VectorSystem& system : systems) system.Reset(d, OnFirstRank(config.lambda_k));
  SelfAttnSweep sweep(params, work, gradients, systems, nullptr, work.sa_grad_cache);
  for (int64_t block = 0; block < N; block += SelfAttnSweep::kBlock) {
    sweep.AddBlock(block, std::min(N, block + SelfAttnSweep::kBlock), nullptr);
  }
  AllReduceSystems(systems);
  for (size_t v = 0; v < systems.size(); ++v) {
    ApplyVectorStep(systems[v], params.sa_keys.data() + v * d, d, config.lambda_k, config.eps_damping);
  }

  ApplyBiasSteps(bias_sums, HPP, config, [&](int64_t e, float step) {
    params.sa_bias[e / (P * P)][(e / P) % P][e % P] += step;
  });

  engine.BuildSelfAttnLUT(params, self_attn_lut);
  engine.Forward(params, readout_lut, self_attn_lut, grad, hess, work, false, ForwardOpts::AfterSelfAttnRefit());
}

void Refitter::ResetSelfAttnQueries() {
  const int64_t HPP = static_cast<int64_t>(params.num_heads) * params.num_tokens * params.num_tokens;
  pending_query_systems.assign(params.key_offsets[params.num_tokens] / params.d_attn, VectorSystem());
  for (VectorSystem& system : pending_query_systems) system.Reset(params.d_attn, OnFirstRank(config.lambda_q));
  pending_bias_partials.assign(static_cast<size_t>(kNumSumChunks) * 2 * HPP, 0.0);
}

}  // namespace quorvel
