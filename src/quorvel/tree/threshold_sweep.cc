#include "quorvel/tree/threshold_sweep.h"

#include <cstring>
#include <limits>

#include "quorvel/simd/cpu_features.h"

namespace quorvel {
namespace tree_internal {

namespace {

typedef double D4 __attribute__((vector_size(32)));
typedef int64_t I4 __attribute__((vector_size(32)));

constexpr int32_t kLanes = 4;
// Bins are bytes, so a feature has at most 254 thresholds.
constexpr int32_t kMaxThresholds = 256;

inline D4 SplatD(double x) { return D4{x, x, x, x}; }
inline I4 SplatI(int64_t x) { return I4{x, x, x, x}; }

template <class V, class T>
inline V Load(const T* p) {
  V v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// SplitRules::LeafScore, lane by lane.
inline D4 Scores(D4 g, D4 h, double l1, double l2) {
  D4 shrunk = g;
  if (l1 > 0) {
    shrunk = g > SplatD(l1) ? g - SplatD(l1) : (g < SplatD(-l1) ? g + SplatD(l1) : SplatD(0.0));
  }
  const D4 denom = h + SplatD(l2);
  return denom > SplatD(0.0) ? shrunk * shrunk / denom : SplatD(0.0);
}

// The running sums of bins 1 .. bin[k], one entry a threshold kept.
struct RunningSums {
  alignas(32) double grad[kMaxThresholds];
  alignas(32) double hess[kMaxThresholds];
  alignas(32) int64_t rows[kMaxThresholds];
  alignas(32) int64_t bin[kMaxThresholds];
};

SplitCandidate Sweep(const SplitRules& rules, const SweptLeaf& leaf, int32_t feature, const HistEntry* hist,
                     int32_t num_entries) {
  SplitCandidate best;
  if (num_entries < 3) return best;
  RunningSums run;
  // In bin order. The top bin is never a threshold: it would send every
  // non-missing row left. An empty bin with zero sums leaves every sum as the
  // threshold before had it (a running sum from +0.0 is never -0.0), so its
  // gain is that one's and cannot win: it is not kept.
  double left_grad = 0.0;
  double left_hess = 0.0;
  int64_t left_rows = 0;
  int32_t n = 0;
  for (int32_t i = 1; i <= num_entries - 2; ++i) {
    const HistEntry& e = hist[i];
    left_grad += e.sum_grad;
    left_hess += e.sum_hess;
    left_rows += e.count;
    run.grad[n] = left_grad;
    run.hess[n] = left_hess;
    run.rows[n] = left_rows;
    run.bin[n] = i;
    // Zero sums of either sign have no bits but the sign's; bin 1 is always kept.
    uint64_t grad_bits, hess_bits;
    std::memcpy(&grad_bits, &e.sum_grad, sizeof grad_bits);
    std::memcpy(&hess_bits, &e.sum_hess, sizeof hess_bits);
    const uint64_t nonzero = static_cast<uint64_t>(e.count) | (grad_bits << 1) | (hess_bits << 1);
    n += (nonzero != 0 || i == 1) ? 1 : 0;
  }
  // The last vector is filled with copies of the last threshold, which tie
  // with it and so cannot win.
  const int32_t padded = (n + kLanes - 1) / kLanes * kLanes;
  for (int32_t k = n; k < padded; ++k) {
    run.grad[k] = run.grad[n - 1];
    run.hess[k] = run.hess[n - 1];
    run.rows[k] = run.rows[n - 1];
    run.bin[k] = run.bin[n - 1];
  }

  const D4 sum_grad = SplatD(leaf.sum_grad[0]);
  const D4 sum_hess = SplatD(leaf.sum_hess[0]);
  const I4 num_rows = SplatI(leaf.num_rows);
  const D4 missing_grad = SplatD(hist[0].sum_grad);
  const D4 missing_hess = SplatD(hist[0].sum_hess);
  const I4 missing_rows = SplatI(hist[0].count);
  const D4 min_hess = SplatD(rules.min_hess);
  const I4 min_data = SplatI(rules.min_data);
  const D4 parent_term = SplatD(leaf.parent_term);
  const D4 min_gain = SplatD(rules.min_gain);
  // Each lane keeps its own first strictly greatest gain and what goes with it.
  D4 best_gain = SplatD(-std::numeric_limits<double>::infinity());
  D4 best_gl{}, best_hl{}, best_gr{}, best_hr{};
  I4 best_lc{}, best_ml{}, best_bin{};
  for (int32_t k = 0; k < padded; k += kLanes) {
    const D4 lg = Load<D4>(run.grad + k);
    const D4 lh = Load<D4>(run.hess + k);
    const I4 lr = Load<I4>(run.rows + k);
    const D4 right_hess = sum_hess - lh - missing_hess;
    // Missing rows join the side with the smaller Hessian sum; ties go left.
    const I4 ml = right_hess >= lh;
    const I4 lc = lr + (ml & missing_rows);
    const I4 rc = num_rows - lc;
    const D4 gl = ml ? lg + missing_grad : lg;
    const D4 hl = ml ? lh + missing_hess : lh;
    const D4 gr = ml ? sum_grad - lg - missing_grad : sum_grad - lg;
    const D4 hr = ml ? right_hess : right_hess + missing_hess;
    const I4 skip = (lh < min_hess) | (lc < min_data) | (rc < min_data) | (ml & (hl < min_hess)) |
                    (hr < min_hess);
    const D4 gain = SplatD(0.5) * (Scores(gl, hl, rules.lambda_l1, rules.lambda_v) +
                                   Scores(gr, hr, rules.lambda_l1, rules.lambda_v) - parent_term) -
                    min_gain;
    const I4 better = ~skip & (gain > best_gain);
    best_gain = better ? gain : best_gain;
    best_gl = better ? gl : best_gl;
    best_hl = better ? hl : best_hl;
    best_gr = better ? gr : best_gr;
    best_hr = better ? hr : best_hr;
    best_lc = better ? lc : best_lc;
    best_ml = better ? ml : best_ml;
    best_bin = better ? Load<I4>(run.bin + k) : best_bin;
  }
  // Across lanes: the greatest gain, and among equal gains the lowest bin.
  int32_t lane = -1;
  for (int32_t j = 0; j < kLanes; ++j) {
    if (!(best_gain[j] > -std::numeric_limits<double>::infinity())) continue;
    if (lane < 0 || best_gain[j] > best_gain[lane] ||
        (best_gain[j] == best_gain[lane] && best_bin[j] < best_bin[lane])) {
      lane = j;
    }
  }
  if (lane < 0) return best;
  const int64_t left_count = best_lc[lane];
  OfferNumericalSplit(best_gain[lane], leaf.leaf, feature, static_cast<int32_t>(best_bin[lane]),
                      best_ml[lane] != 0, HistEntry{best_gl[lane], best_hl[lane], left_count},
                      HistEntry{best_gr[lane], best_hr[lane], leaf.num_rows - left_count}, &best);
  return best;
}

}  // namespace

SplitCandidate SweepThresholds(const SplitRules& rules, const SweptLeaf& leaf, int32_t feature,
                               const HistEntry* hist, int32_t num_entries) {
  return DispatchAvx2([&] { return Sweep(rules, leaf, feature, hist, num_entries); });
}

}  // namespace tree_internal
}  // namespace quorvel
