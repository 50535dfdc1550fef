#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "quorvel/attention/solve_cholesky.h"

namespace quorvel {

// Newton step -num / max(den, eps_damping). A floor that is still not
// positive (eps_damping <= 0) gives no step rather than a division by zero.
inline double FlooredNewtonStep(double num, double den, double eps_damping) {
  const double floor_den = den < eps_damping ? eps_damping : den;
  if (!(floor_den > 0.0)) return 0.0;
  return -num / floor_den;
}

// Clamps a step to [-clip, clip]; clip <= 0 means unbounded.
inline double ClipStep(double step, double clip) {
  if (clip > 0.0) step = std::min(std::max(step, -clip), clip);
  return step;
}

// Normal equations of the damped Gauss-Newton step on one query or key vector
// u (d components) whose scores are (u . phi) * c_s + bias:
// A = lambda*I + sum(hs/d * phi phi^T), b = sum(gs * phi / sqrt(d)), terms
// added in sample order. The solver reads only the lower triangle of A; the
// upper one is accumulated too because whole rows vectorise.
// Aligned to a cache line: threads fill neighbouring systems (one head
// each, say), and a shared line would pass between their cores on every term.
struct alignas(64) VectorSystem {
  float A[kMaxCholeskyDim * kMaxCholeskyDim];  // row-major, stride d
  float b[kMaxCholeskyDim];
  int64_t num_terms = 0;  // a vector without samples is left as it is

  void Reset(int32_t d, double lambda) {
    const float lambda_f = static_cast<float>(lambda);
    for (int32_t e = 0; e < d * d; ++e) A[e] = 0.0f;
    for (int32_t m = 0; m < d; ++m) {
      A[m * d + m] = lambda_f;
      b[m] = 0.0f;
    }
    num_terms = 0;
  }

  void Add(const float* phi, float gs, float hs, int32_t d) {
    AddTerms(1, d, [&](int32_t, const float*& term_phi, float& term_gs, float& term_hs) {
      term_phi = phi;
      term_gs = gs;
      term_hs = hs;
    });
  }

  // Adds count terms in order; term_at(t, phi, gs, hs) gives term t.
  template <class TermAt>
  void AddTerms(int32_t count, int32_t d, TermAt&& term_at) {
    // A dimension known at compile time keeps the sums in registers; the
    // arithmetic and its order are the same for every d.
    switch (d) {
      case 1: return AddTermsOf<1>(count, term_at);
      case 2: return AddTermsOf<2>(count, term_at);
      case 3: return AddTermsOf<3>(count, term_at);
      case 4: return AddTermsOf<4>(count, term_at);
      case 5: return AddTermsOf<5>(count, term_at);
      case 6: return AddTermsOf<6>(count, term_at);
      case 7: return AddTermsOf<7>(count, term_at);
      default: return AddTermsOf<8>(count, term_at);
    }
  }

 private:
  template <int32_t D, class TermAt>
  void AddTermsOf(int32_t count, TermAt& term_at) {
    const double c_d = 1.0 / std::sqrt(static_cast<double>(D));
    const float d_float = static_cast<float>(D);
    // Element copies: a library copy call per handful of terms costs more
    // than the terms.
    float a_sum[D * D];
    float b_sum[D];
#pragma GCC unroll 64
    for (int32_t e = 0; e < D * D; ++e) a_sum[e] = A[e];
#pragma GCC unroll 8
    for (int32_t m = 0; m < D; ++m) b_sum[m] = b[m];
    for (int32_t t = 0; t < count; ++t) {
      const float* phi = nullptr;
      float gs = 0.0f;
      float hs = 0.0f;
      term_at(t, phi, gs, hs);
      const float hs_scaled = hs / d_float;
      for (int32_t m = 0; m < D; ++m) b_sum[m] += static_cast<float>(c_d * static_cast<double>(gs * phi[m]));
      // Unrolled rows let the compiler keep all of a_sum in registers.
#pragma GCC unroll 8
      for (int32_t m = 0; m < D; ++m) {
        const float row = hs_scaled * phi[m];
        for (int32_t n = 0; n < D; ++n) a_sum[m * D + n] = std::fma(row, phi[n], a_sum[m * D + n]);
      }
    }
#pragma GCC unroll 64
    for (int32_t e = 0; e < D * D; ++e) A[e] = a_sum[e];
#pragma GCC unroll 8
    for (int32_t m = 0; m < D; ++m) b[m] = b_sum[m];
    num_terms += count;
  }
};

// Terms shared by several systems, like one sample's block of scores at one
// head: system s gets terms t = 0 .. num_terms-1 in order, phi[t] for every
// system, gs and hs at [s * system_stride + t * term_stride].
struct TermBlock {
  const float* const* phi;
  int32_t num_terms;
  const float* gs;
  const float* hs;
  int64_t system_stride;
  int64_t term_stride;
};

// systems[s]->AddTerms of the block for each s < num_systems (nullptr: none).
// Distinct entries must be distinct systems. With vector_lanes, the entries
// of A (and of b) are vector lanes where this machine has them; the bits are
// the same either way.
void AddTermBlock(VectorSystem* const* systems, int32_t num_systems, const TermBlock& block, int32_t d,
                  bool vector_lanes = true);

// Bias sums of one sample's stride scores: partial[e] += gs[e] and
// partial[stride + e] += hs[e], widened to double. vector_lanes as above.
void AddBiasTerms(const float* gs, const float* hs, int64_t stride, double* partial, bool vector_lanes = true);

// u -= A^-1 (b + lambda*u); when A is not positive definite, the diagonal
// fallback u[m] -= b[m] / max(A[m][m], eps_damping), no step where that is
// still not positive.
// Training across ranks, each system summed over them in rank order (start
// the systems with OnFirstRank(lambda)); alone, nothing happens.
void AllReduceSystems(std::vector<VectorSystem>& systems);

inline void ApplyVectorStep(const VectorSystem& system, float* u, int32_t d, double lambda, double eps_damping) {
  if (system.num_terms == 0) return;
  float b[kMaxCholeskyDim];
  for (int32_t m = 0; m < d; ++m) b[m] = system.b[m] + static_cast<float>(lambda * static_cast<double>(u[m]));
  float x[kMaxCholeskyDim];
  if (SolveCholesky(system.A, b, x, d)) {
    for (int32_t m = 0; m < d; ++m) u[m] += -x[m];
    return;
  }
  const float eps = static_cast<float>(eps_damping);
  for (int32_t m = 0; m < d; ++m) {
    const float den = system.A[m * d + m] < eps ? eps : system.A[m * d + m];
    if (den > 0.0f) u[m] += -b[m] / den;
  }
}

// The whole step for one vector: for_each_term(emit) calls emit(phi, gs, hs)
// for every (sample, term) in sample order.
template <class ForEachTerm>
void VectorStep(float* u, int32_t d, double lambda, double eps_damping, ForEachTerm&& for_each_term) {
  VectorSystem system;
  system.Reset(d, lambda);
  for_each_term([&](const float* phi, float gs, float hs) { system.Add(phi, gs, hs, d); });
  ApplyVectorStep(system, u, d, lambda, eps_damping);
}

}  // namespace quorvel
