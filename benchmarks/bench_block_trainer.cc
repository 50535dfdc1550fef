// Seconds per boosting iteration of the block trainer at tiers 0, 1 and 2,
// split into growing the P token trees plus the gate tree and the rest
// (leaf assignment, gate gradients, attention fitting, score update).
//   bench_block_trainer [num_rows=100000] [num_features=50] [iterations=5]

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <numeric>
#include <vector>

#include "quorvel/boosting/block_trainer.h"
#include "quorvel/config/config.h"
#include "quorvel/common/log.h"
#include "quorvel/common/random.h"
#include "quorvel/data/dataset.h"
#include "quorvel/objective/objective.h"
#include "quorvel/tree/tree_learner.h"

namespace {

using namespace quorvel;

// Elapsed seconds on the steady clock, which changes to the system clock do not affect.
double Seconds(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Features are stored row-major, rows × features, with one label per row.
struct Table {
  std::vector<float> x;
  std::vector<float> labels;
};

Table MakeTable(int32_t rows, int32_t features) {
  // The fixed seeds make every run use the same table.
  Xorshift128Plus rng(SplitMix64(1), SplitMix64(2));
  Table t;
  t.x.resize(static_cast<size_t>(rows) * features);
  t.labels.resize(rows);
  for (int32_t i = 0; i < rows; ++i) {
    float* row = &t.x[static_cast<size_t>(i) * features];
    for (int32_t f = 0; f < features; ++f) {
      // A draw under 0.02 makes the value NaN, so about 2% of the cells are missing. The rest are
      // scaled to 2u - 1.
      row[f] = rng.NextDouble() < 0.02 ? std::nanf("") : static_cast<float>(rng.NextDouble() * 2 - 1);
    }
    // A missing first or second feature counts as 0 in the label, so the label is never NaN.
    const double a = std::isnan(row[0]) ? 0.0 : row[0];
    const double b = std::isnan(row[1]) ? 0.0 : row[1];
    // The label is a + 2ab plus noise up to 0.1. For example, a = 0.5 and b = -0.5 give 0.5 - 0.5
    // = 0, plus the noise.
    t.labels[i] = static_cast<float>(a + 2 * a * b + 0.1 * rng.NextDouble());
  }
  return t;
}

void BenchTier(const Table& table, int32_t rows, int32_t features, int32_t tier, int32_t iterations) {
  Config config;
  config.objective = "regression";
  config.tier = tier;
  config.num_iterations = 100;
  // Setting attn_warmup to 0 makes every timed iteration include attention fitting.
  config.attn_warmup = 0;  // every iteration fits its attention
  config.learning_rate = 0.1;
  const auto build_start = std::chrono::steady_clock::now();
  auto data = Dataset::Build(table.x.data(), rows, features, table.labels.data(), nullptr, nullptr,
                             0, config);
  // Dataset build time is printed on its own and is not part of the per-iteration figures.
  const double build_s = Seconds(build_start);
  auto objective = Objective::Create(config);
  objective->Init(*data);
  std::vector<double> scores = objective->InitScore(*data);
  BlockTrainer trainer(config, *data, *objective);
  // readout_weight starts empty for iteration 1. After that, each iteration receives the weights
  // the previous one left in the trainer's work.
  std::vector<float> readout_weight;

  double total_s = 0.0;
  double grow_s = 0.0;
  // This separate learner regrows trees only for timing. Its trees are discarded.
  const TreeLearner learner(config, data->Bins(), rows, features);
  std::vector<int32_t> all_features(features);
  std::iota(all_features.begin(), all_features.end(), 0);
  // The tier-0 gate regrow takes zeros as gradients and ones as hessians. Both vectors are made
  // once, outside the loop.
  const std::vector<double> zeros(rows, 0.0);
  const std::vector<double> ones(rows, 1.0);
  for (int32_t iter = 1; iter <= iterations; ++iter) {
    const auto start = std::chrono::steady_clock::now();
    const AttentiveBlock block = trainer.TrainOneIter(iter, scores, readout_weight);
    total_s += Seconds(start);
    // The copy is made after the timed window, so it is not counted in total_s.
    readout_weight = trainer.work().readout_weight;

    // Regrow trees of the same sizes on the iteration's targets to time the
    // growing share (the same learner work, outside the trainer).
    const auto grow_start = std::chrono::steady_clock::now();
    const TokenPlan& plan = data->GetTokenPlan();
    for (int32_t p = 0; p < block.num_tokens; ++p) {
      // Tokens beyond the plan's num_tokens draw on all features.
      const std::vector<int32_t>& candidates =
          p < plan.num_tokens ? plan.token_features[p] : all_features;
      // The grown tree is thrown away. Only the time matters, and {} passes an empty bag, which
      // means no bagging.
      learner.Grow(trainer.grad(), trainer.hess(), candidates, config.token_num_leaves, {});
    }
    // One token never disagrees with itself: the tier-0 gate grows on zeros.
    learner.Grow(tier == 0 ? zeros : trainer.grad(), ones, all_features,
                 config.gate_num_leaves, {});
    grow_s += Seconds(grow_start);
  }
  const double per_iter = total_s / iterations;
  // The tree share is capped at per_iter so that "rest" never goes negative. If the regrow takes
  // 0.6 s against 0.5 s/iter, the line shows 100% trees and 0 rest.
  const double grow_per_iter = std::min(grow_s / iterations, per_iter);
  std::printf("tier %d  P=%d  build %.2f s  %.3f s/iter  trees %.3f s (%.0f%%)  rest %.3f s (%.0f%%)\n",
              tier, tier > 0 ? config.num_tokens : 1, build_s, per_iter, grow_per_iter,
              100.0 * grow_per_iter / per_iter, per_iter - grow_per_iter,
              100.0 * (per_iter - grow_per_iter) / per_iter);
}

}  // namespace

int main(int argc, char** argv) {
  const int32_t rows = argc > 1 ? std::atoi(argv[1]) : 100000;
  const int32_t features = argc > 2 ? std::atoi(argv[2]) : 50;
  const int32_t iterations = argc > 3 ? std::atoi(argv[3]) : 5;
  GlobalLogLevel() = static_cast<int32_t>(LogLevel::Warn);
  std::printf("block trainer: %d rows x %d features, %d iterations per tier, single thread\n", rows,
              features, iterations);
  // The table is built once and shared, so all three tiers run on identical data.
  const Table table = MakeTable(rows, features);
  for (int32_t tier : {0, 1, 2}) BenchTier(table, rows, features, tier, iterations);
  return 0;
}
