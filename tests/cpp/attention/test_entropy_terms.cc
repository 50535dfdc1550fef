#include "quorvel/attention/entropy_terms.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace quorvel {
namespace {

// The definition, one entry at a time.
bool ReferenceVanish(const std::vector<float>& alpha, const std::vector<float>& log_alpha, double lambda_ent) {
  for (size_t e = 0; e < log_alpha.size(); ++e) {
    if (!(log_alpha[e] == 0.0f && std::isfinite(lambda_ent * static_cast<double>(alpha[e])))) return false;
  }
  return true;
}

// One odd entry at the front, inside a later block and in the scalar tail,
// for sizes around the vector and block widths (make test runs this with
// the vector paths on and off).
TEST(EntropyTerms, VanishOnlyWhenEveryTermIsAZero) {
  const float inf = std::numeric_limits<float>::infinity();
  struct Odd {
    const char* what;
    float alpha;
    float log_alpha;
    double lambda_ent;
  };
  const std::vector<Odd> odds = {
      {"none", 1.0f, -0.0f, 0.05},
      {"log_alpha nonzero", 0.5f, -0.693f, 0.05},
      {"log_alpha tiny", 1.0f, 1e-45f, 0.05},
      {"log_alpha NaN", 1.0f, std::nanf(""), 0.05},
      {"alpha infinite", inf, 0.0f, 0.05},
      {"alpha NaN", std::nanf(""), 0.0f, 0.05},
      {"product overflows", 10.0f, 0.0f, 1e308},
  };
  int vanished = 0;
  for (const size_t n : {size_t{0}, size_t{3}, size_t{4}, size_t{7}, size_t{1024}, size_t{1027}, size_t{4099}}) {
    for (const Odd& odd : odds) {
      for (const size_t at : {size_t{0}, n / 2 + 1, n - 1}) {
        std::vector<float> alpha(n, 1.0f);
        std::vector<float> log_alpha(n, 0.0f);
        // The lambda of the case applies to every entry; the odd entry only where there is one.
        if (at < n) {
          alpha[at] = odd.alpha;
          log_alpha[at] = odd.log_alpha;
        }
        const bool want = ReferenceVanish(alpha, log_alpha, odd.lambda_ent);
        EXPECT_EQ(EntropyTermsVanish(alpha, log_alpha, odd.lambda_ent), want)
            << odd.what << ", n " << n << ", at " << at;
        vanished += want ? 1 : 0;
      }
    }
  }
  // Only where no odd entry is placed: every case of the empty arrays, and
  // the six other sizes with "none".
  EXPECT_EQ(vanished, 7 * 3 + 6 * 3);
}

}  // namespace
}  // namespace quorvel
