/*
 * Turns binned feature columns into a TokenPlan: which features each token may split on and which
 * tokens attend to which. Tier 0 or no features gives one token over all features, and a user
 * token plan string becomes the tokens directly. Otherwise numerical features are grouped by
 * average-linkage clustering on 1 - |correlation| of their bins. Categorical features form one
 * token and often-missing features a missing token, then filler tokens (all features, then seeded
 * random subsets) pad to num_tokens. FillMasks sets the attention masks last. The correlation
 * comes from an exact integer Gram matrix that workers accumulate in fixed-size chunks and that is
 * merged afterwards.
 */
#include "quorvel/data/token_planner.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numeric>

#include "quorvel/common/limits.h"
#include "quorvel/common/parallel.h"
#include "quorvel/common/random.h"
#include "quorvel/config/feature_lists.h"

namespace quorvel {
namespace {

// Above this many numerical features the quadratic clustering is skipped and features are dealt
// round-robin into groups.
constexpr size_t kMaxClusteredFeatures = 512;
// Example: of 1000 rows, a feature with 51 in bin 0 (rate 0.051) joins the missing token; one with
// 50 (0.05) does not.
constexpr double kMissingTokenRate = 0.05;  // strictly above this joins the missing token
constexpr uint64_t kPlanSeedSalt = 43;
// Masks are 32-bit; validation keeps num_tokens in 1..16 anyway.
constexpr int32_t kMaxPlanTokens = 32;

// Rows per Gram chunk. A fixed trip count lets the dot product vectorise
// without a remainder loop; 1024 * 255 * 255 fits an int32 sum. Bins are
// widened to int16 so that the products map onto 16-bit multiply-adds.
constexpr size_t kGramChunkRows = 1024;

// Always reads exactly kGramChunkRows values through each pointer, so callers must pad a short
// chunk with zeros.
int32_t ChunkDot(const int16_t* a, const int16_t* b) {
  int32_t sum = 0;
  for (size_t r = 0; r < kGramChunkRows; ++r) sum += int32_t{a[r]} * int32_t{b[r]};
  return sum;
}

// The clone resolver runs before ThreadSanitizer starts and would crash in
// its build, so that build keeps the plain version.
#if defined(__SANITIZE_THREAD__)
#define QUORVEL_GRAM_CLONES
#else
#define QUORVEL_GRAM_CLONES __attribute__((target_clones("avx2", "default")))
#endif

// Adds one chunk's column sums and the upper triangle of its Gram matrix.
// Cloned for AVX2, picked at load time where the processor has it.
QUORVEL_GRAM_CLONES void AccumulateGram(
    const int16_t* chunk, size_t num_columns, uint64_t* gram, uint64_t* sums) {
  // Only entries with j >= i are filled; CorrelationDistances reads nothing else.
  for (size_t i = 0; i < num_columns; ++i) {
    const int16_t* col_i = chunk + i * kGramChunkRows;
    int32_t sum = 0;
    for (size_t r = 0; r < kGramChunkRows; ++r) sum += col_i[r];
    // A chunk's sum is at most 1024 * 255 and never negative, so widening it to uint64 loses
    // nothing.
    sums[i] += static_cast<uint64_t>(sum);
    for (size_t j = i; j < num_columns; ++j) {
      gram[i * num_columns + j] +=
          static_cast<uint64_t>(ChunkDot(col_i, chunk + j * kGramChunkRows));
    }
  }
}

// Both lists must be ascending, as token features are; a merge-style walk, e.g. {1, 4, 7} and {2,
// 4} meet at 4.
bool SharesFeature(const std::vector<int32_t>& a, const std::vector<int32_t>& b) {
  size_t i = 0;
  size_t j = 0;
  while (i < a.size() && j < b.size()) {
    if (a[i] == b[j]) return true;
    if (a[i] < b[j]) {
      ++i;
    } else {
      ++j;
    }
  }
  return false;
}

// k distinct features out of [0, num_features), ascending: the first k of a
// partial Fisher-Yates shuffle driven by `rng`.
std::vector<int32_t> RandomFiller(int32_t num_features, int32_t k, Xorshift128Plus* rng) {
  // Needs 1 <= k <= num_features; Build passes filler_size, which lies in that range.
  std::vector<int32_t> order(static_cast<size_t>(num_features));
  std::iota(order.begin(), order.end(), 0);
  // The whole order is shuffled, so each call takes num_features - 1 draws from rng whatever k is.
  for (int32_t i = num_features; i >= 2; --i) {
    const uint64_t j = rng->Next() % static_cast<uint64_t>(i);
    std::swap(order[static_cast<size_t>(i - 1)], order[j]);
  }
  order.resize(static_cast<size_t>(k));
  // Sorted so the token's features are ascending, as SharesFeature needs.
  std::sort(order.begin(), order.end());
  return order;
}

void FillMasks(const Config& config, int32_t missing_token, TokenPlan* plan) {
  const int32_t num_tokens = plan->num_tokens;
  // For 3 tokens full is 0b111; the 32 case avoids an undefined full-width shift.
  const uint32_t full = num_tokens >= 32 ? ~uint32_t{0} : (uint32_t{1} << num_tokens) - 1;
  plan->attn_masks.assign(static_cast<size_t>(num_tokens), full);
  // With kFull or tier <= 1 every token attends to every token.
  if (config.Mask() == AttnMask::kFull || config.tier <= 1) return;
  for (int32_t j = 0; j < num_tokens; ++j) {
    uint32_t mask = uint32_t{1} << j;
    // Every token may attend to itself and to the missing token.
    if (missing_token >= 0) mask |= uint32_t{1} << missing_token;
    for (int32_t k = 0; k < num_tokens; ++k) {
      if (k != j && SharesFeature(plan->token_features[static_cast<size_t>(j)],
                                  plan->token_features[static_cast<size_t>(k)])) {
        mask |= uint32_t{1} << k;
      }
    }
    plan->attn_masks[static_cast<size_t>(j)] = mask;
  }
  // The missing token attends to all tokens.
  if (missing_token >= 0) plan->attn_masks[static_cast<size_t>(missing_token)] = full;
}

}  // namespace

std::vector<double> TokenPlanner::CorrelationDistances(const std::vector<const uint8_t*>& columns,
                                                       int32_t num_rows) {
  const size_t n = columns.size();
  // Off-diagonal 1.0 is the distance of uncorrelated columns, and is what is returned for one row
  // or none.
  std::vector<double> distances(n * n, 1.0);
  for (size_t i = 0; i < n; ++i) distances[i * n + i] = 0.0;
  if (num_rows <= 1) return distances;

  // Bins are small integers, so these sums are exact in any order: the upper
  // triangle of the Gram matrix B^T B and the column sums, chunk by chunk.
  // Being exact, they may be split by worker and added up in any order.
  struct Partial {
    std::vector<uint64_t> gram, sums;
    std::vector<int16_t> chunk;
  };
  // One Partial per worker, allocated on its first chunk; a worker that got no chunk stays empty
  // and is skipped in the merge.
  std::vector<Partial> partials(CurrentNumThreads());
  const size_t rows = static_cast<size_t>(num_rows);
  const auto num_chunks = static_cast<int64_t>((rows + kGramChunkRows - 1) / kGramChunkRows);
  ParallelFor(num_chunks, [&](int64_t c, int32_t worker) {
    Partial& part = partials[worker];
    if (part.chunk.empty()) {
      part.gram.assign(n * n, 0);
      part.sums.assign(n, 0);
      part.chunk.resize(n * kGramChunkRows);
    }
    const size_t start = static_cast<size_t>(c) * kGramChunkRows;
    // Only the last chunk can be short: 2500 rows make 3 chunks, the last holding 452 rows and 572
    // zero-padded ones.
    const size_t len = std::min(kGramChunkRows, rows - start);
    for (size_t i = 0; i < n; ++i) {
      int16_t* dst = part.chunk.data() + i * kGramChunkRows;
      std::copy(columns[i] + start, columns[i] + start + len, dst);
      std::fill(dst + len, dst + kGramChunkRows, int16_t{0});  // zero rows add nothing
    }
    AccumulateGram(part.chunk.data(), n, part.gram.data(), part.sums.data());
  });
  std::vector<uint64_t> gram(n * n, 0);
  std::vector<uint64_t> sums(n, 0);
  for (const Partial& part : partials) {
    if (part.chunk.empty()) continue;
    for (size_t e = 0; e < gram.size(); ++e) gram[e] += part.gram[e];
    for (size_t i = 0; i < n; ++i) sums[i] += part.sums[i];
  }

  const double r_count = static_cast<double>(num_rows);
  for (size_t i = 0; i < n; ++i) {
    const double sx = static_cast<double>(sums[i]);
    // num_rows times the variance: sum of squares minus the squared sum over the count, in double
    // from exact integers.
    const double var_x = static_cast<double>(gram[i * n + i]) - sx * sx / r_count;
    for (size_t j = i + 1; j < n; ++j) {
      const double sy = static_cast<double>(sums[j]);
      const double var_y = static_cast<double>(gram[j * n + j]) - sy * sy / r_count;
      double r = 0.0;
      // A near-constant column gets r = 0, so its distance to every other column is 1.
      if (!(var_x < 1e-12 || var_y < 1e-12)) {
        const double cov = static_cast<double>(gram[i * n + j]) - sx * sy / r_count;
        // The clamp holds r inside [-1, 1] against rounding.
        r = std::clamp(cov / std::sqrt(var_x * var_y), -1.0, 1.0);
      }
      // Negative and positive correlation count as equally close.
      distances[i * n + j] = distances[j * n + i] = 1.0 - std::fabs(r);
    }
  }
  return distances;
}

std::vector<int32_t> TokenPlanner::ClusterByCorrelation(const std::vector<const uint8_t*>& columns,
                                                        int32_t num_data, int32_t num_groups) {
  const size_t n = columns.size();
  // Only the first kClusterRows rows are read, however many rows there are.
  std::vector<double> dist = CorrelationDistances(columns, std::min(num_data, kClusterRows));
  std::vector<int32_t> size(n, 1);
  std::vector<char> active(n, 1);
  std::vector<size_t> cluster_of(n);
  std::iota(cluster_of.begin(), cluster_of.end(), size_t{0});

  size_t num_active = n;
  // A num_groups below 1 is treated as 1, so the result always has at least one group.
  const size_t target = static_cast<size_t>(std::max(num_groups, 1));
  while (num_active > target) {
    // Closest active pair; the first in (l, q) scan order wins ties.
    size_t best_l = 0;
    size_t best_q = 0;
    double best = 0.0;
    bool found = false;
    for (size_t l = 0; l < n; ++l) {
      if (!active[l]) continue;
      for (size_t q = l + 1; q < n; ++q) {
        if (!active[q]) continue;
        if (!found || dist[l * n + q] < best) {
          best = dist[l * n + q];
          best_l = l;
          best_q = q;
          found = true;
        }
      }
    }
    // Average linkage: size-weighted mean of the two clusters' distances.
    const double size_l = size[best_l];
    const double size_q = size[best_q];
    for (size_t c = 0; c < n; ++c) {
      if (!active[c] || c == best_l || c == best_q) continue;
      // Example: a cluster of size 2 at distance 0.3 and one of size 1 at 0.6 merge to (2 * 0.3 +
      // 1 * 0.6) / 3 = 0.4.
      const double merged =
          (size_l * dist[best_l * n + c] + size_q * dist[best_q * n + c]) / (size_l + size_q);
      dist[best_l * n + c] = dist[c * n + best_l] = merged;
    }
    for (size_t p = 0; p < n; ++p) {
      // Each column points at its cluster's representative index; the absorbed cluster's columns
      // move to best_l.
      if (cluster_of[p] == best_q) cluster_of[p] = best_l;
    }
    size[best_l] += size[best_q];
    active[best_q] = 0;
    --num_active;
  }

  // Surviving representatives are numbered 0, 1, ... in index order, so group ids are dense.
  std::vector<int32_t> number(n, -1);
  int32_t next = 0;
  for (size_t c = 0; c < n; ++c) {
    if (active[c]) number[c] = next++;
  }
  std::vector<int32_t> group_ids(n);
  for (size_t p = 0; p < n; ++p) group_ids[p] = number[cluster_of[p]];
  return group_ids;
}

TokenPlan TokenPlanner::Build(const std::vector<std::vector<uint8_t>>& bins, int32_t num_data,
                              int32_t num_features, const Config& config,
                              const std::vector<bool>& is_categorical,
                              const std::vector<double>& missing_rates) {
  TokenPlan plan;
  const int32_t num_all = std::max(num_features, 0);
  std::vector<int32_t> all_features(static_cast<size_t>(num_all));
  std::iota(all_features.begin(), all_features.end(), 0);

  // One token over all features (none when num_features <= 0), whose mask lets it attend only to
  // itself.
  if (num_features <= 0 || config.tier == 0) {
    plan.num_tokens = 1;
    plan.token_features.push_back(all_features);
    plan.attn_masks.push_back(1u);
    return plan;
  }

  const std::vector<std::vector<int32_t>> user_groups = ParseFeatureGroups(config.token_plan);
  if (!user_groups.empty()) {
    // The user's groups are the tokens, and no token holds more.
    plan.token_features = ResolveFeatureGroups(user_groups, num_features, kMaxTokens);
    plan.num_tokens = static_cast<int32_t>(plan.token_features.size());
    // No missing token here, so any restriction comes from shared features only.
    FillMasks(config, -1, &plan);
    return plan;
  }

  // At most 32 tokens, the width of a mask.
  const int32_t max_tokens = std::clamp(config.num_tokens, 1, kMaxPlanTokens);
  auto& tokens = plan.token_features;

  std::vector<int32_t> categorical;
  std::vector<int32_t> numerical;
  for (int32_t f = 0; f < num_features; ++f) {
    (is_categorical[static_cast<size_t>(f)] ? categorical : numerical).push_back(f);
  }

  // Numerical groups: correlated features share a token.
  const int32_t num_numerical = static_cast<int32_t>(numerical.size());
  // Half the token budget rounded up: 8 tokens give 4 groups, 5 give 3.
  const int32_t num_groups = (max_tokens + 1) / 2;
  const int32_t m = std::min(num_groups, num_numerical);
  std::vector<int32_t> group_ids(numerical.size(), 0);
  // Clustering needs at least two groups and at most kMaxClusteredFeatures columns.
  if (m > 1 && num_numerical > 1 && numerical.size() <= kMaxClusteredFeatures) {
    std::vector<const uint8_t*> columns;
    columns.reserve(numerical.size());
    for (int32_t f : numerical) columns.push_back(bins[static_cast<size_t>(f)].data());
    group_ids = ClusterByCorrelation(columns, num_data, m);
  } else if (m > 1) {
    // Without clustering, feature i goes to group i % m.
    for (int32_t i = 0; i < num_numerical; ++i) group_ids[static_cast<size_t>(i)] = i % m;
  }
  std::vector<std::vector<int32_t>> groups(static_cast<size_t>(num_groups));
  for (size_t i = 0; i < numerical.size(); ++i) {
    // Group ids are already below m <= num_groups; the modulo only keeps the index in range.
    groups[static_cast<size_t>(group_ids[i] % num_groups)].push_back(numerical[i]);
  }
  for (auto& group : groups) {
    // Empty groups are dropped: 2 numerical features with 4 groups make 2 tokens, leaving room for
    // fillers.
    if (!group.empty()) tokens.push_back(std::move(group));
  }

  const auto count = [&tokens] { return static_cast<int32_t>(tokens.size()); };
  // Numerical tokens are at most num_groups <= max_tokens, so this check can only skip the
  // categorical token.
  if (!categorical.empty() && count() < max_tokens) tokens.push_back(categorical);

  std::vector<int32_t> often_missing;
  for (int32_t f = 0; f < num_features; ++f) {
    if (missing_rates[static_cast<size_t>(f)] > kMissingTokenRate) often_missing.push_back(f);
  }
  int32_t missing_token = -1;
  if (!often_missing.empty() && config.missing_token != "off" && count() < max_tokens) {
    // The missing token's index, which FillMasks gives a full mask and every token may attend to.
    missing_token = count();
    tokens.push_back(often_missing);
  }

  // Seeded only from config.seed, so the same seed and data give the same random fillers.
  const uint64_t s0 = SplitMix64(config.seed * kGolden64 + kGolden64 + kPlanSeedSalt);
  const uint64_t s1 = SplitMix64(s0 + kGolden64 + 1);
  Xorshift128Plus rng(s0, s1);
  // max(1, trunc(fraction * F)); the upper clamp only guards unvalidated fractions.
  const double wanted = std::trunc(config.token_feature_fraction * num_features);
  // Examples with F = 10: fraction 0.3 gives 3, 0.05 truncates to 0 and gives 1, 1.5 gives 10.
  const int32_t filler_size =
      wanted >= num_features ? num_features : (wanted >= 1.0 ? static_cast<int32_t>(wanted) : 1);
  bool first_filler = true;
  while (count() < max_tokens) {
    if (first_filler) {
      // The first filler holds every feature; later ones are random subsets of filler_size
      // features.
      tokens.push_back(all_features);
      first_filler = false;
    } else {
      tokens.push_back(RandomFiller(num_features, filler_size, &rng));
    }
  }

  plan.num_tokens = count();
  FillMasks(config, missing_token, &plan);
  return plan;
}

}  // namespace quorvel
