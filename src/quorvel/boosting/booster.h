#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "quorvel/model/attentive_block.h"
#include "quorvel/predict/block_evaluator.h"
#include "quorvel/predict/block_lut.h"
#include "quorvel/model/feature_importance.h"
#include "quorvel/model/model.h"
#include "quorvel/model/training_state.h"
#include "quorvel/predict/value_trees.h"
#include "quorvel/common/time_split.h"
#include "quorvel/config/config.h"
#include "quorvel/data/dataset.h"
#include "quorvel/objective/objective.h"

namespace quorvel {

// What a user trains, evaluates, predicts with, saves and loads.
//
// Thread use: prediction methods may run concurrently with each other (the
// score-table cache is guarded); Train, AddValidData and LoadModel must be
// kept apart from every other call by the caller (the Python layer holds a
// per-booster reader/writer lock).
class Booster {
 public:
  // Called after each completed iteration with the iteration number and its
  // training and validation metrics (train_metric is null where train_metric
  // is off and no progress line needed it, valid_metric without a validation
  // set); returning true ends training after that iteration.
  using IterationCallback =
      std::function<bool(int32_t iter, const double* train_metric, const double* valid_metric)>;

  // A caller's metric of raw scores. `set` tells which rows they are: 0 the
  // training set, s + 1 validation set s; `own` is the objective's metric of
  // the same scores, for a caller that records it as it is.
  struct MetricValue {
    std::string name;
    double value = 0.0;
    bool higher_is_better = false;
  };
  using CustomMetric = std::function<MetricValue(const double* scores, int32_t n, const float* labels,
                                                 int32_t set, const MetricValue& own)>;

  // Validates `config`; throws ConfigError (and no booster exists).
  Booster(const Config& config, std::shared_ptr<const Dataset> train_data);

  // A booster that only predicts and saves: the model's configuration, no
  // training dataset (Train throws TrainError).
  explicit Booster(Model model);

  // Replaces any earlier validation dataset; takes effect at the next Train.
  // Throws DataError unless `valid` has rows and the training dataset's
  // feature count and bin mappers (a dataset made by BuildLike from it).
  void AddValidData(std::shared_ptr<const Dataset> valid);

  // One more validation dataset, checked as AddValidData checks it: its
  // scores are kept and its metric recorded every iteration, while the
  // first validation dataset alone is logged and watched by early stopping.
  void AppendValidData(std::shared_ptr<const Dataset> valid);

  // Trains a fresh model from the initial scores (earlier blocks, feature
  // names and category tables are dropped). On an exception the blocks of completed iterations stay.
  // `callback`, when given, runs after every iteration with its metrics; a
  // true answer ends training as early stopping does. `stop_requested`, when
  // given, is asked after every iteration; when it answers true, training
  // ends with the blocks finished so far as the model.
  void Train(const IterationCallback& callback = {}, const std::function<bool()>& stop_requested = {});

  // The next Train appends its blocks to `model`'s, starting from that
  // model's scores on the training and validation rows; iterations are
  // numbered on from its blocks (random draws, bagging period, warm-up), and
  // num_iterations counts the new blocks. Train throws ConfigError when a
  // parameter stored in the model differs, DataError when the training
  // dataset is not binned with the model's mappers.
  void SetInitModel(Model model) { init_model_ = std::make_unique<Model>(std::move(model)); }

  // The next Train goes on from `state` (a checkpoint) as the run that wrote
  // it would have gone on. Train throws ConfigError when a parameter that
  // shapes the result differs, DataError when the data differ.
  void SetResumeState(TrainingState state) { resume_state_ = std::make_unique<TrainingState>(std::move(state)); }

  // Later training runs write a checkpoint to `path` after every iteration
  // whose number is a multiple of `every` (0: none), replacing the file whole.
  void SetCheckpoint(std::string path, int32_t every);

  // Later training runs use `objective` in place of the one config.objective
  // names (null restores that one), and `metric`, when set, in place of the
  // objective's metric: its values are recorded as given, and early stopping
  // negates those of a higher-is-better metric.
  void SetCustomObjective(std::shared_ptr<Objective> objective) { custom_objective_ = std::move(objective); }
  void SetCustomMetric(CustomMetric metric) { custom_metric_ = std::move(metric); }

  // Adds one block's contribution to `scores` (rows*K) of `data`'s rows.
  void AddBlockScores(const AttentiveBlock& block, const Dataset& data, std::vector<double>& scores);

  void LogProgress(int32_t iter, double train_metric, double valid_metric) const;

  // At the debug level: one line with the seconds of each training stage.
  void LogTimeSplit() const;

  // 1-based best iteration of the last training run; 0 before any.
  int32_t BestIteration() const { return best_iteration_; }

  // Writes the model file, with the trees' covers when `with_covers` and the
  // model has them (then feature contributions work on the copy it loads
  // into); throws IOError.
  void SaveModel(const std::string& path, bool with_covers = false) const;

