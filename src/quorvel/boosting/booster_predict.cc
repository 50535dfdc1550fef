// Booster prediction: raw rows through every block's trees (on raw values,
// or binned by the mappers) and the cached readout tables.
#include <algorithm>
#include <new>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "quorvel/predict/block_evaluator.h"
#include "quorvel/boosting/booster.h"
#include "quorvel/common/errors.h"
#include "quorvel/common/parallel.h"
#include "quorvel/objective/output_transform.h"

namespace quorvel {

namespace {

constexpr int32_t kBatchRows = 1024;         // rows that share one pass over the trees
constexpr int32_t kBatchBinBytes = 1 << 18;  // cap on a batch's bins or keys, for wide data
constexpr int32_t kBatchScoreBytes = 1 << 20;  // cap on a batch's scores, for many outputs
constexpr int32_t kLaneRows = 16;            // rows the vector kernels take at once
constexpr int32_t kRouteRows = 64;           // rows routed through a block's trees together

// A list, not a mask indexed by feature: a file without bin mappers may name
// any feature up to 2^31 - 1, and only the trees' nodes bound the memory.
// Memory the scores need cannot be had. A std::bad_alloc (Python's
// MemoryError) that says which request failed.
class AllocationError : public std::bad_alloc {
 public:
  explicit AllocationError(std::string message) : message_(std::move(message)) {}
  const char* what() const noexcept override { return message_.c_str(); }

