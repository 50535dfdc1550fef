// The block trainer end to end on small synthetic data: frozen blocks,
// packing, tiers, multi-output, determinism and the heads warning.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "quorvel/attention/attention_engine.h"
#include "quorvel/boosting/block_trainer.h"
#include "quorvel/boosting/head_similarity.h"
#include "quorvel/config/config.h"
#include "quorvel/common/log.h"
#include "quorvel/common/random.h"
#include "quorvel/data/dataset.h"
#include "quorvel/objective/objective.h"

namespace quorvel {
namespace {

constexpr int32_t kRows = 500;
constexpr int32_t kFeatures = 6;

Config BaseConfig() {
  Config config;
  config.objective = "regression";
  config.num_iterations = 20;
  config.learning_rate = 0.1;
  config.num_tokens = 4;
  config.token_num_leaves = 8;
  config.gate_num_leaves = 4;
  config.min_data_in_leaf = 10;
  return config;
}

// A training run driven as the booster drives it: objective bound to the
// data, scores from the initial score, readout weights handed back.
struct TrainingRun {
  // label_scale stretches the regression labels (and so Q).
  explicit TrainingRun(const Config& cfg, double label_scale = 1.0) : config(cfg) {
    Xorshift128Plus rng(SplitMix64(17), SplitMix64(18));
    std::vector<float> x(static_cast<size_t>(kRows) * kFeatures);
    std::vector<float> labels(kRows);
    for (int32_t i = 0; i < kRows; ++i) {
      float* row = &x[static_cast<size_t>(i) * kFeatures];
      for (int32_t f = 0; f < kFeatures; ++f) row[f] = static_cast<float>(rng.NextDouble() * 4 - 2);
      if (i % 7 == 0) row[5] = std::nanf("");  // some missing values
      const double y = row[0] + 2.0 * row[1] * row[2] + std::sin(3.0 * row[3]);
      labels[i] = config.num_class > 1 ? static_cast<float>(i % config.num_class)
                                       : static_cast<float>(label_scale * (y + 0.1 * rng.NextDouble()));
    }
    data = Dataset::Build(x.data(), kRows, kFeatures, labels.data(), nullptr, nullptr, 0, config);
    objective = Objective::Create(config);
    objective->Init(*data);
    scores = objective->InitScore(*data);
    trainer = std::make_unique<BlockTrainer>(config, *data, *objective);
  }

  AttentiveBlock Step(int32_t iter) {
    AttentiveBlock block = trainer->TrainOneIter(iter, scores, readout_weight);
    readout_weight = trainer->work().readout_weight;
    return block;
  }

