#pragma once

#include <cstdint>
#include <vector>

namespace quorvel {

// Gradients and Hessians rounded to small integers, K per row (row r, output
// k at r * K + k): the value of a row is its integer times the output's scale.
struct QuantizedGH {
  int K = 1;
  int32_t levels = 0;               // |integer| <= levels
  std::vector<int8_t> grad;         // num_data * K
  std::vector<int8_t> hess;         // num_data * K
  std::vector<double> grad_scale;   // K: largest |gradient| over all ranks / levels
  std::vector<double> hess_scale;   // K: largest |Hessian| over all ranks / levels
};

// Where a tree's rounding draws come from. Each row's draw is a function of
// these and the row's index among all ranks' rows alone, so the integers do
// not depend on threads, vector width or how rows are split into ranks.
struct QuantizeDraw {
  uint64_t seed = 0;
  int32_t iteration = 0;
  int32_t tree = 0;         // which tree of the iteration
  int64_t first_row = 0;    // this rank's first row among all ranks'
};

// Rounds x / scale to floor(x / scale + u), u uniform in [0, 1) per row and
// output: an unbiased integer in [-levels, levels]. `levels` is 1 .. 127.
void QuantizeGradients(const std::vector<double>& grad, const std::vector<double>& hess, int K,
                       int32_t levels, const QuantizeDraw& draw, QuantizedGH* out);

}  // namespace quorvel
