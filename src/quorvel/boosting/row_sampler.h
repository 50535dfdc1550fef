#pragma once

#include <cstdint>
#include <vector>

#include "quorvel/common/random.h"

namespace quorvel {

// The generator of one boosting iteration. It serves, in this order, the
// bagging draws (only when the bag is redrawn), the feature sample of each
// token tree and then the gate tree's.
Xorshift128Plus MakeIterationGenerator(uint64_t seed, int32_t iter);

// Whether `bagging_fraction` switches bagging off (<= 0, ~1 or NaN).
bool BaggingDisabled(double bagging_fraction);

// Brings `bag` (one bit per row, empty = every row) up to date for `iter`
// (1-based). The bag is redrawn when it is empty or when
// (iter - 1) mod max(bagging_freq, 1) == 0, else kept. A redraw that selects
// no row selects all of them. Returns whether the generator was drawn from.
// Training across ranks, this rank's rows are rows first_row ..
// first_row + num_rows - 1 of total_rows (-1: num_rows), and each row's draw
// is the one it has in that order.
bool UpdateBag(double bagging_fraction, int32_t bagging_freq, int32_t iter, int32_t num_rows,
               Xorshift128Plus& rng, std::vector<bool>& bag, int64_t first_row = 0,
               int64_t total_rows = -1);

// A random subset of round(n * fraction) candidates (halves away from zero,
// at least 1), ascending. With fraction ~1 or fewer than 2 candidates the
// candidates come back unchanged and nothing is drawn.
std::vector<int32_t> SampleFeatures(Xorshift128Plus& rng, const std::vector<int32_t>& candidates,
                                    double fraction);

}  // namespace quorvel