  // Replaces the model from a file and overlays the file's header values on
  // the booster's parameters. On failure the booster is left exactly as it was.
  void LoadModel(const std::string& path);

  // The model file's bytes, without writing a file.
  std::vector<uint8_t> SaveModelToBuffer(bool with_covers = false) const;

  // Metric name and per-iteration metrics of the last training run, one entry
  // per completed iteration (also those early stopping cut off); the
  // validation record is empty without a validation set, and the training
  // record holds NaN for iterations that did not evaluate the training rows.
  const std::string& MetricName() const { return metric_name_; }
  const std::vector<double>& TrainMetricHistory() const { return train_metric_history_; }
  // Seconds the last training run spent in each stage of its iterations.
  const TimeSplit& GetTimeSplit() const { return time_split_; }
  const std::vector<double>& ValidMetricHistory() const;
  // One record per validation dataset, in the order they were added.
  const std::vector<std::vector<double>>& ValidMetricHistories() const { return valid_metric_histories_; }

  // Raw scores, rows*K row-major, of a row-major float matrix rows x F.
  // Throws DataError when F is not the model's feature count.
  std::vector<double> Predict(const float* X, int32_t rows, int32_t num_features) const;

  // As Predict; when `contrib` is non-null it receives rows*Pc mean readout
  // weights per token (Pc = tokens of the first block, 0 without blocks).
  std::vector<double> PredictContrib(const float* X, int32_t rows, int32_t num_features,
                                     std::vector<float>* contrib) const;

  // As Predict, with the blocks applied to `start` (rows*K row-major) in
  // place of the initial scores. Blocks apply one after another to a row's
  // running scores, so blocks a .. b-1 applied to the scores of blocks
  // 0 .. a-1 give the bits of blocks 0 .. b-1.
  std::vector<double> PredictFrom(const float* X, int32_t rows, int32_t num_features, const double* start) const;
  // Per-feature contributions to the raw scores: (F + 1) values per row and
  // output, at (r * K + k) * (F + 1) + f, the last being the bias; each row's
  // values sum to its raw score up to rounding (docs/contributions.md).
  // Throws DataError as Predict does, and when the model's trees carry no
  // covers (a model read from a file saved without them).
  std::vector<double> PredictFeatureContrib(const float* X, int32_t rows, int32_t num_features) const;
  // False when PredictFeatureContrib would refuse the model for want of covers.
  bool HasFeatureCovers() const;
  // Pairwise SHAP interaction values: (F + 1) x (F + 1) per row and output,
  // at ((r * K + k) * (F + 1) + i) * (F + 1) + j; symmetric, row i summing to
  // feature i's PredictFeatureContrib value, the bias in the last corner.
  // Throws DataError as PredictFeatureContrib does, and when a block's
  // attention weights vary by row (tiers 1 and 2 with several tokens).
  std::vector<double> PredictInteractionContrib(const float* X, int32_t rows, int32_t num_features) const;

  // Every tree's covers in model order (per block its token trees, then its
  // gate tree; per tree the node covers, then the leaf covers), so that a
  // copy of the model made from its file can get them back; empty when some
  // tree has none.
  std::vector<double> TreeCovers() const;
  // Gives the model's trees the covers TreeCovers returned. Throws DataError
  // when their number does not fit the trees or one is negative or not
  // finite; nothing changes then.
  void SetTreeCovers(const std::vector<double>& covers);
  // Replaces every tree's covers by the weight (null: 1 per row) of the
  // rows of X (rows x F, row-major) that reach each leaf. On the training
  // rows and weights these are the covers training records, to the bits.
  // Throws DataError as Predict does, and for a negative or non-finite
  // weight; nothing changes then.
  void CountCovers(const float* X, int32_t rows, int32_t num_features, const float* weights);

  // Probabilities, rows*ProbabilityColumns(K) row-major: Predict's raw
  // scores through the output transform of objective/output_transform.h
  // (the link follows K, whatever the objective). Throws as Predict.
  std::vector<double> PredictProba(const float* X, int32_t rows, int32_t num_features) const;

  // Predicted means of the target, rows*K row-major: Predict's raw scores
  // through ScoresToMeans for the model's objective (exp under a log link,
  // the scores themselves otherwise). Throws as Predict.
  std::vector<double> PredictMean(const float* X, int32_t rows, int32_t num_features) const;

  // Per feature (NumFeatures() values) over every token and gate tree; see
  // FeatureImportance in model/feature_importance.h for what it throws.
  std::vector<double> FeatureImportance(ImportanceType type) const;

  // A booster that predicts with the first `num_iterations` blocks of this model
  // (all of them when it has fewer), configured as a booster from the model.
  // Throws std::invalid_argument for a negative count.
  std::unique_ptr<Booster> Truncated(int32_t num_iterations) const;

