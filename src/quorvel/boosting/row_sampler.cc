#include "quorvel/boosting/row_sampler.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "quorvel/common/collective.h"

namespace quorvel {

namespace {
// Fractions this close to 1 mean "everything": no sampling, no draws.
constexpr double kFullFraction = 0.999999999;
}  // namespace

Xorshift128Plus MakeIterationGenerator(uint64_t seed, int32_t iter) {
  // The iteration number is sign-extended before it is mixed in.
  const uint64_t iter_word = static_cast<uint64_t>(static_cast<int64_t>(iter));
  const uint64_t s0 = SplitMix64(seed * kGolden64 + iter_word * 0x85EBCA6BULL + kGolden64 + 2);
  const uint64_t s1 = SplitMix64(s0 + kGolden64 + 1);
  return Xorshift128Plus(s0, s1);
}

bool BaggingDisabled(double bagging_fraction) {
  return !(bagging_fraction > 0.0 && bagging_fraction < kFullFraction);
}

bool UpdateBag(double bagging_fraction, int32_t bagging_freq, int32_t iter, int32_t num_rows,
               Xorshift128Plus& rng, std::vector<bool>& bag, int64_t first_row, int64_t total_rows) {
  if (BaggingDisabled(bagging_fraction)) {
    bag.clear();
    return false;
  }
  const int64_t period = std::max<int32_t>(bagging_freq, 1);
  const bool redraw = bag.empty() || (static_cast<int64_t>(iter) - 1) % period == 0;
  if (!redraw) return false;

  bag.assign(num_rows, false);
  if (total_rows < 0) total_rows = num_rows;
  // One draw per row of all ranks, so a row's draw follows its position
  // there and the generator ends in the same state on every rank.
  int64_t selected = 0;
  for (int64_t row = 0; row < total_rows; ++row) {
    const bool drawn = rng.NextDouble() < bagging_fraction;
    const int64_t local = row - first_row;
    if (drawn && local >= 0 && local < num_rows) {
      bag[local] = true;
      ++selected;
    }
  }
  if (GlobalSum(selected) == 0) bag.assign(num_rows, true);
  return true;
}

std::vector<int32_t> SampleFeatures(Xorshift128Plus& rng, const std::vector<int32_t>& candidates,
                                    double fraction) {
  const int64_t n = static_cast<int64_t>(candidates.size());
  if (fraction >= kFullFraction || n < 2) return candidates;

  // std::round rounds halves away from zero: 3 * 0.5 keeps 2.
  const double rounded = std::round(static_cast<double>(n) * fraction);
  int64_t keep = std::isfinite(rounded) ? static_cast<int64_t>(rounded) : 1;
  keep = std::min(std::max<int64_t>(keep, 1), n);

  std::vector<int32_t> shuffled = candidates;
  for (int64_t i = n; i >= 2; --i) {
    const uint64_t draw = rng.Next();
    std::swap(shuffled[i - 1], shuffled[draw % static_cast<uint64_t>(i)]);
  }
  shuffled.resize(keep);
  std::sort(shuffled.begin(), shuffled.end());
  return shuffled;
}

}  // namespace quorvel
