#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "quorvel/model/model.h"

namespace quorvel {

// Everything a training run carries from one iteration to the next, taken
// after a completed iteration: with the same parameters and data, a run
// started from it adds the same blocks, bit for bit, as the run it was taken
// from. The bag needs no record: it is redrawn from the seed and the number
// of the iteration that last drew it.
struct TrainingState {
  Model model;                           // every block so far (not cut back), with config and bin mappers
  int32_t base_blocks = 0;               // blocks of the model the run continued from
  int32_t iterations_done = 0;           // blocks in `model`: base_blocks + iterations run
  uint64_t train_fingerprint = 0;        // DataFingerprint of the training dataset
  uint64_t valid_fingerprint = 0;        // of the validation dataset; 0 without one
  int32_t valid_rows = -1;               // -1 without a validation dataset
  std::vector<std::pair<std::string, std::string>> params;  // every key that shapes the result, as text
  std::vector<double> train_scores;      // N*K
  std::vector<double> valid_scores;      // Nv*K
  std::vector<float> prev_readout_weight;  // N*P, or empty
  std::vector<double> head_stats;        // H*P*P head statistics at tier 2, or empty
  bool head_stats_valid = false;
  bool heads_warned = false;             // the near-identical heads warning was given
  int32_t best_iteration = 0;            // early-stopping record
  double best_metric = 1e18;
  int32_t stale_rounds = 0;
  std::string metric_name;
  bool higher_is_better = false;         // of a custom metric; early stopping negates it
  std::vector<double> train_metric_history;  // one per iteration run
  std::vector<double> valid_metric_history;  // likewise; empty without validation data
};

}  // namespace quorvel