  // What each leaf of block `block`'s one token tree adds to a row's raw
  // scores, leaf-major (leaves x K), by ApplyBlock: with one token the
  // attention weighs that token fully whatever the gate leaf, so a leaf's
  // score is fixed. Throws DataError for a block of several tokens and
  // std::out_of_range for a block that does not exist.
  std::vector<double> LeafScores(int32_t block) const;
  // A booster that predicts with blocks begin .. end - 1 of this model (those
  // it has) after the model's initial scores. Throws std::invalid_argument
  // unless 0 <= begin <= end.
  std::unique_ptr<Booster> Sliced(int32_t begin, int32_t end) const;

  // One block on one row, with this booster's learning_rate and eta_attn.
  void ApplyBlock(const AttentiveBlock& block, const int16_t* token_leaf, int16_t gate_leaf,
                  double* scores, float* contrib, const BlockLUT* lut) const;

  // Makes the prediction cache hold one readout table per block.
  void EnsurePredictCache() const;

  // Features a row must have: the model's, or the training dataset's.
  int32_t NumFeatures() const { return static_cast<int32_t>(PredictMappers().size()); }

  const Model& GetModel() const { return model_; }

  // Attaches feature names and category tables to the model: they are saved
  // with it and change no prediction. Throws std::invalid_argument when they
  // do not fit the model's features (FeatureMeaningProblem).
  void SetFeatureMeaning(FeatureMeaning meaning);
  const Config& GetConfig() const { return config_; }

  // Threads for later training and prediction (0 = all cores); the model
  // and its file do not change. Throws ConfigError for a negative count.
  void SetNumThreads(int32_t num_threads);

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
    // One per block, over luts[b] and the booster's learning_rate and
    // eta_attn: built once, as a one-row call would otherwise spend a
    // tenth of its time deriving them.
    std::vector<BlockEvaluator> evaluators;
  };

  // The current cache, built if absent or stale. Holding the returned
  // pointer keeps that cache alive while another thread replaces it.
  std::shared_ptr<const LUTCache> AcquirePredictCache() const;
  // The model's bin mappers, or the training dataset's for a model without.
  const std::vector<BinMapper>& PredictMappers() const;
  void DiscardPredictCache();

  // `start`, when non-null, replaces the initial scores (rows*K row-major).
  std::vector<double> PredictImpl(const char* caller, const float* X, int32_t rows, int32_t num_features,
                                  std::vector<float>* contrib, const double* start = nullptr) const;

  // Throw unless the given model or checkpoint fits this booster and its data.
  void CheckInitModel(const Model& init, int32_t num_outputs) const;
  void CheckResumeState(const TrainingState& state, int32_t num_outputs) const;
  // The model's initial score of `output` (0 past the end of init_score).
  double InitialScore(size_t output) const;

  // A validation dataset and its raw scores, Nv*K row-major, advanced block by block.
  struct ValidSet {
    std::shared_ptr<const Dataset> data;
    std::vector<double> scores;
  };

  // Throws DataError unless `valid` is binned like the training dataset and has rows.
  void CheckValidData(const Dataset& valid) const;

  // The metric of one set (0 training, s + 1 validation set s): the custom one when set.
  double Evaluate(const Objective& objective, const double* scores, const Dataset& data, int32_t set,
                  bool* higher_is_better);

  Config config_;                              // the booster's own parameters
  std::shared_ptr<Objective> custom_objective_;  // null: config_.objective's
  CustomMetric custom_metric_;                   // empty: the objective's metric
  std::shared_ptr<const Dataset> train_data_;  // shared with Python
  std::vector<ValidSet> valid_sets_;           // the first is logged and watched; may be empty
  Model model_;                                // trained or loaded model
  int32_t best_iteration_ = 0;                 // 1-based; 0 before training
  std::vector<double> train_scores_;           // N*K raw training scores
  std::vector<float> prev_readout_weight_;     // N*P readout weights of the last block
  std::string metric_name_;                    // of the last training run's objective
  std::vector<double> train_metric_history_;   // one per completed iteration
  std::vector<std::vector<double>> valid_metric_histories_;  // likewise, one per validation set
  TimeSplit time_split_;                       // of the last training run
  std::vector<int16_t> valid_leaves_;          // scratch of AddBlockScores
  std::unique_ptr<Model> init_model_;          // the next Train continues it; may be null
  std::unique_ptr<TrainingState> resume_state_;  // the next Train resumes it; may be null
  std::string checkpoint_path_;                // where checkpoints go
  int32_t checkpoint_every_ = 0;               // iterations between checkpoints; 0 = none

  mutable std::mutex cache_mutex_;                      // guards predict_cache_
  mutable std::shared_ptr<const LUTCache> predict_cache_;  // one BlockLUT per block, or null
};

}  // namespace quorvel
