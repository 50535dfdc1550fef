#pragma once

#include <array>
#include <chrono>

namespace quorvel {

// Wall-clock seconds a training run spent in each stage, summed over its
// iterations. Measuring costs a clock read per stage, so it is always on;
// nothing it holds feeds back into training.
class TimeSplit {
 public:
  enum Stage {
    kGradients,     // the objective's gradients and Hessians
    kTrees,         // token and gate trees with their targets and leaves
    kForward,       // starting parameters, score tables, the first pass
    kRefitValues,
    kRefitReadout,  // each refit with the pass that ends it
    kRefitSelfAttn,
    kRefitHeads,
    kLineSearch,    // Q at each step's start, saved state, the acceptance test
    kFinish,        // training scores, head check, the block record
    kValidation,    // validation scores
    kMetrics,       // training and validation metrics
    kNumStages
  };

  // The key of a stage in Booster.time_split().
  static const char* Name(Stage stage) {
    static constexpr const char* kNames[kNumStages] = {
        "gradients", "trees", "forward", "refit_values", "refit_readout", "refit_self_attn",
        "refit_heads", "line_search", "finish", "validation", "metrics"};
    return kNames[stage];
  }

  double Seconds(Stage stage) const { return seconds_[stage]; }
  void Clear() { seconds_.fill(0.0); }

  // Each Lap charges the time since the previous one (or since the timer
  // started) to a stage.
  class Timer {
   public:
    explicit Timer(TimeSplit& split) : split_(split), last_(Clock::now()) {}
    void Lap(Stage stage) {
      const Clock::time_point now = Clock::now();
      split_.seconds_[stage] += std::chrono::duration<double>(now - last_).count();
      last_ = now;
    }

   private:
    using Clock = std::chrono::steady_clock;
    TimeSplit& split_;
    Clock::time_point last_;
  };

 private:
  std::array<double, kNumStages> seconds_{};
};

}  // namespace quorvel
