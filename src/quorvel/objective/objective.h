#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace quorvel {

struct Config;
class Dataset;

// A loss: per-row gradients and Hessians of the raw scores, the starting
// score, and a lower-is-better metric. Scores, gradients and Hessians hold
// n * NumOutputs() doubles, row-major (row i, output k at i * K + k); labels
// are one float per row; a null weights pointer means every row weighs 1.
class Objective {
 public:
  virtual ~Objective() = default;

  // Binds the objective to the training dataset; only ranking needs it.
  virtual void Init(const Dataset& /*train*/) {}

  // Throws DataError at the first of n labels the loss cannot take, naming
  // `what` (the argument, as "y"), the row and the value.
  virtual void CheckLabels(const float* /*labels*/, int32_t /*n*/, const std::string& /*what*/) const {}

  // data.NumData() * NumOutputs() starting scores, row-major.
  virtual std::vector<double> InitScore(const Dataset& data) const = 0;

  // Overwrites all n * NumOutputs() entries of grad and hess.
  virtual void GetGradients(const double* scores, int32_t n, const float* labels,
                            const float* weights, double* grad, double* hess) const = 0;

  // groups: the evaluated dataset's query boundaries, possibly empty or null;
  // only ranking reads them. Weights never enter a metric.
  virtual double EvalMetric(const double* scores, int32_t n, const float* labels,
                            const std::vector<int32_t>* groups) const = 0;

  virtual std::string MetricName() const = 0;
  virtual int NumOutputs() const { return 1; }
  virtual bool IsRanking() const { return false; }

  // Picks the objective named by config.objective (exact, case-sensitive
  // match). Throws ConfigError "Unknown objective: <name>" otherwise.
  static std::unique_ptr<Objective> Create(const Config& config);

 protected:
  // CheckLabels' common loop: `rule` ends the message of a refused label.
  static void RequireLabels(const float* labels, int32_t n, const std::string& what,
                            const std::function<bool(float)>& valid, const std::string& rule);
};

}  // namespace quorvel
