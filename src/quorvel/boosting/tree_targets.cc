#include "quorvel/boosting/tree_targets.h"

#include <cmath>
#include <limits>

#include "quorvel/common/collective.h"
#include "quorvel/common/parallel.h"

namespace quorvel {

namespace {

// u_i of one row; only called when readout weights are in use.
double TokenWeight(const TokenWeighting& weighting, int32_t row) {
  const double w = (*weighting.readout_weight)[static_cast<size_t>(row) * weighting.num_tokens +
                                               weighting.token];
  const double beta = weighting.beta_uniform_mix;
  return std::fma(1.0 - beta, w, beta / weighting.num_tokens);
}

bool UsesReadoutWeight(const TokenWeighting& weighting) {
  return weighting.readout_weight != nullptr && !weighting.readout_weight->empty();
}

// Largest magnitude of `values`, or infinity when one is not finite.
double MaxMagnitude(const std::vector<double>& values) {
  double largest = 0.0;
  bool finite = true;
  for (double x : values) {
    const double a = std::fabs(x);
    finite &= a <= std::numeric_limits<double>::max();
    largest = a > largest ? a : largest;
  }
  return finite ? largest : std::numeric_limits<double>::infinity();
}

// True when no value is negative or NaN.
bool AllNonNegative(const std::vector<double>& values) {
  bool all = true;
  for (double x : values) all &= x >= 0.0;
  return all;
}

// True when every row's gain sum_k g * n (V terms, each at most the largest
// |g| times the largest |n| after rounding) stays finite.
bool GainsAreFinite(const std::vector<double>& newton, const std::vector<double>& grad, size_t num_outputs) {
  const double bound = MaxMagnitude(newton) * MaxMagnitude(grad) * static_cast<double>(num_outputs);
  return bound < 0.5 * std::numeric_limits<double>::max();
}

}  // namespace

void MakeTokenTargets(const TokenWeighting& weighting, const std::vector<double>& grad,
                      const std::vector<double>& hess, int32_t num_rows,
                      std::vector<double>& token_grad, std::vector<double>& token_hess) {
  token_grad.resize(num_rows);
  token_hess.resize(num_rows);
  const double h_min = weighting.h_min;
  // Row by row, nothing summed: ranges of rows in parallel.
  if (UsesReadoutWeight(weighting)) {
    ParallelForRange(num_rows, kRowGrain, [&](int64_t begin, int64_t end, int32_t) {
      for (int64_t i = begin; i < end; ++i) {
        const double u = TokenWeight(weighting, static_cast<int32_t>(i));
        token_grad[i] = u * grad[i];
        token_hess[i] = u * u * hess[i] + h_min;
      }
    });
    return;
  }
  const double num_tokens = weighting.num_tokens;
  ParallelForRange(num_rows, kRowGrain, [&](int64_t begin, int64_t end, int32_t) {
    for (int64_t i = begin; i < end; ++i) {
      token_grad[i] = grad[i] / num_tokens;
      token_hess[i] = (hess[i] + h_min) / num_tokens;
    }
  });
}

void MakeTokenTargetsMO(const TokenWeighting& weighting, const std::vector<double>& grad,
                        const std::vector<double>& hess, int32_t num_rows, int32_t num_outputs,
                        std::vector<double>& token_grad, std::vector<double>& token_hess) {
  const size_t count = static_cast<size_t>(num_rows) * num_outputs;
  token_grad.resize(count);
  token_hess.resize(count);
  const bool weighted = UsesReadoutWeight(weighting);
  const double uniform = 1.0 / weighting.num_tokens;
  ParallelForRange(num_rows, kRowGrain, [&](int64_t begin, int64_t end, int32_t) {
    for (int64_t i = begin; i < end; ++i) {
      const double u = weighted ? TokenWeight(weighting, static_cast<int32_t>(i)) : uniform;
      const double e = weighted ? u * u : uniform;
      for (int32_t k = 0; k < num_outputs; ++k) {
        const size_t at = static_cast<size_t>(i) * num_outputs + k;
        token_grad[at] = u * grad[at];
        token_hess[at] = e * hess[at] + weighting.h_min;
      }
    }
  });
}

void GateGradients(const std::vector<int16_t>& leaf_index, const std::vector<int32_t>& token_leaves,
                   const std::vector<double>& grad, const std::vector<double>& hess, int32_t num_rows,
                   int32_t num_outputs, double lambda_v, std::vector<double>* gate_grad_out,
                   bool* vanishes) {
  if (vanishes != nullptr) *vanishes = false;
  std::vector<double>& gate_grad = *gate_grad_out;
  gate_grad.assign(static_cast<size_t>(num_rows), 0.0);
  const int32_t num_tokens = static_cast<int32_t>(token_leaves.size());
  const size_t n = static_cast<size_t>(num_rows);
  const size_t v = static_cast<size_t>(num_outputs);
  // One token's spread sqrt((s - s)^2) is +0.0 for every finite gain s.
  // With Hessians >= 0 and lambda_v > 0 a Newton value is at most
  // sum |g| / lambda_v: when even that bound keeps every gain finite, no
  // leaf sums are needed.
  if (num_tokens == 1 && lambda_v > 0.0) {
    bool bounded = AllNonNegative(hess);
    if (bounded) {
      const double max_grad = MaxMagnitude(grad);
      const double max_newton = 2.0 * static_cast<double>(n) * max_grad / lambda_v;
      bounded = max_grad * max_newton * static_cast<double>(v) < 0.5 * std::numeric_limits<double>::max();
    }
    // Every rank of a collective run takes the same path: growing the gate
    // tree makes collective calls.
    if (!AnyRank(!bounded)) {
      if (vanishes != nullptr) *vanishes = true;
      return;
    }
  }

  // newton[p] holds L_p * V Newton values of token tree p, leaf-major. Each
  // token's leaf sums take its rows in order, so the tokens run in parallel;
  // the sums over ranks follow in token order.
  std::vector<std::vector<double>> sum_grad(num_tokens);
  std::vector<std::vector<double>> sum_hess(num_tokens);
  ParallelFor(num_tokens, [&](int64_t p, int32_t) {
    const int32_t leaves = token_leaves[p];
    std::vector<double>& sg = sum_grad[p];
    std::vector<double>& sh = sum_hess[p];
    sg.assign(static_cast<size_t>(leaves) * v, 0.0);
    sh.assign(static_cast<size_t>(leaves) * v, 0.0);
    const int16_t* leaf_of = leaf_index.data() + static_cast<size_t>(p) * n;
    for (size_t i = 0; i < n; ++i) {
      const int32_t leaf = leaf_of[i];
      if (leaf < 0 || leaf >= leaves) continue;
      for (size_t k = 0; k < v; ++k) {
        sg[leaf * v + k] += grad[i * v + k];
        sh[leaf * v + k] += hess[i * v + k];
      }
    }
  });
  std::vector<std::vector<double>> newton(num_tokens);
  for (int32_t p = 0; p < num_tokens; ++p) {
    AllReduceSum(sum_grad[p].data(), sum_grad[p].size());
    AllReduceSum(sum_hess[p].data(), sum_hess[p].size());
    newton[p].resize(sum_grad[p].size());
    for (size_t e = 0; e < sum_grad[p].size(); ++e) {
      newton[p][e] = -sum_grad[p][e] / (sum_hess[p][e] + lambda_v);
    }
  }

  // The same from the leaves' own Newton values: no row needs visiting when
  // no |g| * |n| sum can overflow.
  if (num_tokens == 1 && !AnyRank(!GainsAreFinite(newton[0], grad, v))) {
    if (vanishes != nullptr) *vanishes = true;
    return;
  }
  // Each row's gate gradient is its own: ranges of rows in parallel.
  ParallelForRange(static_cast<int64_t>(n), kRowGrain, [&](int64_t begin, int64_t end, int32_t) {
    std::vector<double> gain(num_tokens);
    for (size_t i = static_cast<size_t>(begin); i < static_cast<size_t>(end); ++i) {
      double total = 0.0;
      for (int32_t p = 0; p < num_tokens; ++p) {
        const int32_t leaf = leaf_index[static_cast<size_t>(p) * n + i];
        double s = 0.0;
        if (leaf >= 0 && leaf < token_leaves[p]) {
          for (size_t k = 0; k < v; ++k) s += grad[i * v + k] * newton[p][leaf * v + k];
        }
        gain[p] = s;
        total += s;
      }
      const double mean = total / num_tokens;
      double spread = 0.0;
      for (int32_t p = 0; p < num_tokens; ++p) {
        const double diff = gain[p] - mean;
        spread += diff * diff;
      }
      gate_grad[i] = std::sqrt(spread / num_tokens);
    }
  });
}

}  // namespace quorvel
