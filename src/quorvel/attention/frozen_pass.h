#pragma once

#include <cstdint>
#include <vector>

#include "quorvel/attention/block_params.h"
#include "quorvel/attention/block_work.h"

namespace quorvel {

// Forward with the attention frozen: uniform readout attention, no mixing.
// Fills alpha, log_alpha, the readout weights (and the value weights when
// value_weights is set), mixed_values, output and grad_target of N samples.
void ForwardFrozen(int32_t N, const BlockParams& params, const std::vector<double>& g, const std::vector<double>& h,
                   BlockWork& work, bool value_weights);

}  // namespace quorvel
