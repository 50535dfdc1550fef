#include "quorvel/attention/entropy_terms.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "quorvel/simd/cpu_features.h"

namespace quorvel {

namespace {

typedef float F4 __attribute__((vector_size(16)));
typedef int32_t M4 __attribute__((vector_size(16)));
typedef double D4 __attribute__((vector_size(32)));
typedef int64_t L4 __attribute__((vector_size(32)));

// A term is a zero when log_alpha is (either sign) and lambda_ent * alpha is
// finite; x - x is 0 exactly for a finite x and NaN otherwise.
bool Vanish(const float* alpha, const float* log_alpha, size_t n, double lambda_ent) {
  constexpr size_t kLanes = 4;
  // Checked once a block: a horizontal test every four entries would cost
  // more than the tests themselves.
  constexpr size_t kBlock = 1024;
  const D4 lambda{lambda_ent, lambda_ent, lambda_ent, lambda_ent};
  size_t e = 0;
  while (e + kLanes <= n) {
    const size_t block_end = e + std::min(kBlock, (n - e) / kLanes * kLanes);
    L4 all = ~L4{};
    for (; e < block_end; e += kLanes) {
      F4 a, la;
      std::memcpy(&a, alpha + e, sizeof a);
      std::memcpy(&la, log_alpha + e, sizeof la);
      const D4 term = lambda * __builtin_convertvector(a, D4);
      all &= __builtin_convertvector(la == F4{}, L4) & ((term - term) == D4{});
    }
    if (!(all[0] & all[1] & all[2] & all[3])) return false;
  }
  for (; e < n; ++e) {
    if (!(log_alpha[e] == 0.0f && std::isfinite(lambda_ent * static_cast<double>(alpha[e])))) return false;
  }
  return true;
}

}  // namespace

bool EntropyTermsVanish(const std::vector<float>& alpha, const std::vector<float>& log_alpha, double lambda_ent) {
  return DispatchAvx2([&] { return Vanish(alpha.data(), log_alpha.data(), log_alpha.size(), lambda_ent); });
}

}  // namespace quorvel
