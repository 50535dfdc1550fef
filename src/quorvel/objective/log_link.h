#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "quorvel/objective/objective.h"

namespace quorvel {

// Losses of positive or non-negative targets modelled through a log link:
// the raw score s is log(mean), so a prediction of the mean is exp(s).
// All three start from the log of the weighted label mean, floor every
// Hessian at h_min, and report a mean negative log-likelihood without the
// terms that depend on the label alone (lower is better).
class LogLinkObjective : public Objective {
 public:
  explicit LogLinkObjective(double h_min) : h_min_(h_min) {}

  std::vector<double> InitScore(const Dataset& data) const override;
  void GetGradients(const double* scores, int32_t n, const float* labels, const float* weights,
                    double* grad, double* hess) const override;
  double EvalMetric(const double* scores, int32_t n, const float* labels,
                    const std::vector<int32_t>* groups) const override;

  // log of the weighted label mean; a mean of 0 (every label 0) is raised to
  // kMinMean so the start stays finite.
  static double InitValue(const float* labels, const float* weights, int32_t n);
  static constexpr double kMinMean = 1e-10;

 protected:
  struct RowTerms {
    double grad;  // d loss / d s
    double hess;  // d2 loss / d s2, before the floor
  };
  virtual RowTerms Terms(double score, double label) const = 0;
  virtual double Loss(double score, double label) const = 0;

 private:
  double h_min_;
};

// Poisson: loss exp(s) - y s; metric "poisson".
class PoissonRegression : public LogLinkObjective {
 public:
  using LogLinkObjective::LogLinkObjective;
  std::string MetricName() const override { return "poisson"; }
  void CheckLabels(const float* labels, int32_t n, const std::string& what) const override;

  // The Hessian is taken at s + kMaxDeltaStep: exp(s) alone shrinks to nothing
  // on rows with small means, and the Newton steps of such leaves blow up.
  static constexpr double kMaxDeltaStep = 0.7;

 protected:
  RowTerms Terms(double score, double label) const override;
  double Loss(double score, double label) const override;
};

// Tweedie with variance power p in (1, 2):
// loss -y exp((1-p) s) / (1-p) + exp((2-p) s) / (2-p); metric "tweedie".
class TweedieRegression : public LogLinkObjective {
 public:
  TweedieRegression(double variance_power, double h_min)
      : LogLinkObjective(h_min), power_(variance_power) {}
  std::string MetricName() const override { return "tweedie"; }
  void CheckLabels(const float* labels, int32_t n, const std::string& what) const override;

 protected:
  RowTerms Terms(double score, double label) const override;
  double Loss(double score, double label) const override;

 private:
  double power_;
};

// Gamma: loss y exp(-s) + s; metric "gamma". Labels must be positive.
class GammaRegression : public LogLinkObjective {
 public:
  using LogLinkObjective::LogLinkObjective;
  std::string MetricName() const override { return "gamma"; }
  void CheckLabels(const float* labels, int32_t n, const std::string& what) const override;

 protected:
  RowTerms Terms(double score, double label) const override;
  double Loss(double score, double label) const override;
};

}  // namespace quorvel
