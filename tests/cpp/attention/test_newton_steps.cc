#include "quorvel/attention/newton_steps.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "quorvel/common/same_bits.h"
#include "reference_solve.h"

namespace quorvel {
namespace {

TEST(VectorStepTest, GaussNewtonStepAndDegenerateFallback) {
  // d = 2, one term: A = lambda*I + hs/d * phi phi^T, b = gs*phi/sqrt(d) + lambda*u.
  const float phi[2] = {0.5f, -1.0f};
  float u[2] = {0.2f, 0.1f};
  const double lambda = 0.3;
  VectorStep(u, 2, lambda, 1e-6, [&](auto&& emit) { emit(phi, 0.8f, 2.0f); });
  const std::vector<double> A = {0.3 + 0.25, -0.5, -0.5, 0.3 + 1.0};
  const std::vector<double> b = {0.8 * 0.5 / std::sqrt(2.0) + 0.3 * 0.2, -0.8 / std::sqrt(2.0) + 0.3 * 0.1};
  const std::vector<double> x = ReferenceSolve(A, b, 2);
  EXPECT_NEAR(u[0], 0.2 - x[0], 1e-6);
  EXPECT_NEAR(u[1], 0.1 - x[1], 1e-6);

  // lambda = 0 and phi = 0: A = 0, the pivot fails, b = 0 and u stays.
  const float zeros[3] = {0.0f, 0.0f, 0.0f};
  float w[3] = {0.4f, -0.3f, 0.2f};
  VectorStep(w, 3, 0.0, 1e-6, [&](auto&& emit) { emit(zeros, 1.0f, 1.0f); });
  EXPECT_EQ(w[0], 0.4f);
  EXPECT_EQ(w[1], -0.3f);
  EXPECT_EQ(w[2], 0.2f);

  // A singular A with b != 0 takes the diagonal fallback -b[m] / max(A[m][m], eps).
  const float unit[2] = {1.0f, 0.0f};
  float v[2] = {0.0f, 0.0f};
  VectorStep(v, 2, 0.0, 0.25, [&](auto&& emit) { emit(unit, 1.0f, 0.0f); });
  EXPECT_FLOAT_EQ(v[0], -static_cast<float>(1.0 / std::sqrt(2.0)) / 0.25f);
  EXPECT_EQ(v[1], 0.0f);
}

// The plain term loop: per term hs/d in float, b[m] += float(c_d * double(gs *
// phi[m])), A[m][n] = fma(hs/d * phi[m], phi[n], A[m][n]).
void ReferenceAddTerm(VectorSystem& system, const float* phi, float gs, float hs, int32_t d) {
  const double c_d = 1.0 / std::sqrt(static_cast<double>(d));
  const float hs_scaled = hs / static_cast<float>(d);
  for (int32_t m = 0; m < d; ++m) {
    system.b[m] += static_cast<float>(c_d * static_cast<double>(gs * phi[m]));
    const float row = hs_scaled * phi[m];
    for (int32_t n = 0; n < d; ++n) system.A[m * d + n] = std::fma(row, phi[n], system.A[m * d + n]);
  }
  ++system.num_terms;
}

// A block of terms gives every system the bits of the plain loop, with and
// without vector lanes: each d, both score layouts (terms adjacent, systems
// adjacent), absent systems, more terms than one group of expanded phi rows,
// and values that overflow, underflow into subnormals or carry -0 and inf.
TEST(AddTermBlockTest, SameBitsAsPlainTermLoop) {
  const float extremes[] = {3e38f, -3e38f, 1e-38f, -4e-39f, 1e-45f, -0.0f, 0.0f, INFINITY, 1e20f, -1e-20f};
  std::mt19937 rng(5);
  std::uniform_real_distribution<float> uniform(-2.0f, 2.0f);
  std::uniform_int_distribution<int> pick(0, 9);
  constexpr int32_t kSystems = 5, kTerms = 11;
  // Extremes soon make a sum inf or NaN, which hides later rounding, so half
  // of the cases have none.
  for (const int32_t extreme_in_10 : {0, 2}) {
    for (int32_t d = 1; d <= kMaxCholeskyDim; ++d) {
      auto value = [&] { return pick(rng) < extreme_in_10 ? extremes[pick(rng)] : uniform(rng); };
      for (const bool terms_adjacent : {true, false}) {
        for (const bool vector_lanes : {true, false}) {
          std::vector<float> phi(kTerms * d), gs(kSystems * kTerms), hs(kSystems * kTerms);
          for (float& x : phi) x = value();
          for (float& x : gs) x = value();
          for (float& x : hs) x = value();
          std::vector<VectorSystem> actual(kSystems);
          for (VectorSystem& system : actual) {
            // Entries past d*d and past d stay as they are.
            for (float& x : system.A) x = uniform(rng);
            for (float& x : system.b) x = uniform(rng);
            system.num_terms = 3;
          }
          std::vector<VectorSystem> expected = actual;
          std::vector<const float*> phi_at(kTerms);
          for (int32_t t = 0; t < kTerms; ++t) phi_at[t] = phi.data() + t * d;
          const int64_t system_stride = terms_adjacent ? kTerms : 1;
          const int64_t term_stride = terms_adjacent ? 1 : kSystems;
          std::vector<VectorSystem*> systems(kSystems);
          for (int32_t s = 0; s < kSystems; ++s) systems[s] = s == 2 ? nullptr : &actual[s];
          AddTermBlock(systems.data(), kSystems,
                       TermBlock{phi_at.data(), kTerms, gs.data(), hs.data(), system_stride, term_stride}, d,
                       vector_lanes);
          for (int32_t s = 0; s < kSystems; ++s) {
            if (s == 2) continue;
            for (int32_t t = 0; t < kTerms; ++t) {
              const int64_t e = s * system_stride + t * term_stride;
              ReferenceAddTerm(expected[s], phi_at[t], gs[e], hs[e], d);
            }
          }
          for (int32_t s = 0; s < kSystems; ++s) {
            const std::string where = "extremes " + std::to_string(extreme_in_10) + " d=" + std::to_string(d) +
                                      " terms_adjacent=" + std::to_string(terms_adjacent) +
                                      " vector_lanes=" + std::to_string(vector_lanes) + " system " + std::to_string(s);
            EXPECT_TRUE(SameBits(actual[s].A, expected[s].A, sizeof(expected[s].A))) << where;
            EXPECT_TRUE(SameBits(actual[s].b, expected[s].b, sizeof(expected[s].b))) << where;
            EXPECT_EQ(actual[s].num_terms, expected[s].num_terms) << where;
          }
        }
      }
    }
  }
}

// Bias sums: each partial adds its own score widened to double, at strides
// with and without a tail shorter than the vector lanes, samples in order.
TEST(AddBiasTermsTest, EachPartialAddsItsScore) {
  std::mt19937 rng(9);
  std::uniform_real_distribution<float> uniform(-3.0f, 3.0f);
  for (const int64_t stride : {1, 7, 13, 128}) {
    for (const bool vector_lanes : {true, false}) {
      std::vector<double> expected(2 * stride), actual(2 * stride);
      for (double& x : expected) x = uniform(rng) * 1e-3;
      actual = expected;
      for (int32_t sample = 0; sample < 3; ++sample) {
        std::vector<float> gs(stride), hs(stride);
        for (float& x : gs) x = uniform(rng);
        for (float& x : hs) x = uniform(rng) * 1e-4f;
        AddBiasTerms(gs.data(), hs.data(), stride, actual.data(), vector_lanes);
        for (int64_t e = 0; e < stride; ++e) {
          expected[e] += static_cast<double>(gs[e]);
          expected[stride + e] += static_cast<double>(hs[e]);
        }
      }
      EXPECT_TRUE(SameBits(actual, expected)) << "stride " << stride << " vector_lanes " << vector_lanes;
    }
  }
}

}  // namespace
}  // namespace quorvel
