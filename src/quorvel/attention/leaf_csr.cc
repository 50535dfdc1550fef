/*
 * Groups the samples of each tree by leaf with a counting sort: it counts each leaf, turns the
 * counts into offsets with a prefix sum, then scatters sample indices in ascending order.
 */
#include "quorvel/attention/leaf_csr.h"

#include <algorithm>
#include <numeric>

namespace quorvel {

void LeafCSR::Build(const BlockWork& work, int32_t P, int32_t G, const std::vector<int32_t>& token_leaves,
                    int32_t N) {
  num_token_trees = P;
  leaf_counts.assign(token_leaves.begin(), token_leaves.begin() + P);
  leaf_counts.push_back(G);
  leaf_offsets.resize(P + 1);
  leaf_samples.resize(P + 1);
  for (int32_t t = 0; t <= P; ++t) {
    const int32_t num_leaves = leaf_counts[t];
    const int16_t* leaves = work.leaf_index.data() + static_cast<int64_t>(t) * N;
    std::vector<int32_t>& offsets = leaf_offsets[t];
    std::vector<int32_t>& samples = leaf_samples[t];
    offsets.assign(num_leaves + 1, 0);
    samples.resize(N);
    // A one-leaf tree (the gate tree of one token) holds every sample in order.
    if (num_leaves == 1 && std::all_of(leaves, leaves + N, [](int16_t l) { return l == 0; })) {
      offsets[1] = N;
      std::iota(samples.begin(), samples.end(), 0);
      continue;
    }
    for (int32_t i = 0; i < N; ++i) {
      // Each count is stored one slot up, so the prefix sum turns the counts into start offsets.
      if (leaves[i] >= 0 && leaves[i] < num_leaves) ++offsets[leaves[i] + 1];
    }
    // Example: counts of 2, 0 and 3 for three leaves give offsets 0, 2, 2, 5.
    for (int32_t l = 0; l < num_leaves; ++l) offsets[l + 1] += offsets[l];
    // next holds each leaf's write cursor; scanning i in order keeps each leaf's samples
    // ascending.
    std::vector<int32_t> next(offsets.begin(), offsets.end() - 1);
    for (int32_t i = 0; i < N; ++i) {
      if (leaves[i] >= 0 && leaves[i] < num_leaves) samples[next[leaves[i]]++] = i;
    }
  }
}

}  // namespace quorvel
