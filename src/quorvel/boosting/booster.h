#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "quorvel/model/attentive_block.h"
#include "quorvel/boosting/block_lut.h"
#include "quorvel/model/model.h"
#include "quorvel/boosting/value_trees.h"
#include "quorvel/config/config.h"
#include "quorvel/data/dataset.h"

namespace quorvel {

// What a user trains, evaluates, predicts with, saves and loads.
//
// Thread use: prediction methods may run concurrently with each other (the
// score-table cache is guarded); Train, AddValidData and LoadModel must be
// kept apart from every other call by the caller (the Python layer holds a
// per-booster reader/writer lock).
class Booster {
 public:
  // Validates `config`; throws ConfigError (and no booster exists).
  Booster(const Config& config, std::shared_ptr<const Dataset> train_data);

  // Replaces any earlier validation dataset; takes effect at the next Train.
  void AddValidData(std::shared_ptr<const Dataset> valid);

  // Trains a fresh model from the initial scores (earlier blocks are
  // dropped). On an exception the blocks of completed iterations stay.
  void Train();

  // Adds one block's contribution to the validation scores.
  void UpdateValidScores(const AttentiveBlock& block);

  void LogProgress(int32_t iter, double train_metric, double valid_metric) const;

  // 1-based best iteration of the last training run; 0 before any.
  int32_t BestIteration() const { return best_iteration_; }

  // Writes the model file; throws IOError.
  void SaveModel(const std::string& path) const;

  // Replaces model and configuration from a file. On failure the booster
  // is left exactly as it was.
  void LoadModel(const std::string& path);

  // Nothing to do: Train and the predict methods take num_threads from the
  // configuration for the length of the call.
  void ApplyThreadConfig() const {}

  // Raw scores, rows*K row-major, of a row-major float matrix rows x F.
  // Throws DataError when F is not the model's feature count.
  std::vector<double> Predict(const float* X, int32_t rows, int32_t num_features) const;

  // As Predict; when `contrib` is non-null it receives rows*Pc mean readout
  // weights per token (Pc = tokens of the first block, 0 without blocks).
  std::vector<double> PredictContrib(const float* X, int32_t rows, int32_t num_features,
                                     std::vector<float>* contrib) const;

  // One block on one row, with this booster's learning_rate and eta_attn.
  void ApplyBlock(const AttentiveBlock& block, const int16_t* token_leaf, int16_t gate_leaf,
                  double* scores, float* contrib, const BlockLUT* lut) const;

  // Makes the prediction cache hold one readout table per block.
  void EnsurePredictCache() const;

  const Model& GetModel() const { return model_; }
  const Config& GetConfig() const { return config_; }

 private:
  // One readout table per block, plus what the row checks need.
  struct LUTCache {
    std::vector<BlockLUT> luts;            // one per model block, in block order
    std::vector<int32_t> split_features;   // ascending features some tree tests: the only ones binned
    int32_t max_tokens = 0;                // largest num_tokens of any block
    // Every tree on raw values, per block the gate tree then the token
    // trees; empty when some tree cannot be restated, so rows are binned.
    ValueTrees value_trees;
    std::vector<int32_t> value_tree;       // per block, its gate tree's index; token tree p follows at + 1 + p
  };

  // The current cache, built if absent or stale. Holding the returned
  // pointer keeps that cache alive while another thread replaces it.
  std::shared_ptr<const LUTCache> AcquirePredictCache() const;
  // The model's bin mappers, or the training dataset's for a model without.
  const std::vector<BinMapper>& PredictMappers() const;
  void DiscardPredictCache();

  std::vector<double> PredictImpl(const char* caller, const float* X, int32_t rows,
                                  int32_t num_features, std::vector<float>* contrib) const;

  Config config_;                              // the booster's own parameters
  std::shared_ptr<const Dataset> train_data_;  // shared with Python
  std::shared_ptr<const Dataset> valid_data_;  // may be null
  Model model_;                                // trained or loaded model
  int32_t best_iteration_ = 0;                 // 1-based; 0 before training
  std::vector<double> train_scores_;           // N*K raw training scores
  std::vector<double> valid_scores_;           // Nv*K raw validation scores
  std::vector<float> prev_readout_weight_;     // N*P readout weights of the last block

  mutable std::mutex cache_mutex_;                      // guards predict_cache_
  mutable std::shared_ptr<const LUTCache> predict_cache_;  // one BlockLUT per block, or null
};

}  // namespace quorvel
