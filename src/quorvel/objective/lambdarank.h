#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "quorvel/objective/objective.h"

namespace quorvel {

// LambdaRank: pairwise gradients within each query weighted by the NDCG
// change of swapping the two documents, optionally on a reservoir sample of
// pairs per query. Metric "ndcg", reported as 1 - mean NDCG so lower is better.
class LambdaRankObjective : public Objective {
 public:
  LambdaRankObjective(double sigma, int32_t truncation, int32_t max_pairs, double h_min,
                      uint64_t seed)
      : sigma_(sigma), truncation_(truncation), max_pairs_(max_pairs), h_min_(h_min),
        seed_(seed) {}

  // Builds the discount table and takes the training query boundaries.
  void Init(const Dataset& train) override;
  // Init from plain values: the training boundaries and row count.
  void Bind(const std::vector<int32_t>& train_boundaries, int32_t train_num_data);

  // n zeros.
  std::vector<double> InitScore(const Dataset& data) const override;
  // Queries come from the training boundaries, never from the arguments.
  void GetGradients(const double* scores, int32_t n, const float* labels, const float* weights,
                    double* grad, double* hess) const override;
  // groups empty or null: the training boundaries. Throws DataError when the
  // boundaries do not end at n.
  double EvalMetric(const double* scores, int32_t n, const float* labels,
                    const std::vector<int32_t>* groups) const override;
  std::string MetricName() const override { return "ndcg"; }
  // Relevance labels must lie in 0..kMaxLabel (NaN refused).
  void CheckLabels(const float* labels, int32_t n, const std::string& what) const override;
  // Largest relevance: its gain 2^31 - 1 is still exact and far from overflow.
  static constexpr float kMaxLabel = 31.0f;
  bool IsRanking() const override { return true; }

  // Discount of 0-based position r: 1 / log2(r + 2).
  double Discount(int64_t rank) const;

 private:
  struct Scratch;
  void ProcessGroup(int32_t begin, int32_t end, const double* scores, const float* labels,
                    const float* weights, double* grad, double* hess, Scratch& scratch) const;
  double GroupNDCG(int32_t begin, int32_t end, const double* scores, const float* labels,
                   Scratch& scratch) const;

  double sigma_;                     // sigmoid scale of score differences
  int32_t truncation_;               // T: positions that count in NDCG
  int32_t max_pairs_;                // M: pairs sampled per query; < 1 = all pairs
  int64_t first_row_ = 0;            // this rank's first training row among all ranks' rows
  double h_min_;                     // floor of the Hessians of processed queries
  uint64_t seed_;                    // seeds each query's pair sampler
  std::vector<double> discounts_;    // D[r] = 1 / log2(r + 2), cached for small r
  std::vector<int32_t> boundaries_;  // training query boundaries, 0 ... n
};

std::unique_ptr<Objective> MakeLambdaRank(const Config& config);

}  // namespace quorvel
