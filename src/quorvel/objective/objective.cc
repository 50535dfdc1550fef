/*
 * Builds the loss named in the configuration and holds the shared label-checking loop that the
 * CheckLabels overrides call.
 */
#include "quorvel/objective/objective.h"

#include <sstream>

#include "quorvel/config/config.h"
#include "quorvel/common/errors.h"
#include "quorvel/objective/binary.h"
#include "quorvel/objective/lambdarank.h"
#include "quorvel/objective/log_link.h"
#include "quorvel/objective/multiclass.h"
#include "quorvel/objective/regression.h"

namespace quorvel {

std::unique_ptr<Objective> Objective::Create(const Config& config) {
  const std::string& name = config.objective;
  if (name == "regression" || name == "regression_l2" || name == "mse") {
    return std::make_unique<RegressionL2>();
  }
  if (name == "huber") return std::make_unique<RegressionHuber>(config.huber_alpha);
  if (name == "quantile") return std::make_unique<RegressionQuantile>(config.quantile_alpha);
  // Absolute error is the median's pinball loss (half the absolute error).
  if (name == "mae" || name == "regression_l1") return std::make_unique<RegressionQuantile>(0.5);
  // Binary, multiclass, poisson, tweedie and gamma receive config.h_min, and ranking receives the
  // whole config.
  if (name == "binary" || name == "binary_crossentropy") return MakeBinary(config.h_min);
  if (name == "multiclass" || name == "softmax") {
    return MakeMulticlass(config.num_class, config.h_min);
  }
  if (name == "lambdarank" || name == "rank") return MakeLambdaRank(config);
  if (name == "poisson") return std::make_unique<PoissonRegression>(config.h_min);
  if (name == "tweedie") return std::make_unique<TweedieRegression>(config.tweedie_variance_power, config.h_min);
  if (name == "gamma") return std::make_unique<GammaRegression>(config.h_min);
  // Reached only when no branch above matched.
  throw ConfigError("Unknown objective: " + name);
}

void Objective::RequireLabels(const float* labels, int32_t n, const std::string& what,
                              const std::function<bool(float)>& valid, const std::string& rule) {
  // Stops at the first label that fails, so the message names its row. For `what` "y" and row 3
  // holding 2.5, it reads "y[3] = 2.5: " followed by the rule.
  for (int32_t i = 0; i < n; ++i) {
    if (valid(labels[i])) continue;
    std::ostringstream msg;
    msg << what << "[" << i << "] = " << labels[i] << ": " << rule;
    throw DataError(msg.str());
  }
}

}  // namespace quorvel
