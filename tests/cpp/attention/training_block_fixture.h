#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "quorvel/attention/attention_engine.h"
#include "quorvel/attention/block_params.h"
#include "quorvel/attention/block_work.h"
#include "quorvel/attention/line_search.h"
#include "quorvel/attention/readout_lut.h"
#include "quorvel/attention/refitter.h"
#include "quorvel/attention/self_attn_lut.h"
#include "quorvel/config/config.h"
#include "quorvel/data/token_plan.h"

namespace quorvel {
namespace testing_attention {

// Shape of a block under training used by the attention tests.
struct BlockShape {
  int32_t num_samples = 50;    // N
  int32_t num_tokens = 3;      // P
  int32_t num_heads = 2;       // H
  int32_t num_outputs = 1;     // V
  int32_t d_attn = 2;          // d
  int32_t gate_leaves = 3;     // G
  int32_t token_leaf_count = 3;  // L_p of every token tree
  int32_t tier = 2;
  std::string attention_mode = "qk_leaf";
  uint32_t seed = 1;           // data seed (leaves, g, h)
};

// The shape with the sizes the tests vary; every other field keeps its default.
BlockShape Shape(int32_t num_samples, int32_t P, int32_t H, int32_t V, int32_t tier, const char* mode = "qk_leaf");

// A block with random leaves, gradients and Hessians, initialised as the block
// trainer does it: Init, InitParams, tables and a full first Forward.
struct TrainingBlock {
  explicit TrainingBlock(const BlockShape& shape, const Config& config = DefaultConfig());

  static Config DefaultConfig();

  // Fills every attention parameter with random numbers of the given scale.
  void Randomize(uint32_t seed, float scale);
  void RebuildTables();
  void Run(const ForwardOpts& opts, bool attention_frozen = false);
  void RunAll(bool attention_frozen = false) { Run(ForwardOpts{1, 1, 1, 1, 1, 0}, attention_frozen); }
  // The self-attention score gradients and curvatures of every sample
  // [(i*H + h)*P + j)*P + m], from the state the last pass left.
  std::vector<float> SelfAttnGrads() const;
  std::vector<float> SelfAttnHess() const;
  // The self-attention weights of every sample [((i*H + h)*P + j)*P + m].
  std::vector<float> Beta() const;
  int32_t Leaf(int32_t tree, int32_t i) const { return work.leaf_index[static_cast<int64_t>(tree) * shape.num_samples + i]; }

  BlockShape shape;
  Config config;
  TokenPlan plan;
  std::vector<double> g;
  std::vector<double> h;
  BlockWork work;
  BlockParams params;
  ReadoutLUT readout_lut;
  SelfAttnLUT self_attn_lut;
  LeafCSR csr;
  std::unique_ptr<AttentionEngine> engine;
};

// A refitter over the block, its sample lists built.
Refitter MakeRefitter(TrainingBlock& block);

// The block trainer's refit objects for one iteration.
struct Refit {
  Refit(TrainingBlock& block, bool attention_frozen = false);
  Refitter refitter;
  LineSearch search;
};

// Raises the log level to Debug and captures stderr while it lives.
class DebugLog {
 public:
  DebugLog();
  ~DebugLog();
  std::string Text();

 private:
  int32_t previous_;
  bool captured_ = false;
  std::string text_;
};

// Every buffer of the two, bit for bit (leaf_index aside).
void ExpectSameWork(const BlockWork& actual, const BlockWork& expected);

// Brute-force block model of one sample, all in double: the V outputs.
std::vector<double> ReferenceOutput(const TrainingBlock& block, int32_t i, bool attention_frozen);

}  // namespace testing_attention
}  // namespace quorvel