  Config config;
  std::unique_ptr<Dataset> data;
  std::unique_ptr<Objective> objective;
  std::vector<double> scores;
  std::vector<float> readout_weight;
  std::unique_ptr<BlockTrainer> trainer;
};

bool AllZero(const std::vector<float>& values) {
  return std::all_of(values.begin(), values.end(), [](float v) { return v == 0.0f; });
}

// A frozen iteration's output is the plain mean of the token values of the
// row's leaves, and its block stores neutral attention so that prediction
// reproduces it. With labels of size 1e6 and many refit steps the value
// refits reach their rounding floor and Q rises; max_backtrack 0 sends each
// rise to a rollback, whose final pass must stay frozen too (with
// feature-local masks an unfrozen pass would mix the values).
TEST(BlockTrainerRun, FrozenIterationsAreThePlainMeanAndStoreNeutralAttention) {
  for (int32_t tier : {1, 2}) {
    SCOPED_TRACE(tier);
    Config config = BaseConfig();
    config.tier = tier;
    config.attn_mask = "feature_local";
    config.max_backtrack = 0;
    config.inner_refit_steps = 30;
    TrainingRun run(config, 1e6);
    ASSERT_EQ(run.trainer->warmup_iters(), 4);  // floor(20 / 5)

    const int32_t saved_level = GlobalLogLevel();
    GlobalLogLevel() = static_cast<int32_t>(LogLevel::Debug);
    for (int32_t iter = 1; iter <= 2; ++iter) {
      SCOPED_TRACE(iter);
      const std::vector<double> before = run.scores;
      ::testing::internal::CaptureStderr();
      const AttentiveBlock block = run.Step(iter);
      const std::string log = ::testing::internal::GetCapturedStderr();
      if (iter == 1) EXPECT_NE(log.find("LineSearch: rollback"), std::string::npos);

      const int32_t P = block.num_tokens;
      ASSERT_EQ(P, 4);
      const BlockWork& work = run.trainer->work();
      for (int32_t i = 0; i < kRows; ++i) {
        double mean = 0.0;
        int64_t offset = 0;
        for (int32_t p = 0; p < P; ++p) {
          mean += block.leaf_values[offset + work.leaf_index[static_cast<size_t>(p) * kRows + i]];
          offset += block.token_leaves[p];
        }
        mean /= P;
        // The refits move the output in double and the values in float.
        ASSERT_NEAR(work.output[i], mean, 1e-4 * (1.0 + std::fabs(mean))) << "row " << i;
        ASSERT_DOUBLE_EQ(run.scores[i], before[i] + config.learning_rate * work.output[i]);
      }
      EXPECT_TRUE(AllZero(block.gate_table));
      EXPECT_TRUE(AllZero(block.keys));
      EXPECT_TRUE(AllZero(block.readout_bias));
      EXPECT_EQ(block.readout_bias.size(), 2u * P);
      EXPECT_TRUE(block.sa_queries.empty());
      EXPECT_TRUE(block.sa_keys.empty());
      EXPECT_TRUE(block.sa_bias.empty());
      EXPECT_TRUE(block.attn_masks.empty());
      EXPECT_FLOAT_EQ(block.rho[0], 0.5f);
      EXPECT_FLOAT_EQ(block.rho[1], 0.5f);
      EXPECT_EQ(block.rho[2], 0.0f);
      EXPECT_FLOAT_EQ(block.rho_a[1], 0.5f);
    }
    GlobalLogLevel() = saved_level;
  }
}

TEST(BlockTrainerRun, FittedTier2BlockCarriesSelfAttentionAndMasks) {
  Config config = BaseConfig();
  config.attn_mask = "feature_local";
  config.attn_warmup = 0;  // no frozen iteration
  TrainingRun run(config);
  const AttentiveBlock block = run.Step(1);
  const int32_t P = 4, H = 2, d = config.d_attn;
  int32_t total_leaves = 0;
  for (int32_t p = 0; p < P; ++p) {
    EXPECT_EQ(block.token_leaves[p], block.token_trees[p].num_leaves);
    total_leaves += block.token_leaves[p];
  }
  EXPECT_EQ(block.tier, 2);
  EXPECT_EQ(block.gate_leaves, block.gate_tree.num_leaves);
  EXPECT_EQ(block.leaf_values.size(), static_cast<size_t>(total_leaves));
  EXPECT_EQ(block.keys.size(), static_cast<size_t>(H * d * total_leaves));
  EXPECT_EQ(block.gate_table.size(), static_cast<size_t>(block.gate_leaves * H * d));
  EXPECT_FALSE(AllZero(block.gate_table));
  EXPECT_EQ(block.sa_queries.size(), block.keys.size());
  EXPECT_EQ(block.sa_keys.size(), block.keys.size());
  EXPECT_EQ(block.sa_bias.size(), static_cast<size_t>(H * P * P));
  const std::vector<uint32_t>& masks = run.data->GetTokenPlan().attn_masks;
  ASSERT_EQ(block.attn_masks.size(), masks.size());
  for (int32_t p = 0; p < P; ++p) EXPECT_EQ(static_cast<uint32_t>(block.attn_masks[p]), masks[p]);
  EXPECT_NEAR(block.rho[0] + block.rho[1], 1.0f, 1e-6f);
  EXPECT_EQ(block.rho[2], 0.0f);

  // With "full" masks nothing restricts self-attention, so none are stored.
  config.attn_mask = "full";
  TrainingRun full(config);
  EXPECT_TRUE(full.Step(1).attn_masks.empty());
}

TEST(BlockTrainerRun, Tier0IsOneTreeWithAOneLeafGate) {
  Config config = BaseConfig();
  config.tier = 0;
  TrainingRun run(config);
  const std::vector<double> before = run.scores;
  const AttentiveBlock block = run.Step(1);
  EXPECT_EQ(block.num_tokens, 1);
  EXPECT_EQ(block.num_heads, 1);
  ASSERT_EQ(block.token_trees.size(), 1u);
  EXPECT_GT(block.token_trees[0].num_leaves, 1);
  // One token never disagrees with itself: zero gate gradients, no split.
  EXPECT_EQ(block.gate_tree.num_leaves, 1);
  EXPECT_TRUE(block.sa_queries.empty());
  // Plain boosting: the score moves by learning_rate times the row's leaf
  // value (up to the float rounding of the stored value: the refit updates
  // the output in double).
  const BlockWork& work = run.trainer->work();
  for (int32_t i = 0; i < kRows; ++i) {
    const double step = config.learning_rate * block.leaf_values[work.leaf_index[i]];
    ASSERT_NEAR(run.scores[i] - before[i], step, 1e-6 * std::fabs(step) + 1e-12);
  }
}

TEST(BlockTrainerRun, MulticlassGrowsMultiOutputTokenTrees) {
  Config config = BaseConfig();
  config.objective = "multiclass";
  config.num_class = 3;
  config.tier = 1;
  config.attn_warmup = 0;
  TrainingRun run(config);
  ASSERT_EQ(run.scores.size(), 3u * kRows);
  const std::vector<double> before = run.scores;
  const AttentiveBlock block = run.Step(1);
  EXPECT_EQ(block.num_outputs, 3);
  int32_t total_leaves = 0;
  for (int32_t leaves : block.token_leaves) total_leaves += leaves;
  EXPECT_EQ(block.leaf_values.size(), static_cast<size_t>(3 * total_leaves));
  int32_t moved = 0;
  for (size_t at = 0; at < run.scores.size(); ++at) moved += run.scores[at] != before[at];
  EXPECT_GT(moved, kRows);
  run.Step(2);  // the readout weights of iteration 1 now reweight the tokens
  EXPECT_EQ(run.readout_weight.size(), 4u * kRows);
}

// Scores after a few iterations with bagging and feature sampling.
std::vector<double> ScoresAfter(uint64_t seed, int32_t iters) {
  Config config = BaseConfig();
  config.seed = seed;
  config.bagging_fraction = 0.5;
  config.bagging_freq = 3;
  config.feature_fraction = 0.5;
  config.attn_warmup = 1;
  TrainingRun run(config);
  std::vector<bool> first_bag;
  for (int32_t iter = 1; iter <= iters; ++iter) {
    run.Step(iter);
    if (iter == 1) first_bag = run.trainer->bag();
    // Iterations 2 and 3 reuse the bag of iteration 1; iteration 4 redraws.
    if (iter == 2 || iter == 3) EXPECT_EQ(run.trainer->bag(), first_bag);
    if (iter == 4) EXPECT_NE(run.trainer->bag(), first_bag);
  }
  return run.scores;
}

TEST(BlockTrainerRun, SameSeedIsBitIdenticalAndAnotherSeedDiffers) {
  const std::vector<double> first = ScoresAfter(3, 4);
  const std::vector<double> again = ScoresAfter(3, 4);
  ASSERT_EQ(first.size(), again.size());
  EXPECT_EQ(0, std::memcmp(first.data(), again.data(), first.size() * sizeof(double)));
  EXPECT_NE(first, ScoresAfter(4, 4));
}

// The heads check reads statistics of fitted attention only: the frozen
// warm-up (whose feature-local starting attention is alike across heads)
// neither computes them nor warns. Afterwards the warning comes exactly in
// the first iteration whose fitted statistics hold a near-identical pair,
// and never again.
TEST(BlockTrainerRun, HeadsWarningComesOnceFromFittedAttention) {
  Config config = BaseConfig();
  config.attn_mask = "feature_local";
  config.lambda_div = 0.001;
  TrainingRun run(config);
  const int32_t warmup = run.trainer->warmup_iters();
  ::testing::internal::CaptureStderr();
  for (int32_t iter = 1; iter <= warmup; ++iter) run.Step(iter);
  const std::string warmup_log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(warmup_log.find("near-identical"), std::string::npos) << warmup_log;
  EXPECT_FALSE(run.trainer->work().head_stats_valid);

  int32_t first_similar = 0;
  int32_t warnings = 0;
  for (int32_t iter = warmup + 1; iter <= config.num_iterations; ++iter) {
    SCOPED_TRACE(iter);
    ::testing::internal::CaptureStderr();
    run.Step(iter);
    const std::string log = ::testing::internal::GetCapturedStderr();
    const BlockWork& work = run.trainer->work();
    ASSERT_TRUE(work.head_stats_valid);
    // The statistics are the mean of the fitted (final) self-attention.
    const size_t cells = 2 * 4 * 4;
    std::vector<float> beta(cells * kRows);
    AttentionEngine(config, kRows, run.data->GetTokenPlan())
        .Beta(run.trainer->self_attn_lut(), work, false, 0, kRows, beta.data());
    for (size_t e = 0; e < cells; ++e) {
      double mean = 0.0;
      for (int32_t i = 0; i < kRows; ++i) mean += beta[i * cells + e];
      ASSERT_NEAR(work.head_stats[e], mean / kRows, 1e-9) << e;
    }
    const HeadPair pair = FindNearIdenticalHeads(work.head_stats, 2, 4);
    if (first_similar == 0 && pair.first >= 0) first_similar = iter;
    if (log.find("near-identical") == std::string::npos) continue;
    ++warnings;
    EXPECT_EQ(iter, first_similar);
    EXPECT_NE(log.find("attention heads 0/1 are near-identical (cos>0.99) at iteration " +
                       std::to_string(iter) + " — consider fewer heads or larger lambda_div (T6)"),
              std::string::npos)
        << log;
  }
  // On this data the two heads' fitted attention converges (iteration 14).
  ASSERT_GT(first_similar, warmup);
  EXPECT_EQ(warnings, 1);
  EXPECT_TRUE(run.trainer->heads_warned());
}

}  // namespace
}  // namespace quorvel
