#pragma once

#include <vector>

namespace quorvel {

// True when every entropy term (lambda_ent * alpha[e]) * log_alpha[e] of Q
// is a zero: adding one changes no partial sum (a partial that starts at
// +0.0 is never -0.0), so Q may leave them out. So it is with one token,
// whose attention is 1 with logarithm 0.
bool EntropyTermsVanish(const std::vector<float>& alpha, const std::vector<float>& log_alpha, double lambda_ent);

}  // namespace quorvel
