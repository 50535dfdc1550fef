/*
 * Runs an objective's GetGradients over whole vectors and returns new gradient and Hessian arrays,
 * so tests can compare them as vectors; empty weights are passed as a null pointer.
 */
#pragma once

#include <vector>

#include "quorvel/objective/objective.h"

namespace quorvel::testing_support {

struct Grads {
  std::vector<double> grad;
  std::vector<double> hess;
};

// Gradients of every score; entries start at -99 so unwritten ones show.
inline Grads Gradients(const Objective& obj, const std::vector<double>& scores,
                       const std::vector<float>& labels, const std::vector<float>& weights = {}) {
  // n counts rows from labels while the arrays are sized by scores, so an objective with K outputs
  // per row can fill scores.size() = n * K entries.
  const int n = static_cast<int>(labels.size());
  Grads out{std::vector<double>(scores.size(), -99.0), std::vector<double>(scores.size(), -99.0)};
  obj.GetGradients(scores.data(), n, labels.data(), weights.empty() ? nullptr : weights.data(),
                   out.grad.data(), out.hess.data());
  return out;
}

}  // namespace quorvel::testing_support
