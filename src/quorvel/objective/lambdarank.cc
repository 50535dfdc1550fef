#include "quorvel/objective/lambdarank.h"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <utility>

#include "quorvel/config/config.h"
#include "quorvel/common/errors.h"
#include "quorvel/common/random.h"
#include "quorvel/data/dataset.h"
#include "quorvel/common/chunked_sum.h"
#include "quorvel/common/collective.h"
#include "quorvel/common/parallel.h"

namespace quorvel {

namespace {

double Gain(float label) { return std::pow(2.0, static_cast<double>(label)) - 1.0; }

// Fills order[0..m) with the local indices by key, highest first; equal keys
// keep the smaller index first and NaN keys go last, so the order is total.
template <class Key>
void SortDescending(const Key* keys, int32_t m, std::vector<int32_t>& order) {
  order.resize(m);
  std::iota(order.begin(), order.end(), 0);
  std::sort(order.begin(), order.end(), [keys](int32_t a, int32_t b) {
    const bool a_nan = std::isnan(keys[a]);
    const bool b_nan = std::isnan(keys[b]);
    if (a_nan != b_nan) return b_nan;
    if (!a_nan && keys[a] != keys[b]) return keys[a] > keys[b];
    return a < b;
  });
}

// The pair sampler of the query starting at row `first_row` of all ranks' rows.
Xorshift128Plus GroupGenerator(uint64_t seed, int64_t first_row) {
  const uint64_t a = static_cast<uint64_t>(first_row);
  const uint64_t s0 = SplitMix64(seed * kGolden64 + a + kGolden64 + 2);
  const uint64_t s1 = SplitMix64(s0 + kGolden64 + 1);
  return Xorshift128Plus(s0, s1);
}

}  // namespace

// Per-call buffers reused across queries.
struct LambdaRankObjective::Scratch {
  std::vector<int32_t> ideal;                      // local indices by label, highest first
  std::vector<int32_t> order;                      // local indices by score, highest first
  std::vector<double> gain;                        // 2^label - 1 of each document
  std::vector<double> disc;                        // discount of each document, 0 past T
  std::vector<std::pair<int32_t, int32_t>> pairs;  // sampled (higher, lower label) pairs
};

void LambdaRankObjective::Init(const Dataset& train) {
  // Without groups every row would be one query: surely not what was meant.
  if (train.GroupBoundaries().size() < 2) {
    throw DataError("lambdarank needs query groups: give groups= to Dataset.build");
  }
  Bind(train.GroupBoundaries(), train.NumData());
  first_row_ = GlobalRows(train.NumData()).first;
}

void LambdaRankObjective::CheckLabels(const float* labels, int32_t n, const std::string& what) const {
  RequireLabels(labels, n, what, [](float y) { return y >= 0.0f && y <= kMaxLabel; },
                "ranking labels must be in [0, 31]");
}

void LambdaRankObjective::Bind(const std::vector<int32_t>& train_boundaries,
                               int32_t train_num_data) {
  // Positions past T + 1 are never read through the table, nor past the
  // largest training query; Discount() computes any others directly, so a
  // huge or negative truncation never sizes the table beyond the data.
  const int64_t table_size = std::max<int64_t>(
      0, std::min<int64_t>(static_cast<int64_t>(truncation_) + 2,
                           static_cast<int64_t>(train_num_data) + 2));
  discounts_.resize(table_size);
  for (int64_t r = 0; r < table_size; ++r) {
    discounts_[r] = 1.0 / std::log2(static_cast<double>(r + 2));
  }
  boundaries_ = train_boundaries;
}

double LambdaRankObjective::Discount(int64_t rank) const {
  if (rank < static_cast<int64_t>(discounts_.size())) return discounts_[rank];
  return 1.0 / std::log2(static_cast<double>(rank + 2));
}

std::vector<double> LambdaRankObjective::InitScore(const Dataset& data) const {
  return std::vector<double>(data.NumData(), 0.0);
}

void LambdaRankObjective::GetGradients(const double* scores, int32_t n, const float* labels,
                                       const float* weights, double* grad, double* hess) const {
  std::fill(grad, grad + n, 0.0);
  std::fill(hess, hess + n, 0.0);
  if (boundaries_.size() < 2) {
    Scratch scratch;
    ProcessGroup(0, n, scores, labels, weights, grad, hess, scratch);
    return;
  }
  // Queries in parallel: each writes only its own rows and samples its
  // pairs from its own generator.
  std::vector<Scratch> scratch(CurrentNumThreads());
  ParallelFor(static_cast<int64_t>(boundaries_.size()) - 1, [&](int64_t g, int32_t worker) {
    ProcessGroup(boundaries_[g], boundaries_[g + 1], scores, labels, weights, grad, hess,
                 scratch[worker]);
  });
}

void LambdaRankObjective::ProcessGroup(int32_t begin, int32_t end, const double* scores,
                                       const float* labels, const float* weights, double* grad,
                                       double* hess, Scratch& scratch) const {
  const int32_t m = end - begin;
  if (m < 2) return;
  const double* s = scores + begin;
  const float* y = labels + begin;
  const float* w = weights != nullptr ? weights + begin : nullptr;
  double* g = grad + begin;
  double* h = hess + begin;

  SortDescending(y, m, scratch.ideal);
  const int32_t k = std::min(truncation_, m);
  if (k < 1) return;
  double idcg = 0.0;
  for (int32_t r = 0; r < k; ++r) idcg += Gain(y[scratch.ideal[r]]) * Discount(r);
  // A query without relevant documents has nothing to rank.
  if (idcg < 1e-15) return;

  SortDescending(s, m, scratch.order);
  scratch.gain.resize(m);
  scratch.disc.resize(m);
  for (int32_t r = 0; r < m; ++r) {
    const int32_t i = scratch.order[r];
    scratch.gain[i] = Gain(y[i]);
    scratch.disc[i] = r < truncation_ ? Discount(r) : 0.0;
  }
  const std::vector<double>& gain = scratch.gain;
  const std::vector<double>& disc = scratch.disc;

  auto apply_pair = [&](int32_t i, int32_t j) {
    const double delta_ndcg = std::fabs((gain[i] - gain[j]) * (disc[i] - disc[j])) / idcg;
    const double rho = 1.0 / (1.0 + std::exp(sigma_ * (s[i] - s[j])));
    const double lambda = rho * (sigma_ * delta_ndcg);
    const double curvature = (1.0 - rho) * (rho * (sigma_ * sigma_ * delta_ndcg));
    const double w_i = w != nullptr ? static_cast<double>(w[i]) : 1.0;
    const double w_j = w != nullptr ? static_cast<double>(w[j]) : 1.0;
    g[i] -= w_i * lambda;
    g[j] += w_j * lambda;
    h[i] += w_i * curvature;
    h[j] += w_j * curvature;
  };

  if (max_pairs_ < 1) {
    for (int32_t i = 0; i < m; ++i) {
      for (int32_t j = 0; j < m; ++j) {
        if (y[i] > y[j]) apply_pair(i, j);
      }
    }
  } else {
    // Reservoir sampling: after c candidates each one is kept with
    // probability M / c; the generator only advances once the reservoir is full.
    Xorshift128Plus rng = GroupGenerator(seed_, first_row_ + begin);
    auto& reservoir = scratch.pairs;
    reservoir.clear();
    int64_t num_candidates = 0;
    for (int32_t i = 0; i < m; ++i) {
      for (int32_t j = 0; j < m; ++j) {
        if (!(y[i] > y[j])) continue;
        ++num_candidates;
        if (static_cast<int64_t>(reservoir.size()) < max_pairs_) {
          reservoir.emplace_back(i, j);
          continue;
        }
        const double u = rng.NextDouble();
        const int64_t slot = static_cast<int64_t>(u * static_cast<double>(num_candidates));
        if (slot < max_pairs_) reservoir[slot] = {i, j};
      }
    }
    for (const auto& [i, j] : reservoir) apply_pair(i, j);
  }

  for (int32_t i = 0; i < m; ++i) {
    if (h[i] < h_min_) h[i] = h_min_;
  }
}

double LambdaRankObjective::GroupNDCG(int32_t begin, int32_t end, const double* scores,
                                      const float* labels, Scratch& scratch) const {
  const int32_t m = end - begin;
  if (m <= 0) return 0.0;
  const double* s = scores + begin;
  const float* y = labels + begin;
  const int32_t k = std::min(truncation_, m);

  SortDescending(s, m, scratch.order);
  double dcg = 0.0;
  for (int32_t r = 0; r < k; ++r) dcg += Gain(y[scratch.order[r]]) * Discount(r);
  SortDescending(y, m, scratch.ideal);
  double idcg = 0.0;
  for (int32_t r = 0; r < k; ++r) idcg += Gain(y[scratch.ideal[r]]) * Discount(r);
  return idcg > 0.0 ? dcg / idcg : 0.0;
}

double LambdaRankObjective::EvalMetric(const double* scores, int32_t n, const float* labels,
                                       const std::vector<int32_t>* groups) const {
  const std::vector<int32_t>& bounds =
      (groups != nullptr && groups->size() >= 2) ? *groups : boundaries_;
  std::vector<Scratch> scratch(CurrentNumThreads());
  if (bounds.size() < 2) return 1.0 - GroupNDCG(0, n, scores, labels, scratch[0]);
  if (bounds.back() != n) {
    throw DataError("EvalMetric: group boundaries do not match the evaluated dataset size");
  }
  const int64_t num_groups = static_cast<int64_t>(bounds.size()) - 1;
  const double sum_ndcg = ChunkedSum(num_groups, [&](int64_t g, int32_t worker) {
    return GroupNDCG(bounds[g], bounds[g + 1], scores, labels, scratch[worker]);
  });
  return 1.0 - GlobalSum(sum_ndcg) / static_cast<double>(GlobalSum(int64_t{num_groups}));
}

std::unique_ptr<Objective> MakeLambdaRank(const Config& config) {
  return std::make_unique<LambdaRankObjective>(config.sigma_rank, config.ndcg_truncation,
                                               config.max_pairs_per_group, config.h_min,
                                               config.seed);
}

}  // namespace quorvel
