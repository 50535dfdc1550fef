/*
 * Computes the diversity gradient in two sweeps: first the norm of each head's mean matrix, then,
 * for each ordered pair of heads, head a's share of d(cos^2)/d(stats_a).
 */
#include "quorvel/attention/diversity_gradient.h"

#include <cmath>

namespace quorvel {

std::vector<double> DiversityGradient(const std::vector<double>& head_stats, int32_t H, int32_t P, double lambda_div) {
  std::vector<double> diversity_grad;
  const int32_t PP = P * P;
  diversity_grad.assign(static_cast<size_t>(H) * PP, 0.0);
  std::vector<double> norm(H, 0.0);
  for (int32_t a = 0; a < H; ++a) {
    double sq = 0.0;
    for (int32_t x = 0; x < PP; ++x) sq += head_stats[a * PP + x] * head_stats[a * PP + x];
    norm[a] = std::sqrt(sq);
  }
  for (int32_t a = 0; a < H; ++a) {
    if (norm[a] < 1e-12) continue;
    const double* stats_a = head_stats.data() + a * PP;
    for (int32_t b = 0; b < H; ++b) {
      if (b == a || norm[b] < 1e-12) continue;
      const double* stats_b = head_stats.data() + b * PP;
      double dot = 0.0;
      for (int32_t x = 0; x < PP; ++x) dot += stats_a[x] * stats_b[x];
      const double cos = dot / (norm[b] * norm[a]);
      for (int32_t x = 0; x < PP; ++x) {
        // d cos/d stats_a = stats_b/(|a||b|) - cos*stats_a/|a|^2; the square contributes a factor
        // of 2*cos, and lambda_div scales the result. Each other head b adds one such term to head
        // a.
        diversity_grad[a * PP + x] += (stats_b[x] / (norm[a] * norm[b]) - cos * stats_a[x] / (norm[a] * norm[a])) *
                                      cos * (2.0 * lambda_div);
      }
    }
  }
  return diversity_grad;
}

}  // namespace quorvel
