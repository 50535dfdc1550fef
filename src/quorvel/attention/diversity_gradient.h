#pragma once

#include <cstdint>
#include <vector>

namespace quorvel {

// Gradient, per head, of lambda_div * sum over head pairs of cos^2 of their
// mean self-attention matrices, taken with respect to head h's matrix.
// head_stats holds those means at (h*P + j)*P + m; so does the result. Heads
// whose matrix has a norm below 1e-12 get no gradient and add none.
std::vector<double> DiversityGradient(const std::vector<double>& head_stats, int32_t H, int32_t P, double lambda_div);

}  // namespace quorvel
