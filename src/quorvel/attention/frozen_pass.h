#pragma once

#include <cstdint>
#include <vector>

#include "quorvel/attention/block_params.h"
#include "quorvel/attention/block_work.h"

namespace quorvel {

// Forward with the attention frozen: uniform readout attention, no mixing.
// With opts.readout or opts.self_attn it fills alpha, log_alpha, the readout
// weights, mixed_values, output and grad_target of N samples; without either
// it keeps them (the caller's last pass computed them from the same
// parameters). The value weights are filled when opts.value_weights is set.
void ForwardFrozen(int32_t N, const BlockParams& params, const std::vector<double>& g, const std::vector<double>& h,
                   BlockWork& work, const ForwardOpts& opts);

}  // namespace quorvel
