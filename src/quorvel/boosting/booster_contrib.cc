// Booster feature contributions: every block's attribution of its score
// update, added up per row over the blocks in model order.
#include <algorithm>
#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "quorvel/boosting/booster.h"
#include "quorvel/common/errors.h"
#include "quorvel/common/parallel.h"
#include "quorvel/model/model_trees.h"
#include "quorvel/predict/block_contributions.h"
#include "quorvel/tree/tree_covers.h"

namespace quorvel {

namespace {

// Rows per parallel task. In ForEachContribRow, for example, 130 rows make (130 + 63) / 64 = 3
// tasks of 64, 64 and 2 rows.
constexpr int64_t kContribRows = 64;  // rows a task takes

}  // namespace

// Flattens covers in ForEachTree order, each tree's node covers followed by its leaf covers, the
// layout SetTreeCovers expects. When HasAllCovers is false it returns an empty vector, so covers
// for only some trees are never returned.
std::vector<double> Booster::TreeCovers() const {
  std::vector<double> covers;
  if (!HasAllCovers(model_)) return covers;
  ForEachTree(model_, [&](const Tree& tree) {
    covers.insert(covers.end(), tree.node_cover.begin(), tree.node_cover.end());
    covers.insert(covers.end(), tree.leaf_cover.begin(), tree.leaf_cover.end());
  });
  return covers;
}

void Booster::SetTreeCovers(const std::vector<double>& covers) {
  size_t needed = 0;
  // Sums node and leaf slots over all trees; a negative num_leaves counts as zero here.
  ForEachTree(model_, [&](const Tree& tree) {
    needed += static_cast<size_t>(tree.NumNodes()) + static_cast<size_t>(std::max(tree.num_leaves, 0));
  });
  // Both the length and every value (the loop below) are checked before any tree is written, so
  // rejected input leaves every tree's covers as they were.
  if (covers.size() != needed) {
    throw DataError("set_tree_covers: got " + std::to_string(covers.size()) + " covers, the model's trees have " +
                    std::to_string(needed) + " nodes and leaves");
  }
  for (double c : covers)
    if (!std::isfinite(c) || c < 0.0) throw DataError("set_tree_covers: a cover is negative or not finite");
  // Walks the flat vector in the TreeCovers order. For example, a tree with 3 nodes and 4 leaves
  // followed by one with 1 node and 2 leaves takes [0,3) and [3,7), then [7,8) and [8,10).
  size_t at = 0;
  ForEachTree(model_, [&](Tree& tree) {
    tree.node_cover.assign(covers.begin() + at, covers.begin() + at + tree.NumNodes());
    at += tree.NumNodes();
    tree.leaf_cover.assign(covers.begin() + at, covers.begin() + at + tree.num_leaves);
    at += tree.num_leaves;
  });
}

// Recounts leaf covers from row-major X (rows × num_features), passing weights through to
// AddLeafCovers. When weights is null, no weight is checked.
void Booster::CountCovers(const float* X, int32_t rows, int32_t num_features, const float* weights) {
  ScopedNumThreads threads(config_.num_threads);
  const std::vector<BinMapper>& mappers = PredictMappers();
  if (static_cast<size_t>(num_features) != mappers.size()) {
    throw DataError("count_covers: num_features=" + std::to_string(num_features) + " does not match the " +
                    std::to_string(mappers.size()) + " features the model was trained on");
  }
  // A negative row count is treated as zero rows.
  const int32_t n = std::max(rows, 0);
  for (int32_t i = 0; weights != nullptr && i < n; ++i) {
    if (!std::isfinite(weights[i]) || weights[i] < 0.0f) {
      throw DataError("count_covers: weight " + std::to_string(i) + " is negative or not finite");
    }
  }
  const size_t F = static_cast<size_t>(num_features);
  // One byte per feature per row, n * F bytes in all. Flat index i is row i / F and feature i % F,
  // which is why mappers[i % F] is used.
  std::vector<uint8_t> bins(static_cast<size_t>(n) * F);
  ParallelForRange(n, kContribRows, [&](int64_t begin, int64_t end, int32_t) {
    for (size_t i = static_cast<size_t>(begin) * F; i < static_cast<size_t>(end) * F; ++i) {
      bins[i] = mappers[i % F].MapValue(X[i]);
    }
  });
  // Leaves are found in parallel; each tree's covers add the rows in row order.
  std::vector<std::vector<double>> leaf_covers;
  // One leaf buffer is reused by every tree in turn. Leaf indices are stored as int16_t.
  std::vector<int16_t> leaf_of(n);
  ForEachTree(model_, [&](const Tree& tree) {
    ParallelForRange(n, kContribRows, [&](int64_t begin, int64_t end, int32_t) {
      for (int64_t r = begin; r < end; ++r) {
        leaf_of[r] = static_cast<int16_t>(tree.LeafOfRow(bins.data() + static_cast<size_t>(r) * F));
      }
    });
    // One cover vector per tree, in ForEachTree order; the pass below moves them back into the
    // trees by the same order through counter t.
    leaf_covers.emplace_back(tree.num_leaves, 0.0);
    AddLeafCovers(tree.num_leaves, leaf_of.data(), n, weights, leaf_covers.back().data());
  });
  size_t t = 0;
  ForEachTree(model_, [&](Tree& tree) { SetLeafCovers(&tree, std::move(leaf_covers[t++])); });
}

// True only when every block reports covers. With no blocks, std::all_of gives true.
bool Booster::HasFeatureCovers() const {
  return std::all_of(model_.blocks.begin(), model_.blocks.end(),
                     [](const AttentiveBlock& block) { return BlockContributions::HasCovers(block); });
}

namespace {

// What both kinds of feature contribution read: every block's attribution
// plan, the bias (initial score plus every block's), and the features the
// model tests (only those need binning).
struct ContribPlan {
  // One attribution plan per model block, in model order.
  std::vector<BlockContributions> blocks;
  // Per output: the initial score plus the Bias() of every block.
  std::vector<double> bias;
  // Sorted, distinct indices of features tested by any gate or token tree.
  std::vector<int32_t> split_features;
};

ContribPlan PlanContrib(const Model& model, const Config& config, int32_t num_features, size_t mapped_features) {
  if (static_cast<size_t>(num_features) != mapped_features) {
    throw DataError("PredictContrib: num_features=" + std::to_string(num_features) + " does not match the " +
                    std::to_string(mapped_features) + " features the model was trained on");
  }
  const int32_t K = model.num_outputs;
  ContribPlan plan;
  plan.blocks.reserve(model.blocks.size());
  plan.bias.assign(K, 0.0);
  // Outputs past the end of init_score start at 0. For example, init_score {s} with K = 3 gives
  // {s, 0, 0}.
  for (int32_t k = 0; k < K; ++k) plan.bias[k] = static_cast<size_t>(k) < model.init_score.size() ? model.init_score[k] : 0.0;
  std::vector<int32_t>& split_features = plan.split_features;
  for (const AttentiveBlock& block : model.blocks) {
    plan.blocks.emplace_back(block, config.learning_rate, config.eta_attn);
    for (int32_t k = 0; k < K; ++k) plan.bias[k] += plan.blocks.back().Bias()[k];
    for (int32_t f : block.gate_tree.split_feature) split_features.push_back(f);
    for (const Tree& tree : block.token_trees)
      for (int32_t f : tree.split_feature) split_features.push_back(f);
  }
  std::sort(split_features.begin(), split_features.end());
  split_features.erase(std::unique(split_features.begin(), split_features.end()), split_features.end());
  // After sort and unique, front and back are the minimum and maximum, so this single test bounds
  // every tested feature. The message names the largest index even when it is the negative one
  // that failed.
  if (!split_features.empty() && (split_features.front() < 0 || split_features.back() >= num_features)) {
    throw DataError("PredictContrib: the model tests feature " + std::to_string(split_features.back()) +
                    " but rows have only " + std::to_string(num_features) + " features");
  }
  return plan;
}

// Calls row(r, bins, work, scratch) for every row with the row's bins of the
// tested features and a per-thread scratch vector. Rows are independent and each row's sums run over blocks, trees
// and paths in one order, whatever the thread count.
template <typename Row>
void ForEachContribRow(const float* X, int32_t rows, int32_t num_features, const std::vector<BinMapper>& mappers,
                       const std::vector<int32_t>& split_features, const Row& row) {
  // Per-worker buffers that are reused across tasks, so each task allocates nothing once the
  // buffers have grown.
  struct Buffers {
    std::vector<uint8_t> bins;
    BlockContributions::Workspace work;
    std::vector<double> scratch;
  };
  // Indexed by the worker id that ParallelFor passes, so no two threads share a buffer.
  std::vector<Buffers> worker_buffers(CurrentNumThreads());
  const int64_t tasks = (static_cast<int64_t>(std::max(rows, 0)) + kContribRows - 1) / kContribRows;
  ParallelFor(tasks, [&](int64_t task, int32_t worker) {
    Buffers& buffers = worker_buffers[worker];
    // Sized for every feature, but only tested features are rewritten for each row; the other bins
    // are never read.
    buffers.bins.resize(num_features);
    // The last task stops at rows.
    const int64_t end = std::min<int64_t>(rows, (task + 1) * kContribRows);
    for (int64_t r = task * kContribRows; r < end; ++r) {
      const float* x = X + static_cast<size_t>(r) * num_features;
      for (int32_t f : split_features) buffers.bins[f] = mappers[f].MapValue(x[f]);
      row(r, buffers.bins.data(), &buffers.work, &buffers.scratch);
    }
  });
}

}  // namespace

// Each row holds K groups of width F + 1: feature contributions, then the bias in the last slot.
// For example, F = 2 and K = 2 give [φ0,k0, φ1,k0, bias0, φ0,k1, φ1,k1, bias1].
std::vector<double> Booster::PredictFeatureContrib(const float* X, int32_t rows, int32_t num_features) const {
  ScopedNumThreads threads(config_.num_threads);
  const std::vector<BinMapper>& mappers = PredictMappers();
  const ContribPlan plan = PlanContrib(model_, config_, num_features, mappers.size());
  const int32_t K = model_.num_outputs;
  const int32_t F = num_features;
  const size_t width = static_cast<size_t>(F) + 1;
  std::vector<double> result(static_cast<size_t>(std::max(rows, 0)) * K * width, 0.0);
  ForEachContribRow(X, rows, F, mappers, plan.split_features,
                    [&](int64_t r, const uint8_t* bins, BlockContributions::Workspace* work,
                        std::vector<double>* scratch) {
                      // feature f, output k at f * K + k
                      std::vector<double>& phi = *scratch;
                      // Cleared for every row, because scratch belongs to the worker and still
                      // holds the previous row's sums.
                      phi.assign(static_cast<size_t>(F) * K, 0.0);
                      for (const BlockContributions& block : plan.blocks) block.Add(bins, phi.data(), work);
                      double* out = result.data() + static_cast<size_t>(r) * K * width;
                      for (int32_t k = 0; k < K; ++k) {
                        // Transposes from the feature-major phi (f * K + k) to output-major rows
                        // (k * width + f).
                        for (int32_t f = 0; f < F; ++f) out[k * width + f] = phi[static_cast<size_t>(f) * K + k];
                        out[k * width + F] = plan.bias[k];
                      }
                    });
  return result;
}

std::vector<double> Booster::PredictInteractionContrib(const float* X, int32_t rows, int32_t num_features) const {
  ScopedNumThreads threads(config_.num_threads);
  const std::vector<BinMapper>& mappers = PredictMappers();
  const ContribPlan plan = PlanContrib(model_, config_, num_features, mappers.size());
  // Every block is checked before any row is computed, so a model with per-row attention weights
  // produces no partial output.
  for (size_t b = 0; b < plan.blocks.size(); ++b) {
    if (!plan.blocks[b].WeightsVary()) continue;
    throw DataError("interaction contributions need attention weights that are the same on every row (tier 0, "
                    "or one token per block); block " + std::to_string(b) + " of this tier-" +
                    std::to_string(model_.blocks[b].tier) + " model weighs its " +
                    std::to_string(model_.blocks[b].num_tokens) + " tokens by row");
  }
  const int32_t K = model_.num_outputs;
  const int32_t F = num_features;
  const size_t width = static_cast<size_t>(F) + 1;
  // One (F + 1) × (F + 1) matrix per output, with the bias at corner (F, F).
  const size_t per_row = static_cast<size_t>(K) * width * width;
  std::vector<double> result(static_cast<size_t>(std::max(rows, 0)) * per_row, 0.0);
  ForEachContribRow(X, rows, F, mappers, plan.split_features,
                    [&](int64_t r, const uint8_t* bins, BlockContributions::Workspace* work,
                        std::vector<double>*) {
                      // The slice starts at zero from the construction of result, and each block's
                      // AddInteractions adds into it; rows never share a slice.
                      double* out = result.data() + static_cast<size_t>(r) * per_row;
                      for (const BlockContributions& block : plan.blocks)
                        block.AddInteractions(bins, static_cast<int32_t>(width), out, work);
                      // The bias is assigned, not added, so any value the blocks left in the
                      // corner cell is replaced.
                      for (int32_t k = 0; k < K; ++k) out[(k * width + F) * width + F] = plan.bias[k];
                    });
  return result;
}

}  // namespace quorvel
