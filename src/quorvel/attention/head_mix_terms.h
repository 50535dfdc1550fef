#pragma once

#include <cmath>
#include <cstdint>
#include <vector>

namespace quorvel {

// Per-sample scratch of HeadMixTerms.
struct HeadMixScratch {
  HeadMixScratch() = default;
  HeadMixScratch(int32_t H, int32_t P, int32_t V)
      : leaf_value(static_cast<size_t>(P) * V), head_mix(static_cast<size_t>(H) * P * V),
        mean_mix(static_cast<size_t>(P) * V) {}
  std::vector<double> leaf_value;  // [m*V + k]
  std::vector<double> head_mix;    // z[h][j][k]
  std::vector<double> mean_mix;    // zb[j][k]
};

// The terms one sample adds to the sums of the self-attention head-weight
// step, in the order they are added: for head h (outer) and output k,
// terms[(h*V + k)*2] = gt[k]*J to the gradient and terms[(h*V + k)*2 + 1] =
// J*h[k]*J to the curvature, J = eta*rho_a[h]*sum over j of w[j]*(z[h][j][k]
// - zb[j][k]), z[h][j][k] = sum over m of beta[h][j][m]*value[m][k] (double
// fused multiply-adds in m order) and zb[j][k] = sum over h of
// rho_a[h]*z[h][j][k]. values are the sample's P*V token values. Inline, so
// that it runs in the vector build of its caller.
inline void HeadMixTerms(const float* beta, const float* values, const float* w, const double* gt, const double* h,
                         const float* rho_a, int32_t H, int32_t P, int32_t V, double eta, HeadMixScratch& scratch,
                         double* terms) {
  double* leaf_value = scratch.leaf_value.data();
  double* head_mix = scratch.head_mix.data();
  double* mean_mix = scratch.mean_mix.data();
  for (int32_t e = 0; e < P * V; ++e) leaf_value[e] = values[e];
  // Four query tokens at a time: four independent fma chains, each still
  // taking its terms in key order.
  for (int32_t hd = 0; hd < H; ++hd) {
    for (int32_t k = 0; k < V; ++k) {
      int32_t j = 0;
      for (; j + 4 <= P; j += 4) {
        const float* row = beta + (hd * P + j) * P;
        double z[4] = {0.0, 0.0, 0.0, 0.0};
        for (int32_t m = 0; m < P; ++m) {
          const double lv = leaf_value[m * V + k];
          for (int32_t q = 0; q < 4; ++q) z[q] = std::fma(static_cast<double>(row[q * P + m]), lv, z[q]);
        }
        for (int32_t q = 0; q < 4; ++q) head_mix[(hd * P + j + q) * V + k] = z[q];
      }
      for (; j < P; ++j) {
        double z = 0.0;
        for (int32_t m = 0; m < P; ++m) {
          z = std::fma(static_cast<double>(beta[(hd * P + j) * P + m]), leaf_value[m * V + k], z);
        }
        head_mix[(hd * P + j) * V + k] = z;
      }
    }
  }
  for (int32_t j = 0; j < P; ++j) {
    for (int32_t k = 0; k < V; ++k) {
      double zb = 0.0;
      for (int32_t hd = 0; hd < H; ++hd) zb += static_cast<double>(rho_a[hd]) * head_mix[(hd * P + j) * V + k];
      mean_mix[j * V + k] = zb;
    }
  }
  for (int32_t hd = 0; hd < H; ++hd) {
    for (int32_t k = 0; k < V; ++k) {
      double spread = 0.0;
      for (int32_t j = 0; j < P; ++j) {
        spread += static_cast<double>(w[j]) * (head_mix[(hd * P + j) * V + k] - mean_mix[j * V + k]);
      }
      const double slope = eta * static_cast<double>(rho_a[hd]) * spread;
      terms[(hd * V + k) * 2] = gt[k] * slope;
      terms[(hd * V + k) * 2 + 1] = slope * h[k] * slope;
    }
  }
}

}  // namespace quorvel
