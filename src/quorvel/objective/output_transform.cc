/*
 * Maps raw scores to prediction outputs: class probabilities through the shared logistic and
 * shifted-exponent helpers, or means through exp for log-link objectives.
 */
#include "quorvel/objective/output_transform.h"

namespace quorvel {

void ScoresToProbabilities(const double* scores, int64_t rows, int32_t num_outputs, double* proba) {
  if (num_outputs == 1) {
    for (int64_t i = 0; i < rows; ++i) {
      const double p = Logistic(scores[i]);
      // A score of 0 gives the pair (0.5, 0.5).
      proba[2 * i] = 1.0 - p;
      proba[2 * i + 1] = p;
    }
    return;
  }
  for (int64_t i = 0; i < rows; ++i) {
    double* row = proba + i * num_outputs;
    // The exponents are written straight into the output row and then divided by their sum in
    // place.
    const double sum = ShiftedExps(scores + i * num_outputs, num_outputs, row);
    for (int32_t k = 0; k < num_outputs; ++k) row[k] /= sum;
  }
}

bool HasLogLink(const std::string& objective) {
  return objective == "poisson" || objective == "tweedie" || objective == "gamma";
}

void ScoresToMeans(const std::string& objective, double* scores, int64_t count) {
  if (!HasLogLink(objective)) return;
  for (int64_t i = 0; i < count; ++i) scores[i] = std::exp(scores[i]);
}

}  // namespace quorvel