 private:
  std::string message_;
};

void AddSplitFeatures(const Tree& tree, std::vector<int32_t>* features) {
  for (int32_t f : tree.split_feature)
    if (f >= 0) features->push_back(f);
}

}  // namespace

void Booster::ApplyBlock(const AttentiveBlock& block, const int16_t* token_leaf, int16_t gate_leaf,
                         double* scores, float* contrib, const BlockLUT* lut) const {
  quorvel::ApplyBlock(block, token_leaf, gate_leaf, scores, contrib, lut, config_.learning_rate,
                      config_.eta_attn);
}

std::vector<double> Booster::LeafScores(int32_t block_index) const {
  if (block_index < 0 || static_cast<size_t>(block_index) >= model_.blocks.size())
    throw std::out_of_range("LeafScores: no block " + std::to_string(block_index));
  const AttentiveBlock& block = model_.blocks[block_index];
  if (block.num_tokens != 1)
    throw DataError("LeafScores: block " + std::to_string(block_index) + " has " +
                    std::to_string(block.num_tokens) + " tokens, so its leaf scores depend on the attention");
  const int32_t outputs = model_.num_outputs;
  std::vector<double> scores(static_cast<size_t>(block.token_leaves[0]) * outputs, 0.0);
  for (int32_t leaf = 0; leaf < block.token_leaves[0]; ++leaf) {
    const int16_t token_leaf = static_cast<int16_t>(leaf);
    ApplyBlock(block, &token_leaf, 0, scores.data() + static_cast<size_t>(leaf) * outputs, nullptr, nullptr);
  }
  return scores;
}

void Booster::EnsurePredictCache() const { AcquirePredictCache(); }

std::shared_ptr<const Booster::LUTCache> Booster::AcquirePredictCache() const {
  std::lock_guard<std::mutex> lock(cache_mutex_);
  if (predict_cache_ && predict_cache_->luts.size() == model_.blocks.size()) return predict_cache_;
  auto cache = std::make_shared<LUTCache>();
  cache->luts.resize(model_.blocks.size());
  std::vector<int32_t>& features = cache->split_features;
  for (size_t b = 0; b < model_.blocks.size(); ++b) {
    const AttentiveBlock& block = model_.blocks[b];
    BuildBlockLUT(block, &cache->luts[b], false);
    cache->max_tokens = std::max(cache->max_tokens, block.num_tokens);
    AddSplitFeatures(block.gate_tree, &features);
    for (const Tree& tree : block.token_trees) AddSplitFeatures(tree, &features);
  }
  cache->evaluators.reserve(model_.blocks.size());
  for (size_t b = 0; b < model_.blocks.size(); ++b)
    cache->evaluators.emplace_back(model_.blocks[b], &cache->luts[b], config_.learning_rate, config_.eta_attn);
  std::sort(features.begin(), features.end());
  features.erase(std::unique(features.begin(), features.end()), features.end());
  const std::vector<BinMapper>& mappers = PredictMappers();
  cache->value_trees = ValueTrees(mappers);
  bool by_value = true;
  for (size_t b = 0; b < model_.blocks.size() && by_value; ++b) {
    const AttentiveBlock& block = model_.blocks[b];
    cache->value_tree.push_back(cache->value_trees.Add(block.gate_tree, mappers));
    by_value = cache->value_tree.back() >= 0;
    for (const Tree& tree : block.token_trees) by_value = by_value && cache->value_trees.Add(tree, mappers) >= 0;
  }
  if (!by_value) {
    cache->value_trees = ValueTrees();
    cache->value_tree.clear();
  }
  // Readers holding the previous cache keep it alive until they finish.
  predict_cache_ = std::move(cache);
  return predict_cache_;
}

void Booster::DiscardPredictCache() {
  std::lock_guard<std::mutex> lock(cache_mutex_);
  predict_cache_.reset();
}

std::vector<double> Booster::Predict(const float* X, int32_t rows, int32_t num_features) const {
  return PredictImpl("Predict", X, rows, num_features, nullptr);
}

std::vector<double> Booster::PredictContrib(const float* X, int32_t rows, int32_t num_features,
                                            std::vector<float>* contrib) const {
  return PredictImpl("PredictContrib", X, rows, num_features, contrib);
}

std::vector<double> Booster::PredictFrom(const float* X, int32_t rows, int32_t num_features,
                                         const double* start) const {
  return PredictImpl("Predict", X, rows, num_features, nullptr, start);
}

std::vector<double> Booster::PredictProba(const float* X, int32_t rows, int32_t num_features) const {
  const std::vector<double> scores = PredictImpl("Predict", X, rows, num_features, nullptr);
  const int32_t num_outputs = model_.num_outputs;
  std::vector<double> proba(static_cast<size_t>(rows) * ProbabilityColumns(num_outputs));
  ScoresToProbabilities(scores.data(), rows, num_outputs, proba.data());
  return proba;
}

std::vector<double> Booster::PredictMean(const float* X, int32_t rows, int32_t num_features) const {
  std::vector<double> scores = PredictImpl("Predict", X, rows, num_features, nullptr);
  ScoresToMeans(model_.config.objective, scores.data(), static_cast<int64_t>(scores.size()));
  return scores;
}

const std::vector<BinMapper>& Booster::PredictMappers() const {
  if (!model_.bin_mappers.empty() || !train_data_) return model_.bin_mappers;
  return train_data_->GetBinMappers();
}

std::vector<double> Booster::PredictImpl(const char* caller, const float* X, int32_t rows, int32_t num_features,
                                         std::vector<float>* contrib, const double* start) const {
  const std::vector<BinMapper>& mappers = PredictMappers();
  if (static_cast<size_t>(num_features) != mappers.size()) {
    throw DataError(std::string(caller) + ": num_features=" + std::to_string(num_features) +
                    " does not match the " + std::to_string(mappers.size()) +
                    " features the model was trained on");
  }
  const std::shared_ptr<const LUTCache> cache = AcquirePredictCache();
  // A model file without mappers is scored with the training dataset's; its
  // trees must not test a feature that dataset lacks.
  if (!cache->split_features.empty() && cache->split_features.back() >= num_features) {
    throw DataError(std::string(caller) + ": the model tests feature " +
                    std::to_string(cache->split_features.back()) + " but rows have only " +
                    std::to_string(num_features) + " features");
  }

  const int32_t num_outputs = model_.num_outputs;
  const auto num_blocks = static_cast<int32_t>(model_.blocks.size());
  const int32_t contrib_tokens = num_blocks > 0 ? model_.blocks[0].num_tokens : 0;
  std::vector<double> result;
  try {
    result.assign(static_cast<size_t>(std::max(rows, 0)) * num_outputs, 0.0);
  } catch (const std::bad_alloc&) {
    throw AllocationError(std::string(caller) + ": " + std::to_string(rows) + " rows x " +
                          std::to_string(num_outputs) + " outputs do not fit in memory");
  }
  if (contrib != nullptr) contrib->assign(static_cast<size_t>(std::max(rows, 0)) * contrib_tokens, 0.0f);

  // Rows go through the model a batch at a time, block by block and tree by
  // tree, so each tree and table stays in cache while it serves the batch.
  // Each row still sees its blocks in model order, so its sums are unchanged.
  const bool by_value = !cache->value_tree.empty();
  const int32_t key_width = cache->value_trees.KeyWidth();
  const int32_t row_bytes = by_value ? key_width * static_cast<int32_t>(sizeof(int32_t)) : num_features;
  const int64_t score_bytes = int64_t{num_outputs} * static_cast<int64_t>(sizeof(double));
  int32_t batch_rows = std::max<int32_t>(1, std::min<int32_t>(kBatchRows, kBatchBinBytes / std::max(1, row_bytes)));
  batch_rows = static_cast<int32_t>(std::max<int64_t>(1, std::min<int64_t>(batch_rows, kBatchScoreBytes / score_bytes)));
  // Whole groups of vector lanes.
  if (batch_rows > kLaneRows) batch_rows -= batch_rows % kLaneRows;
  // Every worker's buffers are sized by the batch: a few rows need no more.
  batch_rows = std::max(1, std::min(batch_rows, rows));
  const int32_t max_tokens = std::max(1, cache->max_tokens);
  const int32_t contrib_width = std::max({1, contrib_tokens, cache->max_tokens});
  const std::vector<BlockEvaluator>& evaluators = cache->evaluators;
  // Batches run in parallel, each on its worker's buffers: a row's result
  // depends on nothing but the row.
  struct Buffers {
    std::vector<uint8_t> bins;
    std::vector<int32_t> keys, node;
    std::vector<int16_t> token_leaf, gate_leaf;  // token p's leaves at [p * batch_rows]
    std::vector<double> scores;                  // output k's scores at [k * batch_rows]
    std::vector<float> row_contrib;              // token p's weights at [p * batch_rows]
  };
  const int64_t num_batches = rows > 0 ? (static_cast<int64_t>(rows) + batch_rows - 1) / batch_rows : 0;
  // One batch runs on the calling thread whatever the count, and resolving
  // "all cores" asks the kernel for this process's CPU set.
  ScopedNumThreads threads(num_batches > 1 ? config_.num_threads : 1);
  std::vector<Buffers> worker_buffers(CurrentNumThreads());
  ParallelFor(num_batches, [&](int64_t batch, int32_t worker) {
    Buffers& buffers = worker_buffers[worker];
    if (buffers.gate_leaf.empty()) {
      // Bins of features no tree tests are never read, so they are not mapped.
      buffers.bins.assign(by_value ? 0 : static_cast<size_t>(batch_rows) * num_features, 0);
      buffers.keys.resize(by_value ? static_cast<size_t>(batch_rows) * key_width : 0);
      buffers.node.resize(by_value ? batch_rows : 0);
      buffers.token_leaf.resize(static_cast<size_t>(batch_rows) * max_tokens);
      buffers.gate_leaf.resize(batch_rows);
      buffers.scores.resize(static_cast<size_t>(batch_rows) * num_outputs);
      buffers.row_contrib.resize(static_cast<size_t>(batch_rows) * contrib_width);
    }
    std::vector<uint8_t>& bins = buffers.bins;
    std::vector<int32_t>& keys = buffers.keys;
    std::vector<int32_t>& node = buffers.node;
    std::vector<int16_t>& token_leaf = buffers.token_leaf;
    std::vector<int16_t>& gate_leaf = buffers.gate_leaf;
    std::vector<double>& scores = buffers.scores;
    std::vector<float>& row_contrib = buffers.row_contrib;
    const auto first = static_cast<int32_t>(batch * batch_rows);
    const int32_t count = std::min(batch_rows, rows - first);
    const float* batch_x = X + static_cast<size_t>(first) * num_features;
    if (by_value) {
      cache->value_trees.BatchKeys(batch_x, count, keys.data(), batch_rows);
    } else {
      for (int32_t r = 0; r < count; ++r) {
        const float* x = batch_x + static_cast<size_t>(r) * num_features;
        uint8_t* row_bins = &bins[static_cast<size_t>(r) * num_features];
        for (int32_t f : cache->split_features) row_bins[f] = mappers[f].MapValue(x[f]);
      }
    }
    for (int32_t k = 0; k < num_outputs; ++k) {
      double* output_scores = &scores[static_cast<size_t>(k) * batch_rows];
      if (start != nullptr) {
        for (int32_t r = 0; r < count; ++r) output_scores[r] = start[static_cast<size_t>(first + r) * num_outputs + k];
        continue;
      }
      const double init = static_cast<size_t>(k) < model_.init_score.size() ? model_.init_score[k] : 0.0;
      std::fill_n(output_scores, count, init);
    }
    std::fill(row_contrib.begin(), row_contrib.end(), 0.0f);
    for (int32_t b = 0; b < num_blocks; ++b) {
      const AttentiveBlock& block = model_.blocks[b];
      const int32_t P = block.num_tokens;
      if (by_value) {
        // All the block's trees on a few rows at a time, whose keys stay in
        // the first-level cache from one tree to the next.
        const int32_t gate = cache->value_tree[b];
        for (int32_t r = 0; r < count; r += kRouteRows) {
          const int32_t n = std::min(kRouteRows, count - r);
          cache->value_trees.Leaves(gate, keys.data() + r, batch_rows, n, node.data(), gate_leaf.data() + r, 1);
          for (int32_t p = 0; p < P; ++p)
            cache->value_trees.Leaves(gate + 1 + p, keys.data() + r, batch_rows, n, node.data(),
                                      &token_leaf[static_cast<size_t>(p) * batch_rows + r], 1);
        }
      } else {
        for (int32_t r = 0; r < count; ++r)
          gate_leaf[r] =
              static_cast<int16_t>(block.gate_tree.LeafOfRow(&bins[static_cast<size_t>(r) * num_features]));
        for (int32_t p = 0; p < P; ++p) {
          const Tree& tree = block.token_trees[p];
          for (int32_t r = 0; r < count; ++r)
            token_leaf[static_cast<size_t>(p) * batch_rows + r] =
                static_cast<int16_t>(tree.LeafOfRow(&bins[static_cast<size_t>(r) * num_features]));
        }
      }
      evaluators[b].ApplyRows(count, token_leaf.data(), batch_rows, gate_leaf.data(), scores.data(), batch_rows,
                              contrib != nullptr ? row_contrib.data() : nullptr, batch_rows);
    }
    for (int32_t r = 0; r < count; ++r)
      for (int32_t k = 0; k < num_outputs; ++k)
        result[static_cast<size_t>(first + r) * num_outputs + k] = scores[static_cast<size_t>(k) * batch_rows + r];
    if (contrib != nullptr && num_blocks > 0 && contrib_tokens > 0) {
      for (int32_t r = 0; r < count; ++r)
        for (int32_t p = 0; p < contrib_tokens; ++p)
          (*contrib)[static_cast<size_t>(first + r) * contrib_tokens + p] =
              row_contrib[static_cast<size_t>(p) * batch_rows + r] / static_cast<float>(num_blocks);
    }
  });
  return result;
}

}  // namespace quorvel
