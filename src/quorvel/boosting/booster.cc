/*
 * Trains, checks, stores and slices a model of attentive blocks. Train picks the objective, checks
 * labels and any given model or checkpoint, then resets the run's state. It starts from a
 * checkpoint, from a given model's blocks, or from the objective's initial scores. Each iteration
 * BlockTrainer fits a block on the running training scores. The block is added to every validation
 * set's scores, the metrics are evaluated, the block's covers are recorded, and early stopping,
 * the callback and stop requests decide whether to go on, with every rank joined on each stop
 * decision. SetInitModel, SetResumeState, SetCheckpoint and the validation setters must come
 * before the Train they affect, and one Train consumes the given model and checkpoint.
 */
#include "quorvel/boosting/booster.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>

#include "quorvel/predict/block_evaluator.h"
#include "quorvel/boosting/block_trainer.h"
#include "quorvel/boosting/early_stopping.h"
#include "quorvel/common/collective.h"
#include "quorvel/common/errors.h"
#include "quorvel/common/limits.h"
#include "quorvel/common/log.h"
#include "quorvel/io/checkpoint_file.h"
#include "quorvel/io/model_header.h"
#include "quorvel/common/parallel.h"
#include "quorvel/config/feature_lists.h"
#include "quorvel/data/dataset.h"
#include "quorvel/io/serializer.h"
#include "quorvel/objective/objective.h"
#include "quorvel/tree/leaf_router.h"
#include "quorvel/tree/tree_covers.h"

