#pragma once

#include <cstdint>

namespace quorvel {

// Shape limits of an attentive block. The configuration enforces them, the
// model loader checks them, and prediction and training size fixed arrays by
// them (a token mask is one 32-bit word).
constexpr int32_t kMaxTokens = 16;
constexpr int32_t kMaxHeads = 4;
constexpr int32_t kMaxDAttn = 8;
constexpr int32_t kMaxTreeLeaves = 64;

// The shape the per-sample kernels are compiled for as constants (the
// default configuration): tokens, heads, outputs and attention width.
constexpr int32_t kTunedTokens = 8;
constexpr int32_t kTunedHeads = 2;
constexpr int32_t kTunedOutputs = 1;
constexpr int32_t kTunedDAttn = 4;

}  // namespace quorvel
