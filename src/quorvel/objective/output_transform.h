#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>

namespace quorvel {

// The link from raw scores to probabilities. Binary training, multiclass
// training and predicted probabilities all read it from here, so a
// probability is the same bits wherever it is computed.

// p = 1 / (exp(-s) + 1), the probability of class 1 for one logit.
inline double Logistic(double score) { return 1.0 / (std::exp(-score) + 1.0); }

// e_k = exp(s_k - max s) for the K scores of one row; returns their sum in
// k order. The row maximum (the first on ties) keeps exp from overflowing.
inline double ShiftedExps(const double* scores, int32_t num_outputs, double* exps) {
  double max_score = scores[0];
  for (int32_t k = 1; k < num_outputs; ++k) max_score = std::max(max_score, scores[k]);
  double sum = 0.0;
  for (int32_t k = 0; k < num_outputs; ++k) {
    exps[k] = std::exp(scores[k] - max_score);
    sum += exps[k];
  }
  return sum;
}

// Probabilities per row of a model with `num_outputs` scores per row: the
// pair (1 - p, p) for one score, one per class otherwise.
inline int32_t ProbabilityColumns(int32_t num_outputs) { return num_outputs == 1 ? 2 : num_outputs; }

// Raw scores (rows x num_outputs, row-major) to probabilities (rows x
// ProbabilityColumns(num_outputs), row-major). The link follows the score
// count, not the objective: one score is a logit, several are softmax
// logits. Regression and ranking scores are no logits, so for those models
// the pair is only the logistic of the score; it is kept so that every
// model answers with the same shape.
void ScoresToProbabilities(const double* scores, int64_t rows, int32_t num_outputs, double* proba);

// True for the objectives whose score is the log of the predicted mean
// ("poisson", "tweedie", "gamma").
bool HasLogLink(const std::string& objective);

// Raw scores (count values) to the predicted mean of the target, in place:
// exp(s) under a log link; every other objective's score is its own
// prediction and stays as it is.
void ScoresToMeans(const std::string& objective, double* scores, int64_t count);

}  // namespace quorvel
