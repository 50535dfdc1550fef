#pragma once

#include <cstdint>

#include "quorvel/attention/self_attn_lut.h"

namespace quorvel {

// Self-attention weights of samples [begin, end): for head h and query token
// j, beta[(((i - begin)*H + h)*P + j)*P + m] = softmax over key tokens m of the table
// score of the sample's leaves, -1e30f where bit m of masks[j] is clear.
// leaf_index is [t*N + i]. With vector_lanes, the rows of a sample run side
// by side in vector registers where the machine has them; the bits are those
// of Softmax row by row either way.
void SelfAttnSoftmax(const SelfAttnLUT& lut, const int16_t* leaf_index, int64_t num_samples, const uint32_t* masks,
                     int64_t begin, int64_t end, float* beta, bool vector_lanes = true);

}  // namespace quorvel
