/*
 * Builds a small attention training block for the tests, with a shape, a config, random per-sample
 * gradients and curvatures, random leaf assignments, parameters, an engine, lookup tables and a
 * first full forward pass. Helpers then run further passes, extract self-attention gradients and
 * curvatures, wrap the block in a refitter, capture debug logging, compare work buffers bitwise,
 * and compute a plain double-precision output for one sample. The tables are built from the
 * parameters, so any parameter change must be followed by RebuildTables before the next Run.
 */
#include "training_block_fixture.h"

#include <algorithm>
#include <cmath>
#include <random>
#include <utility>

#include <gtest/gtest.h>

#include "quorvel/attention/self_attn_grads.h"
#include "quorvel/common/log.h"
#include "quorvel/common/same_bits.h"

namespace quorvel {
namespace testing_attention {

BlockShape Shape(int32_t num_samples, int32_t P, int32_t H, int32_t V, int32_t tier, const char* mode) {
  BlockShape s;
  s.num_samples = num_samples;
  s.num_tokens = P;
  s.num_heads = H;
  s.num_outputs = V;
  s.tier = tier;
  s.attention_mode = mode;
  return s;
}

Config TrainingBlock::DefaultConfig() {
  Config config;
  config.objective = "regression";
  config.lambda_div = 0.0;
  return config;
}

// The shape overrides the config's tier, attention mode and d_attn. Every mask has its low P bits
// set, so each token sees every token.
TrainingBlock::TrainingBlock(const BlockShape& shape_, const Config& config_) : shape(shape_), config(config_) {
  const int32_t N = shape.num_samples;
  const int32_t P = shape.num_tokens;
  const int32_t V = shape.num_outputs;
  config.tier = shape.tier;
  config.attention_mode = shape.attention_mode;
  config.d_attn = shape.d_attn;
  plan.num_tokens = P;
  plan.token_features.assign(P, {});
  plan.attn_masks.assign(P, (1u << P) - 1u);

  // A fixed seed makes g, h and the leaves repeat for equal shapes. h is drawn from [0.5, 2), so
  // Newton divisors built from it stay positive.
  std::mt19937 rng(shape.seed);
  std::normal_distribution<double> normal(0.0, 1.0);
  std::uniform_real_distribution<double> positive(0.5, 2.0);
  g.resize(static_cast<size_t>(N) * V);
  h.resize(static_cast<size_t>(N) * V);
  for (auto& x : g) x = normal(rng);
  for (auto& x : h) x = positive(rng);

  // attn_cache_mb is converted to bytes by shifting it left by 20.
  work.Allocate(N, P, shape.num_heads, V, shape.tier, int64_t{config.attn_cache_mb} << 20);
  std::vector<int32_t> token_leaves(P, shape.token_leaf_count);
  // There are P + 1 rows, laid out as row t * N + i. Rows 0 to P-1 are token trees, and row P is
  // the gate tree with gate_leaves leaves.
  for (int32_t t = 0; t <= P; ++t) {
    const int32_t leaves = t < P ? shape.token_leaf_count : shape.gate_leaves;
    std::uniform_int_distribution<int32_t> pick(0, leaves - 1);
    for (int32_t i = 0; i < N; ++i) work.leaf_index[static_cast<int64_t>(t) * N + i] = static_cast<int16_t>(pick(rng));
  }
  params.Init(P, shape.num_heads, V, shape.d_attn, config.Mode(), shape.gate_leaves, token_leaves, shape.tier);
  engine = std::make_unique<AttentionEngine>(config, N, plan);
  // The tables are built before the first Run because Forward reads them.
  engine->InitParams(params, g, h, work);
  RebuildTables();
  Run(ForwardOpts::All());
}

// The same seed and scale give the same parameters. The rho values are re-derived from their
// logits and the tables are rebuilt so that the next pass sees the new values.
void TrainingBlock::Randomize(uint32_t seed, float scale) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> u(-scale, scale);
  for (auto* values : {&params.leaf_values, &params.gate_table, &params.keys, &params.sa_queries, &params.sa_keys,
                       &params.rho_logits, &params.rho_a_logits}) {
    for (float& x : *values) x = u(rng);
  }
  for (auto& row : params.readout_bias) for (float& x : row) x = u(rng);
  for (auto& head : params.sa_bias) for (auto& row : head) for (float& x : row) x = u(rng);
  params.UpdateRho();
  params.UpdateRhoA();
  RebuildTables();
}

void TrainingBlock::RebuildTables() {
  engine->BuildReadoutLUT(params, readout_lut);
  // Only tier 2 and above use self-attention, so no self-attention table is built below that.
  if (shape.tier >= 2) engine->BuildSelfAttnLUT(params, self_attn_lut);
}

void TrainingBlock::Run(const ForwardOpts& opts, bool attention_frozen) {
  engine->Forward(params, readout_lut, self_attn_lut, g, h, work, attention_frozen, opts);
}

namespace {

// Both halves of SelfAttnGradients over all samples: first the gradients, then the curvatures.
std::vector<float> AllSelfAttnGrads(const TrainingBlock& block) {
  // Each sample has H*P*P entries. The buffer holds all N gradient blocks first and then all N
  // curvature blocks. For example, H=2, P=3 and N=60 give 1080 of each.
  const int64_t stride = static_cast<int64_t>(block.params.num_heads) * block.params.num_tokens * block.params.num_tokens;
  const int32_t N = block.shape.num_samples;
  std::vector<float> out(static_cast<size_t>(2 * stride * N));
  SelfAttnGradients(block.config, *block.engine, block.self_attn_lut, block.params, block.work, block.h)
      .Compute(0, N, out.data(), out.data() + stride * N);
  return out;
}

}  // namespace

std::vector<float> TrainingBlock::SelfAttnGrads() const {
  std::vector<float> all = AllSelfAttnGrads(*this);
  all.resize(all.size() / 2);
  return all;
}

std::vector<float> TrainingBlock::Beta() const {
  std::vector<float> beta(static_cast<size_t>(shape.num_samples) * params.num_heads * params.num_tokens *
                          params.num_tokens);
  // This covers every sample in one call, laid out in the same H*P*P-per-sample order.
  engine->Beta(self_attn_lut, work, false, 0, shape.num_samples, beta.data());
  return beta;
}

std::vector<float> TrainingBlock::SelfAttnHess() const {
  const std::vector<float> all = AllSelfAttnGrads(*this);
  return std::vector<float>(all.begin() + all.size() / 2, all.end());
}

Refitter MakeRefitter(TrainingBlock& block) {
  Refitter refitter(block.config, block.g, block.h, block.work, block.params, *block.engine, block.readout_lut,
                    block.self_attn_lut, block.csr);
  // BuildCSR groups the samples by leaf before any refit call can use the refitter.
  refitter.BuildCSR();
  return refitter;
}

Refit::Refit(TrainingBlock& b, bool attention_frozen)
    : refitter(MakeRefitter(b)),
      search(b.config, refitter, b.params, b.work, *b.engine, b.readout_lut, b.self_attn_lut, b.g, b.h,
             attention_frozen) {}

// The log level is raised to Debug and stderr is captured until Text is called.
DebugLog::DebugLog() : previous_(GlobalLogLevel()) {
  GlobalLogLevel() = static_cast<int32_t>(LogLevel::Debug);
  ::testing::internal::CaptureStderr();
}

DebugLog::~DebugLog() {
  // Calling Text here ends the capture even if the test never read it. The level is restored only
  // afterwards.
  Text();
  GlobalLogLevel() = previous_;
}

std::string DebugLog::Text() {
  // GetCapturedStderr ends the capture, so the first result is stored and later calls return that
  // stored copy.
  if (!captured_) text_ = ::testing::internal::GetCapturedStderr();
  captured_ = true;
  return text_;
}

namespace {

std::vector<double> SoftmaxD(const std::vector<double>& scores) {
  // Subtracting the maximum keeps exp from overflowing. If every score is -1e300, each difference
  // is 0 and the weights come out uniform. For example, scores {0, ln 3} give {0.25, 0.75}.
  const double mx = *std::max_element(scores.begin(), scores.end());
  std::vector<double> out(scores.size());
  double z = 0.0;
  for (size_t p = 0; p < scores.size(); ++p) z += out[p] = std::exp(scores[p] - mx);
  for (double& x : out) x /= z;
  return out;
}

double DotD(const float* a, const float* b, int32_t d) {
  double sum = 0.0;
  for (int32_t m = 0; m < d; ++m) sum += static_cast<double>(a[m]) * b[m];
  return sum;
}

}  // namespace

void ExpectSameWork(const BlockWork& actual, const BlockWork& expected) {
  const std::pair<const char*, std::vector<float> BlockWork::*> floats[] = {
      {"alpha", &BlockWork::alpha},           {"log_alpha", &BlockWork::log_alpha},
      {"readout_weight", &BlockWork::readout_weight},
      {"value_weight", &BlockWork::value_weight}, {"mixed_values", &BlockWork::mixed_values},
      {"readout_grad", &BlockWork::readout_grad}, {"readout_hess", &BlockWork::readout_hess}};
  // Comparisons are bitwise, and the field name is attached to any failure.
  for (const auto& [name, field] : floats) EXPECT_TRUE(SameBits(actual.*field, expected.*field)) << name;
  const std::pair<const char*, std::vector<double> BlockWork::*> doubles[] = {
      {"output", &BlockWork::output},
      {"grad_target", &BlockWork::grad_target},
      {"head_stats", &BlockWork::head_stats},
      {"diversity_grad", &BlockWork::diversity_grad}};
  for (const auto& [name, field] : doubles) EXPECT_TRUE(SameBits(actual.*field, expected.*field)) << name;
  EXPECT_EQ(actual.head_stats_valid, expected.head_stats_valid);
}

// This is a direct double-precision model of one sample. Each token weight is w[p] = sum over
// heads of rho[h] * softmax(score)[p]. With frozen attention each softmax is replaced by the
// uniform 1/P.
std::vector<double> ReferenceOutput(const TrainingBlock& block, int32_t i, bool attention_frozen) {
  const BlockParams& bp = block.params;
  const int32_t P = bp.num_tokens, H = bp.num_heads, V = bp.num_outputs, d = bp.d_attn;
  const double scale = 1.0 / std::sqrt(static_cast<double>(d));
  const int32_t gate = block.Leaf(P, i);
  std::vector<double> w(P, 0.0);
  for (int32_t h = 0; h < H; ++h) {
    std::vector<double> alpha(P, 1.0 / P);
    if (!attention_frozen) {
      std::vector<double> s(P);
      for (int32_t p = 0; p < P; ++p) {
        const int32_t l = block.Leaf(p, i);
        if (bp.attention_mode == AttentionMode::kScoreTree) {
          // In score-tree mode the gate table stores each token's score directly. Otherwise the
          // score is the gate query dotted with the token's leaf key, scaled by 1/sqrt(d).
          s[p] = bp.gate_table[(gate * H + h) * bp.query_dim + p];
        } else {
          s[p] = DotD(&bp.gate_table[(gate * H + h) * bp.query_dim], &bp.keys[bp.key_offsets[p] + (l * H + h) * d], d) * scale;
        }
        s[p] += bp.readout_bias[h][p];
      }
      alpha = SoftmaxD(s);
    }
    for (int32_t p = 0; p < P; ++p) w[p] += bp.rho[h] * alpha[p];
  }
  std::vector<double> v(P * V), mv(P * V);
  for (int32_t p = 0; p < P; ++p)
    for (int32_t k = 0; k < V; ++k) v[p * V + k] = bp.leaf_values[bp.value_offsets[p] + block.Leaf(p, i) * V + k];
  mv = v;
  const bool masks = block.config.attn_mask != "full";
  // At tier 2, each token's value becomes (1 - eta) times its own value plus eta times, summed
  // over heads, rho_a[h] times the beta-weighted values of all tokens. Masked keys get -1e300,
  // which makes their beta 0.
  if (block.shape.tier >= 2 && !attention_frozen) {
    const double eta = block.config.eta_attn;
    for (int32_t j = 0; j < P; ++j) {
      for (int32_t k = 0; k < V; ++k) mv[j * V + k] = (1.0 - eta) * v[j * V + k];
      for (int32_t h = 0; h < H; ++h) {
        std::vector<double> s(P);
        const int32_t a = block.Leaf(j, i);
        for (int32_t m = 0; m < P; ++m) {
          const int32_t b = block.Leaf(m, i);
          s[m] = DotD(&bp.sa_queries[bp.key_offsets[j] + (a * H + h) * d], &bp.sa_keys[bp.key_offsets[m] + (b * H + h) * d], d) *
                     scale + bp.sa_bias[h][j][m];
          if (masks && !((block.plan.attn_masks[j] >> m) & 1u)) s[m] = -1e300;
        }
        const std::vector<double> beta = SoftmaxD(s);
        for (int32_t m = 0; m < P; ++m)
          for (int32_t k = 0; k < V; ++k) mv[j * V + k] += eta * bp.rho_a[h] * beta[m] * v[m * V + k];
      }
    }
  }
  std::vector<double> f(V, 0.0);
  // The output is the readout-weighted sum of the mixed values, one entry for each of the V
  // outputs.
  for (int32_t p = 0; p < P; ++p)
    for (int32_t k = 0; k < V; ++k) f[k] += w[p] * mv[p * V + k];
  return f;
}

}  // namespace testing_attention
}  // namespace quorvel
