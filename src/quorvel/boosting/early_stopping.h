#pragma once

#include <cstdint>

namespace quorvel {

// The early-stopping record of one training run: the best metric so far
// (lower is better), its iteration and the iterations since. The training
// loop and the Python callback both feed it, so both stop at the same
// iteration with the same best iteration.
class EarlyStopping {
 public:
  // A metric must fall by more than this to count as an improvement.
  static constexpr double kMinImprovement = 1e-8;

  // stopping_rounds < 1 never stops; the best iteration is tracked anyway.
  explicit EarlyStopping(int32_t stopping_rounds) : stopping_rounds_(stopping_rounds) {}

  // A record resumed where another stood (the Python callback's copies).
  EarlyStopping(int32_t stopping_rounds, int32_t best_iteration, double best_metric, int32_t stale_rounds)
      : stopping_rounds_(stopping_rounds),
        best_iteration_(best_iteration),
        best_metric_(best_metric),
        stale_rounds_(stale_rounds) {}

  // Records 1-based iteration `iter`'s metric; true once `stopping_rounds`
  // iterations in a row have not improved on the best.
  bool Update(int32_t iter, double metric) {
    if (metric < best_metric_ - kMinImprovement) {
      best_iteration_ = iter;
      best_metric_ = metric;
      stale_rounds_ = 0;
      return false;
    }
    // A first metric that cannot improve on the start (NaN, or 1e18 and
    // above) still makes its iteration the best, so a model is never cut to
    // zero blocks.
    if (best_iteration_ == 0) best_iteration_ = iter;
    ++stale_rounds_;
    return stopping_rounds_ >= 1 && stale_rounds_ >= stopping_rounds_;
  }

  int32_t StoppingRounds() const { return stopping_rounds_; }
  int32_t BestIteration() const { return best_iteration_; }  // 0 before the first Update
  double BestMetric() const { return best_metric_; }
  int32_t StaleRounds() const { return stale_rounds_; }

 private:
  int32_t stopping_rounds_;
  int32_t best_iteration_ = 0;
  double best_metric_ = 1e18;  // any metric below 1e18 improves on it
  int32_t stale_rounds_ = 0;   // iterations since the best
};

}  // namespace quorvel