namespace quorvel {

namespace {

// Stops at the first NaN or infinity; an empty vector counts as finite.
bool AllFinite(const std::vector<double>& values) {
  for (double v : values)
    if (!std::isfinite(v)) return false;
  return true;
}

// Covers of the block's trees from the leaves the trainer recorded for every
// training row: token tree p in slot p, the gate tree in slot P. Each rank
// counts its own rows in row order and the rank-order sum gives the covers
// of all rows (alone, the sum is the count itself); a rank whose leaves do
// not fit a tree leaves the block without covers on every rank.
void SetBlockCovers(const std::vector<int16_t>& leaf_index, const Dataset& train, AttentiveBlock* block) {
  const int32_t n = train.NumData();
  const std::vector<float>& weights = train.Weights();
  const float* w = weights.empty() ? nullptr : weights.data();
  const auto P = static_cast<int32_t>(block->token_trees.size());
  auto tree_of = [&](int32_t p) -> Tree& { return p < P ? block->token_trees[p] : block->gate_tree; };
  // first[p] is where tree p's covers start. For example, token trees of 4 and 3 leaves and a gate
  // of 5 give first = {0, 4, 7, 12}, so covers has 13 slots and slot 12 is the failure flag.
  std::vector<size_t> first(P + 2, 0);
  for (int32_t p = 0; p <= P; ++p) first[p + 1] = first[p] + static_cast<size_t>(tree_of(p).num_leaves);
  // Every tree's leaf covers end to end, then 1 for each rank that could not count.
  std::vector<double> covers(first[P + 1] + 1, 0.0);
  // Tree p's leaves for the n rows sit at p * n, so fewer than (P + 1) * n entries leave nothing
  // to count and raise the flag.
  bool counted = leaf_index.size() >= static_cast<size_t>(P + 1) * n;
  for (int32_t p = 0; p <= P && counted; ++p) {
    // Counting stops at the first tree for which AddLeafCovers reports false.
    counted = AddLeafCovers(tree_of(p).num_leaves, leaf_index.data() + static_cast<size_t>(p) * n, n, w,
                            covers.data() + first[p]);
  }
  covers.back() = counted ? 0.0 : 1.0;
  // The flag is summed along with the covers, so after the reduction it is nonzero when any rank
  // failed. The reduction runs on every rank, failed or not, so the ranks stay in step.
  AllReduceSum(covers.data(), covers.size());
  // Every rank sees the same summed flag, so all of them either skip or set the covers together.
  if (covers.back() != 0.0) return;
  for (int32_t p = 0; p <= P; ++p) {
    SetLeafCovers(&tree_of(p), std::vector<double>(covers.begin() + first[p], covers.begin() + first[p + 1]));
  }
}

// The list-valued keys against the training data. Above tier 0 the
// groups are the tokens: the dataset must hold them, and they set the
// token count.
void FitFeatureLists(const Dataset& train, Config* config) {
  const int32_t num_features = train.NumFeatures();
  const std::vector<int8_t> monotone = ParseMonotoneConstraints(config->monotone_constraints);
  // An empty constraint list means no constraints; otherwise it needs exactly one value per
  // feature.
  if (!monotone.empty() && static_cast<int32_t>(monotone.size()) != num_features) {
    throw ConfigError("monotone_constraints has " + std::to_string(monotone.size()) +
                      " values but the data has " + std::to_string(num_features) + " features");
  }
  const std::vector<bool>& categorical = train.CategoricalFlags();
  for (size_t f = 0; f < monotone.size(); ++f) {
    // Features past the end of the categorical flags are taken as numerical.
    if (monotone[f] != 0 && f < categorical.size() && categorical[f]) {
      throw ConfigError("monotone_constraints: feature " + std::to_string(f) +
                        " is categorical; only numerical features can be monotone");
    }
  }
  const std::vector<std::vector<int32_t>> groups = ParseFeatureGroups(config->token_plan);
  // Without a token_plan, num_tokens is left as configured.
  if (groups.empty()) return;
  const bool tokens = config->tier > 0;
  const std::vector<std::vector<int32_t>> resolved =
      ResolveFeatureGroups(groups, num_features, tokens ? kMaxTokens : std::numeric_limits<int32_t>::max());
  // At tier 0 the resolved groups are not kept and num_tokens stays as it was.
  if (!tokens) return;
  if (train.GetTokenPlan().token_features != resolved) {
    throw ConfigError("token_plan differs from the training dataset's tokens: build the dataset with the "
                      "same token_plan and tier");
  }
  // Runs before the constructor copies config_ into model_.config, so the saved parameters carry
  // this token count.
  config->num_tokens = static_cast<int32_t>(resolved.size());
}

}  // namespace

Booster::Booster(const Config& config, std::shared_ptr<const Dataset> train_data)
    : config_(config), train_data_(std::move(train_data)) {
  config_.Validate();
  // FitFeatureLists may change config_.num_tokens, so it must run before the copy below.
  if (train_data_) FitFeatureLists(*train_data_, &config_);
  // Saved before training, the model carries the parameters it would train with.
  model_.config = config_;
  // The mismatch only logs a warning, because binning comes from the dataset.
  if (train_data_ && train_data_->MaxBin() != config_.max_bin) {
    Log(LogLevel::Warn, "max_bin=%d differs from the dataset's max_bin=%d: binning is fixed by the dataset",
        config_.max_bin, train_data_->MaxBin());
  }
}

// No training dataset is kept, so Train and CheckValidData throw on this booster.
Booster::Booster(Model model) : model_(std::move(model)) { config_ = model_.config; }

void Booster::SetNumThreads(int32_t num_threads) {
  if (num_threads < 0) throw ConfigError("num_threads must be >= 0 (0 = all cores)");
  config_.num_threads = num_threads;
}

void Booster::CheckValidData(const Dataset& valid) const {
  if (!train_data_) throw DataError("add_valid: this booster was built from a model and has no training dataset");
  // Early stopping compares bins: they must mean the same values as in training.
  const Dataset& train = *train_data_;
  if (valid.NumFeatures() != train.NumFeatures()) {
    throw DataError("add_valid: the validation dataset has " + std::to_string(valid.NumFeatures()) +
                    " features but the training dataset has " + std::to_string(train.NumFeatures()));
  }
  // Comparing addresses first skips comparing every mapper when both datasets share one mapper
  // vector.
  if (&valid.GetBinMappers() != &train.GetBinMappers() && valid.GetBinMappers() != train.GetBinMappers()) {
    throw DataError("add_valid: the validation dataset is not binned like the training dataset "
                    "(make it with build_like on the training dataset)");
  }
  if (valid.NumData() < 1) throw DataError("add_valid: the validation dataset has no rows");
}

void Booster::AddValidData(std::shared_ptr<const Dataset> valid) {
  CheckValidData(*valid);
  // Only the newest set is kept; AppendValidData keeps the earlier ones.
  valid_sets_.clear();
  valid_sets_.push_back(ValidSet{std::move(valid), {}});
}

void Booster::AppendValidData(std::shared_ptr<const Dataset> valid) {
  CheckValidData(*valid);
  valid_sets_.push_back(ValidSet{std::move(valid), {}});
}

const std::vector<double>& Booster::ValidMetricHistory() const {
  static const std::vector<double> kNone;
  // The static empty vector keeps the returned reference valid when no run has recorded a history.
  return valid_metric_histories_.empty() ? kNone : valid_metric_histories_[0];
}

void Booster::Train(const IterationCallback& callback, const std::function<bool()>& stop_requested) {
  // The thread setting holds only for the duration of this call.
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
  // A non-null collective means several ranks train together, and their stop decisions must be
  // combined.
  const bool across_ranks = CurrentCollective() != nullptr;
  objective->CheckLabels(train.Labels().data(), train.NumData(), "y");
  for (const ValidSet& valid : valid_sets_) {
    objective->CheckLabels(valid.data->Labels().data(), valid.data->NumData(), "validation y");
  }
  objective->Init(train);
  // Given once, for the next run only.
  const std::unique_ptr<Model> init = std::move(init_model_);
  const std::unique_ptr<TrainingState> resume = std::move(resume_state_);
  // Both checks run before any state below is reset, so a misfit throws while the earlier model is
  // still intact.
  if (resume) CheckResumeState(*resume, num_outputs);
  if (init) CheckInitModel(*init, num_outputs);
  // A training state holds one validation set's scores and record.
  if ((checkpoint_every_ > 0 || resume) && valid_sets_.size() > 1) {
    throw ConfigError("checkpoints keep one validation set: give one eval_set pair to write or resume them");
  }

  // A second run starts a fresh model: blocks fitted without the earlier
  // ones must never be appended to them. Names and category tables of a
  // loaded model describe its features, not the training dataset's.
  model_.blocks.clear();
  model_.meaning = FeatureMeaning{};
  best_iteration_ = 0;
  prev_readout_weight_.clear();
  metric_name_ = objective->MetricName();
  train_metric_history_.clear();
  valid_metric_histories_.assign(valid_sets_.size(), {});
  time_split_.Clear();
  // The cached readout tables describe the cleared blocks and must not be reused.
  DiscardPredictCache();

  model_.num_outputs = num_outputs;
  // Blocks that were there before this run (a given model's) and blocks done
  // (those plus the ones a checkpoint holds); iterations are numbered on.
  int32_t base_blocks = 0;
  int32_t done = 0;
  const bool has_valid = !valid_sets_.empty();
  // With zero rounds, stopping is off when there is no validation set.
  EarlyStopping early_stopping(has_valid ? config_.early_stopping_rounds : 0);
  if (resume) {
    base_blocks = resume->base_blocks;
    done = resume->iterations_done;
    model_.init_score = resume->model.init_score;
    model_.blocks = std::move(resume->model.blocks);
    train_scores_ = std::move(resume->train_scores);
    if (has_valid) valid_sets_[0].scores = std::move(resume->valid_scores);
    prev_readout_weight_ = std::move(resume->prev_readout_weight);
    train_metric_history_ = std::move(resume->train_metric_history);
    if (has_valid) valid_metric_histories_[0] = std::move(resume->valid_metric_history);
    if (!resume->metric_name.empty()) metric_name_ = resume->metric_name;
    // Keeps this run's stopping rounds but continues the checkpoint's best metric and its count of
    // rounds without improvement.
    early_stopping = EarlyStopping(early_stopping.StoppingRounds(), resume->best_iteration, resume->best_metric,
                                   resume->stale_rounds);
    best_iteration_ = resume->best_iteration;
  } else {
    // The objective returns N * K scores. Only the first row's K values are stored as init_score,
    // and InitialScore serves them per output.
    train_scores_ = objective->InitScore(train);
    model_.init_score.assign(train_scores_.begin(), train_scores_.begin() + num_outputs);
    if (init) {
      base_blocks = done = static_cast<int32_t>(init->blocks.size());
      model_.init_score = init->init_score;
      model_.blocks = std::move(init->blocks);
      // Each entry i belongs to output i % K. With K = 3, entry 7 is output 1. The given model's
      // blocks are then replayed on top of its own initial scores.
      for (size_t i = 0; i < train_scores_.size(); ++i) train_scores_[i] = InitialScore(i % num_outputs);
      for (const AttentiveBlock& block : model_.blocks) AddBlockScores(block, train, train_scores_);
    }
    for (ValidSet& valid : valid_sets_) {
      valid.scores.resize(static_cast<size_t>(valid.data->NumData()) * num_outputs);
      // Validation scores are built the same way, from init_score plus every block already in the
      // model.
      for (size_t i = 0; i < valid.scores.size(); ++i) valid.scores[i] = InitialScore(i % num_outputs);
      for (const AttentiveBlock& block : model_.blocks) AddBlockScores(block, *valid.data, valid.scores);
    }
  }
  // The last iteration is numbered after the existing blocks. With 50 given blocks and
  // num_iterations = 100, this run trains iterations 51 to 150.
  const int32_t last_iter = base_blocks + config_.num_iterations;

  // The warm-up counts from the first block, over every block of the model.
  Config trainer_config = config_;
  trainer_config.num_iterations = last_iter;
  BlockTrainer trainer(trainer_config, train, *objective, &time_split_);
  // The trainer continues numbering at done + 1. A checkpoint also restores its head statistics
  // and warning state.
  if (resume) trainer.StartAt(done + 1, resume->head_stats, resume->head_stats_valid, resume->heads_warned);
  else if (init) trainer.StartAt(done + 1, {}, false, false);

  TrainingState checkpoint;
  if (checkpoint_every_ > 0) {
    // These fields do not change during the run and are set once. valid_rows = -1 marks a run
    // without a validation set, which CheckResumeState compares against.
    checkpoint.base_blocks = base_blocks;
    checkpoint.params = ResultParams(config_);
    checkpoint.train_fingerprint = DataFingerprint(train);
    checkpoint.valid_rows = has_valid ? valid_sets_[0].data->NumData() : -1;
    checkpoint.valid_fingerprint = has_valid ? DataFingerprint(*valid_sets_[0].data) : 0;
  }
  std::vector<double> valid_metrics(valid_sets_.size());

  // A progress line every tenth of the run: 250 iterations log every 25, and fewer than 10 log
  // every one.
  const int32_t log_every = std::max(1, config_.num_iterations / 10);
  // Without a validation set the best iteration follows the training metric
  // and nothing stops; without that metric too, it is the last iteration.
  const bool watch_train = !has_valid && config_.train_metric;
  const bool info_logged = GlobalLogLevel() <= static_cast<int32_t>(LogLevel::Info);
  bool stopped = false;
  // Only a custom metric changes this direction, through Evaluate. The objective's own metric is
  // always minimized.
  bool higher_is_better = resume && resume->higher_is_better;
  for (int32_t iter = done + 1; iter <= last_iter; ++iter) {
    // The trainer gets the running training scores and the previous block's readout weights; the
    // training scores are then checked below for non-finite values.
    AttentiveBlock block = trainer.TrainOneIter(iter, train_scores_, prev_readout_weight_);
    TimeSplit::Timer timer(time_split_);
    const bool log_line = info_logged && (iter == base_blocks + 1 || iter % log_every == 0);
    // A costly metric (auc, ndcg) on every training row can take as long as
    // a tier-0 iteration: it is computed only where something reads it.
    const bool train_evaluated = config_.train_metric || log_line;
    // NaN stands for a metric that was not computed; it is recorded as such in the history.
    const double train_metric = train_evaluated ? Evaluate(*objective, train_scores_.data(), train, 0, &higher_is_better)
                                                : std::numeric_limits<double>::quiet_NaN();
    for (size_t s = 0; s < valid_sets_.size(); ++s) {
      // The lap before scoring charges the time since the last lap, including the training metric,
      // to kMetrics.
      timer.Lap(TimeSplit::kMetrics);
      AddBlockScores(block, *valid_sets_[s].data, valid_sets_[s].scores);
      timer.Lap(TimeSplit::kValidation);
      // The first set's direction is the one early stopping follows.
      bool set_higher_is_better = false;
      // Sets are numbered 1 and up for the custom metric, with 0 meaning the training set. Later
      // sets report their direction into a throwaway flag.
      valid_metrics[s] = Evaluate(*objective, valid_sets_[s].scores.data(), *valid_sets_[s].data,
                                  static_cast<int32_t>(s) + 1, s == 0 ? &higher_is_better : &set_higher_is_better);
    }
    const double valid_metric = has_valid ? valid_metrics[0] : 0.0;
    timer.Lap(TimeSplit::kMetrics);
    if (log_line) LogProgress(iter, train_metric, valid_metric);
    // The check is combined across ranks so that every rank throws at the same iteration.
    if (AnyRank(!AllFinite(train_scores_)))
      throw TrainError("Non-finite score detected at iteration " + std::to_string(iter));
    // Covers must be set before the block is moved into the model. The leaves come from the
    // trainer's work for this block.
    SetBlockCovers(trainer.work().leaf_index, train, &block);
    model_.blocks.push_back(std::move(block));
    train_metric_history_.push_back(train_metric);
    for (size_t s = 0; s < valid_sets_.size(); ++s) valid_metric_histories_[s].push_back(valid_metrics[s]);

    const double watched = has_valid ? valid_metric : train_metric;
    const bool watching = has_metric && (has_valid || watch_train);
    // EarlyStopping always minimizes, so a higher-is-better value is negated: an auc of 0.8 is
    // passed as -0.8.
    bool stop = watching && early_stopping.Update(iter, higher_is_better ? -watched : watched);
    // When nothing is watched, the best iteration is simply the latest one.
    best_iteration_ = watching ? early_stopping.BestIteration() : iter;
    if (stop) Log(LogLevel::Info, "Early stopping at iteration %d (best=%d)", iter, best_iteration_);
    if (callback && callback(iter, train_evaluated ? &train_metric : nullptr, has_valid ? &valid_metric : nullptr)) {
      stop = true;
    }
    // Every rank stops where any does, or the others would wait for it.
    if (across_ranks) stop = AnyRank(stop);
    // The stopping iteration's block is already in the model, but no checkpoint is written for it
    // and the readout weights are not carried on.
    if (stop) break;
    // Saved for the next iteration's trainer and for checkpoints.
    prev_readout_weight_ = trainer.work().readout_weight;
    // Iteration numbers include the base blocks. With every = 10 and 50 given blocks, checkpoints
    // fall at 60, 70 and so on.
    if (checkpoint_every_ > 0 && iter % checkpoint_every_ == 0) {
      checkpoint.iterations_done = iter;
      checkpoint.model.num_outputs = num_outputs;
      checkpoint.model.init_score = model_.init_score;
      // Each checkpoint copies all blocks so far, not only the new ones.
      checkpoint.model.blocks = model_.blocks;
      checkpoint.model.config = config_;
      checkpoint.model.bin_mappers = train.GetBinMappers();
      checkpoint.train_scores = train_scores_;
      checkpoint.valid_scores = has_valid ? valid_sets_[0].scores : std::vector<double>{};
      checkpoint.prev_readout_weight = prev_readout_weight_;
      checkpoint.head_stats = trainer.work().head_stats;
      checkpoint.head_stats_valid = trainer.work().head_stats_valid;
      checkpoint.heads_warned = trainer.heads_warned();
      checkpoint.best_iteration = early_stopping.BestIteration();
      checkpoint.best_metric = early_stopping.BestMetric();
      checkpoint.stale_rounds = early_stopping.StaleRounds();
      checkpoint.metric_name = metric_name_;
      checkpoint.higher_is_better = higher_is_better;
      checkpoint.train_metric_history = train_metric_history_;
      checkpoint.valid_metric_history = has_valid ? valid_metric_histories_[0] : std::vector<double>{};
      CheckpointFile::Save(checkpoint, checkpoint_path_);
    }
    const bool stop_now = stop_requested && stop_requested();
    // The request is asked on every rank and combined so that all ranks leave at the same
    // iteration.
    if (across_ranks ? AnyRank(stop_now) : stop_now) {
      stopped = true;
      break;
    }
  }

  // Also a run that used all its iterations keeps only its best ones; a
  // stopped run keeps every block it finished.
  if (!stopped && config_.early_stopping_rounds >= 1 && has_valid && best_iteration_ >= 1 &&
      static_cast<size_t>(best_iteration_) < model_.blocks.size()) {
    model_.blocks.resize(best_iteration_);
  }
  model_.config = config_;
  // The mappers are stored so the model bins its inputs like the training data.
  model_.bin_mappers = train.GetBinMappers();
  DiscardPredictCache();
  LogTimeSplit();
  if (stopped) {
    Log(LogLevel::Info, "Training stopped after %zu iterations", model_.blocks.size());
    return;
  }
  Log(LogLevel::Info, "Training complete. Best iteration: %d", best_iteration_);
}

// every = 0 turns checkpoints off, and then an empty path is accepted.
void Booster::SetCheckpoint(std::string path, int32_t every) {
  if (every < 0) throw ConfigError("checkpoint every must be >= 0 (0 = none), got " + std::to_string(every));
  if (every > 0 && path.empty()) throw ConfigError("checkpoint: the path is empty");
  checkpoint_path_ = std::move(path);
  checkpoint_every_ = every;
}

void Booster::CheckInitModel(const Model& init, int32_t num_outputs) const {
  // The header's parameters decide how every block is read: all blocks of a
  // model must agree on them.
  const auto mismatch = [](const char* key, const std::string& ours, const std::string& theirs) {
    throw ConfigError(std::string("init_model: ") + key + "=" + ours + " differs from the given model's " + key +
                      "=" + theirs);
  };
  // Strings pass through as they are, floating values print with 17 significant digits so that
  // different doubles never print alike, and other values use std::to_string.
  const auto text = [](const auto& value) {
    if constexpr (std::is_same_v<std::decay_t<decltype(value)>, std::string>) {
      return value;
    } else if constexpr (std::is_floating_point_v<std::decay_t<decltype(value)>>) {
      char number[32];
      std::snprintf(number, sizeof number, "%.17g", value);
      return std::string(number);
    } else {
      return std::to_string(value);
    }
  };
  ForEachHeaderField([&](const char* key, auto field) {
    // ForEachHeaderField hands over member pointers, so the same field is read from both configs.
    if (config_.*field != init.config.*field) mismatch(key, text(config_.*field), text(init.config.*field));
  });
  if (init.num_outputs != num_outputs) {
    mismatch("outputs", std::to_string(num_outputs), std::to_string(init.num_outputs));
  }
  const Dataset& train = *train_data_;
  if (init.bin_mappers.empty()) {
    throw DataError("init_model: the model file has no bin mappers, so new blocks cannot bin like its own");
  }
  if (static_cast<int32_t>(init.bin_mappers.size()) != train.NumFeatures()) {
    throw DataError("init_model: the model has " + std::to_string(init.bin_mappers.size()) +
                    " features but the training data have " + std::to_string(train.NumFeatures()));
  }
  // Equal counts are not enough: every mapper must match the training dataset's.
  if (init.bin_mappers != train.GetBinMappers()) {
    throw DataError("init_model: the training dataset is not binned with the model's bin mappers");
  }
}

void Booster::CheckResumeState(const TrainingState& state, int32_t num_outputs) const {
  const auto ours = ResultParams(config_);
  // Every parameter this run records must appear in the checkpoint with the same text. A missing
  // one reads "(not recorded)" and throws; parameters only the checkpoint has are ignored.
  for (const auto& [name, value] : ours) {
    const auto it = std::find_if(state.params.begin(), state.params.end(),
                                 [&name = name](const auto& p) { return p.first == name; });
    const std::string theirs = it == state.params.end() ? "(not recorded)" : it->second;
    if (theirs != value) {
      throw ConfigError("resume_from: " + name + "=" + value + " differs from the checkpoint's " + name + "=" +
                        theirs);
    }
  }
  const Dataset& train = *train_data_;
  // The scores must be rows * K long, and the fingerprint and mappers must match.
  if (state.model.num_outputs != num_outputs ||
      state.train_scores.size() != static_cast<size_t>(train.NumData()) * num_outputs ||
      state.train_fingerprint != DataFingerprint(train) || state.model.bin_mappers != train.GetBinMappers()) {
    throw DataError("resume_from: the training data differ from the checkpoint's (rows, labels, weights, "
                    "groups or binned values)");
  }
  const Dataset* valid_data = valid_sets_.empty() ? nullptr : valid_sets_[0].data.get();
  const int32_t valid_rows = valid_data ? valid_data->NumData() : -1;
  // A checkpoint written without a validation set holds -1, which matches only a run without one.
  if (state.valid_rows != valid_rows || (valid_data && state.valid_fingerprint != DataFingerprint(*valid_data))) {
    throw DataError(state.valid_rows < 0 ? "resume_from: the checkpoint was written without a validation set"
                    : !valid_data ? "resume_from: the checkpoint was written with a validation set; pass it again"
                                   : "resume_from: the validation data differ from the checkpoint's");
  }
  // Equal counts are allowed and then train no new blocks. For example, base 50 and num_iterations
  // 100 reject a checkpoint of 160 done.
  if (state.iterations_done > state.base_blocks + config_.num_iterations) {
    throw ConfigError("resume_from: the checkpoint holds " + std::to_string(state.iterations_done) +
                      " iterations, more than the run's " +
                      std::to_string(state.base_blocks + config_.num_iterations));
  }
  // At tier 0 a row has one readout weight; above tier 0 it has one per token.
  const size_t tokens = config_.tier > 0 ? static_cast<size_t>(config_.num_tokens) : 1;
  // An empty vector is accepted; any other length must be rows times tokens.
  if (!state.prev_readout_weight.empty() &&
      state.prev_readout_weight.size() != static_cast<size_t>(train.NumData()) * tokens) {
    throw DataError("resume_from: the checkpoint's readout weights do not fit " + std::to_string(train.NumData()) +
                    " rows of " + std::to_string(tokens) + " tokens");
  }
}

double Booster::InitialScore(size_t output) const {
  // Outputs past the end of init_score start at 0.
  return output < model_.init_score.size() ? model_.init_score[output] : 0.0;
}

double Booster::Evaluate(const Objective& objective, const double* scores, const Dataset& data, int32_t set,
                         bool* higher_is_better) {
  // The objective's metric is always computed, even under a custom metric, which receives it as
  // `own`.
  const double own = objective.EvalMetric(scores, data.NumData(), data.Labels().data(), &data.GroupBoundaries());
  if (!custom_metric_) return own;
  const MetricValue metric =
      custom_metric_(scores, data.NumData(), data.Labels().data(), set, MetricValue{objective.MetricName(), own, false});
  // Each call overwrites the name, so the last evaluated set names the run's metric.
  metric_name_ = metric.name;
  *higher_is_better = metric.higher_is_better;
  // Without a custom metric, the direction flag is left untouched.
  return metric.value;
}

void Booster::AddBlockScores(const AttentiveBlock& block, const Dataset& data, std::vector<double>& all_scores) {
  BlockLUT lut;
  BuildBlockLUT(block, &lut, true);
  // The evaluator scales by learning_rate and eta_attn from config_, not by the block's stored
  // settings.
  const BlockEvaluator evaluator(block, &lut, config_.learning_rate, config_.eta_attn);
  const auto& bins = data.Bins();
  const int32_t num_rows = data.NumData();
  const int32_t num_tokens = block.num_tokens;
  const int32_t num_outputs = model_.num_outputs;
  std::vector<LeafRouter> routers;
  routers.reserve(num_tokens + 1);
  for (int32_t p = 0; p < num_tokens; ++p) routers.emplace_back(block.token_trees[p], bins);
  // The gate router comes last, at index num_tokens.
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
    // Scores are row-major, so row `begin` starts at begin * K.
    double* scores = &all_scores[static_cast<size_t>(begin) * num_outputs];
    if (num_outputs == 1) {
      // With one output, row-major and output-major layouts are the same, so no copy is needed.
      evaluator.ApplyRows(count, token_leaf + begin, num_rows, gate_leaf + begin, scores, count, nullptr, 0);
      return;
    }
    // The evaluator takes scores output by output; the copies move bits unchanged.
    thread_local std::vector<double> by_output;
    by_output.resize(static_cast<size_t>(count) * num_outputs);
    for (int32_t r = 0; r < count; ++r) {
      // Transposes to output-major. With count = 2 and K = 3, row 1's output 2 moves from 1 * 3 +
      // 2 = 5 to by_output[2 * 2 + 1].
      for (int32_t k = 0; k < num_outputs; ++k) by_output[static_cast<size_t>(k) * count + r] = scores[r * num_outputs + k];
    }
    evaluator.ApplyRows(count, token_leaf + begin, num_rows, gate_leaf + begin, by_output.data(), count, nullptr, 0);
    for (int32_t r = 0; r < count; ++r) {
      for (int32_t k = 0; k < num_outputs; ++k) scores[r * num_outputs + k] = by_output[static_cast<size_t>(k) * count + r];
    }
  });
}

