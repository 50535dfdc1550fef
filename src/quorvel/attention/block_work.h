#pragma once

#include <cstdint>
#include <vector>

namespace quorvel {

// What one Forward pass recomputes; everything not selected keeps its value.
struct ForwardOpts {
  uint8_t readout = 0;          // alpha, log_alpha from the readout table
  uint8_t self_attn = 0;        // mixed_values (tier 2, not frozen)
  uint8_t value_weights = 0;    // value_weight
  uint8_t readout_grads = 0;    // readout_grad, readout_hess
  uint8_t self_attn_grads = 0;  // diversity_grad, for the self-attention gradients
  uint8_t head_stats = 0;       // head_stats at the end of the pass
  uint8_t head_terms = 0;       // head_mix_terms (tier 2, self_attn set)

  // The passes the trainer, the refits and the line search run.
  // Everything, head statistics included.
  static constexpr ForwardOpts All() { return {1, 1, 1, 1, 1, 1}; }
  // Before the first refit: attention, value weights and readout gradients;
  // head statistics come from fitted attention only, and RefitSelfAttn reads
  // the self-attention gradients of the pass that ends RefitReadout.
  static constexpr ForwardOpts Start() { return {1, 1, 1, 1, 0, 0}; }
  // After RefitReadout: new readout attention, and at tier 2 fresh mixing and
  // self-attention gradients for RefitSelfAttn.
  static constexpr ForwardOpts AfterReadoutRefit(bool self_attention) {
    return {1, self_attention, 0, 0, self_attention, 0};
  }
  // After RefitSelfAttn: new mixing, and the terms RefitHeads sums, while
  // beta is at hand.
  static constexpr ForwardOpts AfterSelfAttnRefit() { return {0, 1, 0, 0, 0, 0, 1}; }
  // After RefitHeads: the value weights and readout gradients the next value
  // and readout refits read.
  static constexpr ForwardOpts AfterHeadsRefit(bool self_attention) { return {0, self_attention, 1, 1, 0, 0}; }
  // A line-search trial: just enough for Q.
  static constexpr ForwardOpts SearchTrial() { return {1, 1, 0, 0, 0, 0}; }
  // The pass that ends a line search; attention and mixing are redone unless
  // the last trial computed them from the final parameters.
  static constexpr ForwardOpts SearchEnd(bool trial_state_current) {
    return {!trial_state_current, !trial_state_current, 1, 1, 0, 0};
  }
};

// The self-attention weights beta of the first `rows` samples, with the
// inputs they were computed from; beta is a function of the self-attention
// table, the token leaves and the mask words only. Sized to the cache budget
// (attn_cache_mb): a small fit keeps all its beta, a large one recomputes the rest.
struct BetaCache {
  int64_t rows = 0;
  std::vector<float> beta;  // [((i*H + h)*P + j)*P + m], i < rows
  bool valid = false;       // beta holds the softmax of the inputs below
  int32_t max_leaves = 0;   // Lmax of the table
  std::vector<float> table;         // self-attention table used
  std::vector<int16_t> leaf_index;  // token leaves used, [t*rows + i], t < P
  std::vector<uint32_t> masks;      // mask word applied to each query token
};

// The self-attention gradients and curvatures (SelfAttnGradients) of the
// first `rows` samples, as the query sweep of RefitSelfAttn computed them at
// work.state_version `version`; the key sweep that follows reads the same
// ones, so it takes those from here and recomputes only the rest.
struct SelfAttnGradCache {
  int64_t rows = 0;
  std::vector<float> grad;  // [i*H*P*P + (h*P + j)*P + m], i < rows
  std::vector<float> hess;  // layout of grad
  int64_t version = -1;     // -1: holds nothing
};

// Per-sample buffers of the block being fitted, sample-major (sample i first).
// Reused by every iteration, so head_stats carries over. The self-attention
// weights beta (H*P*P per sample) and the self-attention gradients are kept
// only within the cache budget (beta_cache first, then sa_grad_cache): every
// other user recomputes those of a block of samples (AttentionEngine::Beta,
// SelfAttnGradients), which keeps a fit's memory from growing with P*P*H per
// row beyond the budget.
struct BlockWork {
  int32_t num_samples = 0;  // N
  int32_t num_tokens = 0;   // P
  int32_t num_heads = 0;    // H
  int32_t num_outputs = 0;  // V
  int32_t tier = 0;
  std::vector<int16_t> leaf_index;  // [t*N + i], tree t = P is the gate tree
  std::vector<float> alpha;           // readout attention [(i*H + h)*P + p]
  std::vector<float> log_alpha;       // layout of alpha
  std::vector<float> readout_weight;  // w[i][p] at i*P + p
  std::vector<float> value_weight;    // df/dv of token p's leaf at i*P + p
  std::vector<float> mixed_values;    // [(i*P + p)*V + k]
  std::vector<double> output;         // block output f at i*V + k, before learning rate
  std::vector<double> grad_target;    // g + h*f at i*V + k
  std::vector<float> readout_grad;    // dQ/d readout score, layout of alpha
  std::vector<float> readout_hess;    // its Gauss-Newton curvature + eps_damping
  // Gradient of the head-diversity penalty [(h*P + j)*P + m] that the
  // self-attention gradients (self_attn_grads.h) of the last pass with
  // self_attn_grads include; empty when they include none.
  std::vector<double> diversity_grad;
  std::vector<double> head_stats;     // mean of beta over samples [(h*P + j)*P + m]; tier 2
  bool head_stats_valid = false;
  // The terms each sample adds to the self-attention head-weight sums of
  // RefitHeads (HeadMixTerms), at i*2*H*V; tier 2. Valid only from the pass
  // that computed them (head_terms set) until work or the leaf values change.
  std::vector<double> head_mix_terms;
  bool head_mix_terms_valid = false;
  BetaCache beta_cache;            // tier 2; not part of the results
  SelfAttnGradCache sa_grad_cache;  // tier 2; not part of the results
  // Counts the passes and value refits that changed the buffers, so that a
  // refit can tell whether they are still those it saw.
  int64_t state_version = 0;

  // cache_bytes: the budget of the tier-2 caches (attn_cache_mb in bytes).
  void Allocate(int32_t N, int32_t P, int32_t H, int32_t V, int32_t tier, int64_t cache_bytes);
};

}  // namespace quorvel
