#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <vector>

#include "block_fixture.h"

namespace quorvel {
namespace {

using testing_attention::BlockShape;
using testing_attention::RandomBlock;

template <class T>
bool SameBits(const std::vector<T>& a, const std::vector<T>& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(T)) == 0;
}

struct ReuseCase {
  const char* name;
  std::function<void(RandomBlock&)> change;  // applied between the two passes
};

class ForwardReuseTest : public ::testing::TestWithParam<ReuseCase> {};

// A pass that may keep beta from the previous one must give exactly what a
// pass from scratch gives, whatever changed in between.
TEST_P(ForwardReuseTest, EqualsPassFromScratch) {
  BlockShape shape;
  shape.num_samples = 60;
  shape.num_tokens = 4;
  shape.token_leaf_count = 5;
  Config config = RandomBlock::DefaultConfig();
  config.attn_mask = "feature_local";
  RandomBlock block(shape, config);
  block.plan.attn_masks = {0b0011u, 0b0110u, 0b1100u, 0b1001u};
  block.Randomize(3, 1.0f);
  block.RunAll();

  GetParam().change(block);
  const ForwardOpts opts{1, 1, 1, 1, 1, 0};
  BlockWork scratch = block.work;
  scratch.beta_source = BetaSource();
  std::fill(scratch.beta.begin(), scratch.beta.end(), 0.0f);
  block.Run(opts);
  block.engine->Forward(block.params, block.readout_lut, block.self_attn_lut, block.g, block.h, scratch, false, opts);

  EXPECT_TRUE(SameBits(block.work.beta, scratch.beta));
  EXPECT_TRUE(SameBits(block.work.mixed_values, scratch.mixed_values));
  EXPECT_TRUE(SameBits(block.work.output, scratch.output));
  EXPECT_TRUE(SameBits(block.work.value_weight, scratch.value_weight));
  EXPECT_TRUE(SameBits(block.work.sa_grad, scratch.sa_grad));
}

INSTANTIATE_TEST_SUITE_P(
    Changes, ForwardReuseTest,
    ::testing::Values(
        ReuseCase{"Nothing", [](RandomBlock&) {}},
        ReuseCase{"HeadWeights",
                  [](RandomBlock& b) {
                    b.params.rho_a_logits[0] += 0.7f;
                    b.params.UpdateRhoA();
                  }},
        ReuseCase{"LeafValues", [](RandomBlock& b) { b.params.leaf_values[1] += 0.25f; }},
        ReuseCase{"TokenLeafWithoutTableRebuild",
                  [](RandomBlock& b) {
                    const int64_t at = 1LL * b.shape.num_samples + 7;  // token 1, sample 7
                    b.work.leaf_index[at] = static_cast<int16_t>((b.work.leaf_index[at] + 1) % 5);
                  }},
        ReuseCase{"SelfAttentionBias",
                  [](RandomBlock& b) {
                    b.params.sa_bias[1][2][3] += 0.5f;
                    b.RebuildTables();
                  }},
        ReuseCase{"MaskWords", [](RandomBlock& b) { b.plan.attn_masks[2] = 0b1111u; }}),
    [](const ::testing::TestParamInfo<ReuseCase>& info) { return info.param.name; });

}  // namespace
}  // namespace quorvel