void Booster::LogTimeSplit() const {
  // Returns without timing work unless the debug level is enabled.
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
  if (!valid_sets_.empty()) {
    // The printed name is the fixed word "metric", not metric_name_.
    Log(LogLevel::Info, "[%4d] train %s=%.6g  valid %s=%.6g", iter, "metric", train_metric, "metric",
        valid_metric);
  } else {
    Log(LogLevel::Info, "[%4d] train %s=%.6g", iter, "metric", train_metric);
  }
}

void Booster::SaveModel(const std::string& path, bool with_covers) const {
  Serializer::Save(model_, path, with_covers);
}

std::vector<uint8_t> Booster::SaveModelToBuffer(bool with_covers) const {
  return Serializer::SaveToBuffer(model_, with_covers);
}

std::vector<double> Booster::FeatureImportance(ImportanceType type) const {
  return quorvel::FeatureImportance(model_, NumFeatures(), type);
}

void Booster::SetFeatureMeaning(FeatureMeaning meaning) {
  // An empty problem string means the meaning fits the feature count.
  const std::string problem = FeatureMeaningProblem(meaning, static_cast<size_t>(NumFeatures()));
  if (!problem.empty()) throw std::invalid_argument(problem);
  model_.meaning = std::move(meaning);
}

std::unique_ptr<Booster> Booster::Truncated(int32_t num_iterations) const {
  if (num_iterations < 0) throw std::invalid_argument("num_iterations must be >= 0");
  // A truncation is the slice [0, num_iterations).
  return Sliced(0, num_iterations);
}

std::unique_ptr<Booster> Booster::Sliced(int32_t begin, int32_t end) const {
  if (begin < 0 || end < begin) {
    throw std::invalid_argument("iteration range [" + std::to_string(begin) + ", " + std::to_string(end) +
                                ") must have 0 <= begin <= end");
  }
  const auto size = static_cast<int64_t>(model_.blocks.size());
  // The range is clamped to the blocks that exist. With 10 blocks, [8, 20) keeps 2 blocks, and
  // [12, 20) clamps to [10, 10) and keeps none.
  const int64_t last = std::min<int64_t>(end, size);
  const int64_t first = std::min<int64_t>(begin, last);
  // Every field but the blocks, then only the blocks of the range: staged
  // prediction slices one block at a time and must not copy them all.
  Model model{model_.num_outputs, model_.init_score, {}, model_.config, model_.bin_mappers, model_.meaning};
  model.blocks.assign(model_.blocks.begin() + first, model_.blocks.begin() + last);
  // The slice is a predict-only booster with no training dataset.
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
  // The old readout tables describe the replaced model.
  DiscardPredictCache();
}

}  // namespace quorvel
