#include "quorvel/boosting/booster.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>

#include "quorvel/predict/block_evaluator.h"
#include "quorvel/boosting/block_trainer.h"
#include "quorvel/boosting/early_stopping.h"
#include "quorvel/common/collective.h"
#include "quorvel/common/errors.h"
#include "quorvel/common/limits.h"
#include "quorvel/common/log.h"
#include "quorvel/io/model_header.h"
#include "quorvel/common/parallel.h"
#include "quorvel/config/feature_lists.h"
#include "quorvel/data/dataset.h"
#include "quorvel/io/serializer.h"
#include "quorvel/objective/objective.h"
#include "quorvel/tree/leaf_router.h"

namespace quorvel {

namespace {

bool AllFinite(const std::vector<double>& values) {
  for (double v : values)
    if (!std::isfinite(v)) return false;
  return true;
}

// The list-valued keys against the training data. Above tier 0 the
// groups are the tokens: the dataset must hold them, and they set the
// token count.
void FitFeatureLists(const Dataset& train, Config* config) {
  const int32_t num_features = train.NumFeatures();
  const std::vector<int8_t> monotone = ParseMonotoneConstraints(config->monotone_constraints);
  if (!monotone.empty() && static_cast<int32_t>(monotone.size()) != num_features) {
    throw ConfigError("monotone_constraints has " + std::to_string(monotone.size()) +
                      " values but the data has " + std::to_string(num_features) + " features");
  }
  const std::vector<bool>& categorical = train.CategoricalFlags();
  for (size_t f = 0; f < monotone.size(); ++f) {
    if (monotone[f] != 0 && f < categorical.size() && categorical[f]) {
      throw ConfigError("monotone_constraints: feature " + std::to_string(f) +
                        " is categorical; only numerical features can be monotone");
    }
  }
  const std::vector<std::vector<int32_t>> groups = ParseFeatureGroups(config->token_plan);
  if (groups.empty()) return;
  const bool tokens = config->tier > 0;
  const std::vector<std::vector<int32_t>> resolved =
      ResolveFeatureGroups(groups, num_features, tokens ? kMaxTokens : std::numeric_limits<int32_t>::max());
  if (!tokens) return;
  if (train.GetTokenPlan().token_features != resolved) {
    throw ConfigError("token_plan differs from the training dataset's tokens: build the dataset with the "
                      "same token_plan and tier");
  }
  config->num_tokens = static_cast<int32_t>(resolved.size());
}

}  // namespace

Booster::Booster(const Config& config, std::shared_ptr<const Dataset> train_data)
    : config_(config), train_data_(std::move(train_data)) {
  config_.Validate();
  if (train_data_) FitFeatureLists(*train_data_, &config_);
  // Saved before training, the model carries the parameters it would train with.
  model_.config = config_;
  if (train_data_ && train_data_->MaxBin() != config_.max_bin) {
    Log(LogLevel::Warn, "max_bin=%d differs from the dataset's max_bin=%d: binning is fixed by the dataset",
        config_.max_bin, train_data_->MaxBin());
  }
}

Booster::Booster(Model model) : model_(std::move(model)) { config_ = model_.config; }

void Booster::SetNumThreads(int32_t num_threads) {
  if (num_threads < 0) throw ConfigError("num_threads must be >= 0 (0 = all cores)");
  config_.num_threads = num_threads;
}

void Booster::AddValidData(std::shared_ptr<const Dataset> valid) {
  if (!train_data_) throw DataError("add_valid: this booster was built from a model and has no training dataset");
  // Early stopping compares bins: they must mean the same values as in training.
  const Dataset& train = *train_data_;
  if (valid->NumFeatures() != train.NumFeatures()) {
    throw DataError("add_valid: the validation dataset has " + std::to_string(valid->NumFeatures()) +
                    " features but the training dataset has " + std::to_string(train.NumFeatures()));
  }
  if (&valid->GetBinMappers() != &train.GetBinMappers() && valid->GetBinMappers() != train.GetBinMappers()) {
    throw DataError("add_valid: the validation dataset is not binned like the training dataset "
                    "(make it with build_like on the training dataset)");
  }
  if (valid->NumData() < 1) throw DataError("add_valid: the validation dataset has no rows");
  valid_data_ = std::move(valid);
}

void Booster::Train(const IterationCallback& callback, const std::function<bool()>& stop_requested) {
  ScopedNumThreads threads(config_.num_threads);
  if (!train_data_) throw TrainError("This booster was built from a model and has no training dataset");
  const std::shared_ptr<Objective> objective =
      custom_objective_ ? custom_objective_ : std::shared_ptr<Objective>(Objective::Create(config_));
  const int32_t num_outputs = config_.num_class > 1 ? config_.num_class : 1;
  // Every score, gradient and Hessian buffer is sized N * num_outputs, so an
  // objective with a different output count can never be run.
  if (objective->NumOutputs() != num_outputs) {
    throw ConfigError("num_class=" + std::to_string(config_.num_class) + " does not fit objective=" +
                      config_.objective + ", which has " + std::to_string(objective->NumOutputs()) +
                      " output(s) per row");
  }
  // A custom objective has no metric of its own: nothing to stop on.
  const bool has_metric = custom_metric_ || !custom_objective_;
  if (!has_metric && config_.early_stopping_rounds >= 1) {
    throw ConfigError("early_stopping_rounds needs a metric: set a custom metric with the custom objective");
  }
  const Dataset& train = *train_data_;
  const bool across_ranks = CurrentCollective() != nullptr;
  objective->CheckLabels(train.Labels().data(), train.NumData(), "y");
  if (valid_data_) {
    objective->CheckLabels(valid_data_->Labels().data(), valid_data_->NumData(), "validation y");
  }
  objective->Init(train);

  // A second run starts a fresh model: blocks fitted without the earlier
  // ones must never be appended to them.
  model_.blocks.clear();
  best_iteration_ = 0;
  prev_readout_weight_.clear();
  metric_name_ = objective->MetricName();
  train_metric_history_.clear();
  valid_metric_history_.clear();
  time_split_.Clear();
  DiscardPredictCache();

  model_.num_outputs = num_outputs;
  train_scores_ = objective->InitScore(train);
  model_.init_score.assign(train_scores_.begin(), train_scores_.begin() + num_outputs);
  valid_scores_.clear();
  if (valid_data_) {
    valid_scores_.resize(static_cast<size_t>(valid_data_->NumData()) * num_outputs);
    for (size_t i = 0; i < valid_scores_.size(); ++i) valid_scores_[i] = model_.init_score[i % num_outputs];
  }

  BlockTrainer trainer(config_, train, *objective, &time_split_);
  const int32_t log_every = std::max(1, config_.num_iterations / 10);
  // Without a validation set the best iteration follows the training metric
  // and nothing stops.
  EarlyStopping early_stopping(valid_data_ ? config_.early_stopping_rounds : 0);
  bool stopped = false;
  for (int32_t i = 0; i < config_.num_iterations; ++i) {
    const int32_t iter = i + 1;
    AttentiveBlock block = trainer.TrainOneIter(iter, train_scores_, prev_readout_weight_);
    TimeSplit::Timer timer(time_split_);
    bool higher_is_better = false;
    const double train_metric = Evaluate(*objective, train_scores_.data(), train, false, &higher_is_better);
    double valid_metric = 0.0;
    if (valid_data_) {
      timer.Lap(TimeSplit::kMetrics);
      UpdateValidScores(block);
      timer.Lap(TimeSplit::kValidation);
      valid_metric = Evaluate(*objective, valid_scores_.data(), *valid_data_, true, &higher_is_better);
    }
    timer.Lap(TimeSplit::kMetrics);
    if (i == 0 || iter % log_every == 0) LogProgress(iter, train_metric, valid_metric);
    if (AnyRank(!AllFinite(train_scores_)))
      throw TrainError("Non-finite score detected at iteration " + std::to_string(iter));
    model_.blocks.push_back(std::move(block));
    train_metric_history_.push_back(train_metric);
    if (valid_data_) valid_metric_history_.push_back(valid_metric);

    const double watched = valid_data_ ? valid_metric : train_metric;
    bool stop = has_metric && early_stopping.Update(iter, higher_is_better ? -watched : watched);
    best_iteration_ = has_metric ? early_stopping.BestIteration() : iter;
    if (stop) Log(LogLevel::Info, "Early stopping at iteration %d (best=%d)", iter, best_iteration_);
    if (callback && callback(iter, train_metric, valid_data_ ? &valid_metric : nullptr)) stop = true;
    // Every rank stops where any does, or the others would wait for it.
    if (across_ranks) stop = AnyRank(stop);
    if (stop) break;
    prev_readout_weight_ = trainer.work().readout_weight;
    const bool stop_now = stop_requested && stop_requested();
    if (across_ranks ? AnyRank(stop_now) : stop_now) {
      stopped = true;
      break;
    }
  }

  // Also a run that used all its iterations keeps only its best ones; a
  // stopped run keeps every block it finished.
  if (!stopped && config_.early_stopping_rounds >= 1 && valid_data_ && best_iteration_ >= 1 &&
      static_cast<size_t>(best_iteration_) < model_.blocks.size()) {
    model_.blocks.resize(best_iteration_);
  }
  model_.config = config_;
  model_.bin_mappers = train.GetBinMappers();
  DiscardPredictCache();
  LogTimeSplit();
  if (stopped) {
    Log(LogLevel::Info, "Training stopped after %zu iterations", model_.blocks.size());
    return;
  }
  Log(LogLevel::Info, "Training complete. Best iteration: %d", best_iteration_);
}

double Booster::Evaluate(const Objective& objective, const double* scores, const Dataset& data, bool validation,
                         bool* higher_is_better) {
  if (!custom_metric_) {
    return objective.EvalMetric(scores, data.NumData(), data.Labels().data(), &data.GroupBoundaries());
  }
  const MetricValue metric = custom_metric_(scores, data.NumData(), data.Labels().data(), validation);
  metric_name_ = metric.name;
  *higher_is_better = metric.higher_is_better;
  return metric.value;
}

void Booster::UpdateValidScores(const AttentiveBlock& block) {
  if (!valid_data_) return;
  BlockLUT lut;
  BuildBlockLUT(block, &lut, true);
  const BlockEvaluator evaluator(block, &lut, config_.learning_rate, config_.eta_attn);
  const auto& bins = valid_data_->Bins();
  const int32_t num_rows = valid_data_->NumData();
  const int32_t num_tokens = block.num_tokens;
  const int32_t num_outputs = model_.num_outputs;
  std::vector<LeafRouter> routers;
  routers.reserve(num_tokens + 1);
  for (int32_t p = 0; p < num_tokens; ++p) routers.emplace_back(block.token_trees[p], bins);
  routers.emplace_back(block.gate_tree, bins);
  // Token by token (token p's leaves at p * num_rows), then the gate leaves;
  // kept from one block to the next.
  valid_leaves_.resize(static_cast<size_t>(num_rows) * (num_tokens + 1));
  int16_t* token_leaf = valid_leaves_.data();
  int16_t* gate_leaf = token_leaf + static_cast<size_t>(num_rows) * num_tokens;
  // Rows in parallel: each writes only its own leaves and scores.
  ParallelForRange(num_rows, 1024, [&](int64_t begin, int64_t end, int32_t) {
    for (int32_t p = 0; p < num_tokens; ++p) {
      routers[p].Route(begin, end, token_leaf + static_cast<size_t>(p) * num_rows, 1);
    }
    routers[num_tokens].Route(begin, end, gate_leaf, 1);
    const auto count = static_cast<int32_t>(end - begin);
    double* scores = &valid_scores_[static_cast<size_t>(begin) * num_outputs];
    if (num_outputs == 1) {
      evaluator.ApplyRows(count, token_leaf + begin, num_rows, gate_leaf + begin, scores, count, nullptr, 0);
      return;
    }
    // The evaluator takes scores output by output; the copies move bits unchanged.
    thread_local std::vector<double> by_output;
    by_output.resize(static_cast<size_t>(count) * num_outputs);
    for (int32_t r = 0; r < count; ++r) {
      for (int32_t k = 0; k < num_outputs; ++k) by_output[static_cast<size_t>(k) * count + r] = scores[r * num_outputs + k];
    }
    evaluator.ApplyRows(count, token_leaf + begin, num_rows, gate_leaf + begin, by_output.data(), count, nullptr, 0);
    for (int32_t r = 0; r < count; ++r) {
      for (int32_t k = 0; k < num_outputs; ++k) scores[r * num_outputs + k] = by_output[static_cast<size_t>(k) * count + r];
    }
  });
}

void Booster::LogTimeSplit() const {
  if (GlobalLogLevel() > static_cast<int32_t>(LogLevel::Debug)) return;
  std::string line;
  for (int stage = 0; stage < TimeSplit::kNumStages; ++stage) {
    const auto s = static_cast<TimeSplit::Stage>(stage);
    char part[64];
    std::snprintf(part, sizeof part, "%s%s=%.3fs", line.empty() ? "" : " ", TimeSplit::Name(s),
                  time_split_.Seconds(s));
    line += part;
  }
  Log(LogLevel::Debug, "Time split: %s", line.c_str());
}

void Booster::LogProgress(int32_t iter, double train_metric, double valid_metric) const {
  if (valid_data_) {
    Log(LogLevel::Info, "[%4d] train %s=%.6g  valid %s=%.6g", iter, "metric", train_metric, "metric",
        valid_metric);
  } else {
    Log(LogLevel::Info, "[%4d] train %s=%.6g", iter, "metric", train_metric);
  }
}

void Booster::SaveModel(const std::string& path) const { Serializer::Save(model_, path); }

std::vector<uint8_t> Booster::SaveModelToBuffer() const { return Serializer::SaveToBuffer(model_); }

std::vector<double> Booster::FeatureImportance(ImportanceType type) const {
  return quorvel::FeatureImportance(model_, NumFeatures(), type);
}

std::unique_ptr<Booster> Booster::Truncated(int32_t num_iterations) const {
  if (num_iterations < 0) throw std::invalid_argument("num_iterations must be >= 0");
  Model model = model_;
  if (static_cast<size_t>(num_iterations) < model.blocks.size()) model.blocks.resize(num_iterations);
  return std::make_unique<Booster>(std::move(model));
}

void Booster::LoadModel(const std::string& path) {
  // Load fully before touching anything, so a failure leaves the booster as it was.
  Model loaded = Serializer::Load(path);
  // The file decides what its blocks need; every other parameter stays the
  // booster's own, so training again follows the constructor's settings.
  Config merged = config_;
  CopyHeaderFields(loaded.config, merged);
  model_ = std::move(loaded);
  config_ = merged;
  DiscardPredictCache();
}

}  // namespace quorvel
