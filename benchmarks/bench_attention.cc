// One full attention fit of a block (InitParams, tables, the first Forward,
// two refit steps each ending in the line search) on random leaves, and the
// time of each phase.
//   bench_attention [num_rows=200000] [repeats=3] [attn_cache_mb=256]
// QUORVEL_BENCH_DEBUG=1 also prints the line-search debug lines.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <vector>

#include "quorvel/attention/attention_engine.h"
#include "quorvel/attention/block_params.h"
#include "quorvel/attention/block_work.h"
#include "quorvel/attention/leaf_csr.h"
#include "quorvel/attention/line_search.h"
#include "quorvel/attention/readout_lut.h"
#include "quorvel/attention/refitter.h"
#include "quorvel/attention/self_attn_lut.h"
#include "quorvel/config/config.h"
#include "quorvel/common/log.h"
#include "quorvel/common/random.h"
#include "quorvel/data/token_plan.h"

namespace {

using namespace quorvel;

// CPU time of this thread: the machine is shared, so wall time overstates.
double ThreadCpuMs() {
  // Seconds and nanoseconds are folded into one millisecond value. The difference of two readings
  // is the CPU time this thread spent between them, so work on other threads is not counted.
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return ts.tv_sec * 1e3 + ts.tv_nsec * 1e-6;
}

// Per-phase CPU milliseconds of one repeat. The refit fields add up both steps, and search_ms also
// takes in each step's EvaluateQ. Total sums all seven, which is the figure repeats are ranked by.
struct Phases {
  double init_ms = 0;     // InitParams + tables
  double forward_ms = 0;  // the iteration's first Forward
  double values_ms = 0;   // RefitValues (x2)
  double readout_ms = 0;  // RefitReadout (x2)
  // The RefitSelfAttn and RefitHeads times, each summed over both steps.
  double self_attn_ms = 0;
  double heads_ms = 0;
  double search_ms = 0;   // EvaluateQ + Check (x2)
  double Total() const { return init_ms + forward_ms + values_ms + readout_ms + self_attn_ms + heads_ms + search_ms; }
};

}  // namespace

int main(int argc, char** argv) {
  const int32_t N = argc > 1 ? std::atoi(argv[1]) : 200000;
  const int repeats = argc > 2 ? std::atoi(argv[2]) : 3;
  const int32_t cache_mb = argc > 3 ? std::atoi(argv[3]) : 256;
  // The block shape is fixed: 8 tokens, 2 heads, 1 output, d 4, 31 leaves per token tree, tier 2.
  // Only the row count, repeats and cache size come from the command line.
  const int32_t P = 8, H = 2, V = 1, d = 4, leaves = 31, tier = 2;

  Config config;
  // getenv only tests whether the variable exists, so any value, even "0", turns on the debug
  // lines.
  if (std::getenv("QUORVEL_BENCH_DEBUG")) GlobalLogLevel() = 0;
  config.objective = "regression";
  config.tier = tier;
  config.num_heads = H;
  config.d_attn = d;
  config.attn_cache_mb = cache_mb;
  TokenPlan plan;
  plan.num_tokens = P;
  // Each of the P tokens gets an empty feature list.
  plan.token_features.assign(P, {});
  // With P = 8, (1u << 8) - 1 = 255. Every token's mask therefore has one bit set for each of the
  // 8 tokens.
  plan.attn_masks.assign(P, (1u << P) - 1u);

  // Fixed seeds give every run the same gradients, hessians and leaf assignment. Timings of
  // different runs are then comparable.
  Xorshift128Plus rng(SplitMix64(1 + kGolden64), SplitMix64(2 + kGolden64));
  // The cast to size_t comes before the multiply, so N * V is not computed in int32.
  std::vector<double> grad(static_cast<size_t>(N) * V), hess(static_cast<size_t>(N) * V);
  for (double& g : grad) g = 2.0 * rng.NextDouble() - 1.0;
  // Gradients are centred on zero by 2u - 1, and hessians are shifted up by 0.1.
  for (double& h : hess) h = 0.1 + rng.NextDouble();
  BlockWork work;
  // The MiB budget becomes bytes through a shift by 20 done in int64. 256 gives 268435456, and a
  // budget of 4096 MiB (2^32 bytes) would not fit in int32.
  work.Allocate(N, P, H, V, tier, int64_t{config.attn_cache_mb} << 20);
  // The modulo keeps each row's leaf index within 0..30 of the 31 leaves.
  for (int16_t& leaf : work.leaf_index) leaf = static_cast<int16_t>(rng.Next() % leaves);
  const std::vector<int32_t> token_leaves(P, leaves);

  std::printf("%d rows, P=%d H=%d d=%d, %d leaves, tier %d, cache %d MiB, %d repeats\n", N, P, H, d, leaves, tier,
              cache_mb, repeats);
  // Each repeat's total CPU time is kept so the median and minimum can be taken after the loop.
  std::vector<double> totals;
  Phases best;
  for (int rep = 0; rep < repeats; ++rep) {
    Phases t;
    // Wall time covers the whole repeat, including the untimed setup between phases, so it can
    // exceed the CPU total.
    const auto wall_start = std::chrono::steady_clock::now();
    // These objects are declared inside the loop, so each repeat fits a fresh block instead of
    // continuing the previous fit.
    BlockParams params;
    ReadoutLUT readout_lut;
    SelfAttnLUT self_attn_lut;
    double start = ThreadCpuMs();
    params.Init(P, H, V, d, config.Mode(), leaves, token_leaves, tier);
    // The engine is built inside the init window, so its construction counts toward init_ms.
    const AttentionEngine engine(config, N, plan);
    engine.InitParams(params, grad, hess, work);
    // Both tables are built from params, so they come after InitParams.
    engine.BuildReadoutLUT(params, readout_lut);
    engine.BuildSelfAttnLUT(params, self_attn_lut);
    t.init_ms = ThreadCpuMs() - start;
    start = ThreadCpuMs();
    // The block trainer's first pass: no head statistics, no self-attention gradients.
    engine.Forward(params, readout_lut, self_attn_lut, grad, hess, work, false, ForwardOpts::Start());
    t.forward_ms = ThreadCpuMs() - start;
    // Building the refitter, BuildCSR and the LineSearch all fall between timed windows, so their
    // cost appears in no phase, only in the wall figure.
    LeafCSR csr;
    Refitter refitter(config, grad, hess, work, params, engine, readout_lut, self_attn_lut, csr);
    refitter.BuildCSR();
    LineSearch search(config, refitter, params, work, engine, readout_lut, self_attn_lut, grad, hess, false);
    for (int step = 0; step < 2; ++step) {
      start = ThreadCpuMs();
      // q0 is taken before any refit of the step and is the value Check receives at the end of it.
      const double q0 = refitter.EvaluateQ();
      t.search_ms += ThreadCpuMs() - start;
      start = ThreadCpuMs();
      refitter.RefitValues();
      t.values_ms += ThreadCpuMs() - start;
      start = ThreadCpuMs();
      // SaveState runs after RefitValues and before RefitReadout, inside the readout window, so
      // its cost lands in readout_ms.
      search.SaveState();
      refitter.RefitReadout();
      t.readout_ms += ThreadCpuMs() - start;
      start = ThreadCpuMs();
      refitter.RefitSelfAttn();
      t.self_attn_ms += ThreadCpuMs() - start;
      start = ThreadCpuMs();
      refitter.RefitHeads();
      t.heads_ms += ThreadCpuMs() - start;
      start = ThreadCpuMs();
      search.Check(q0);
      t.search_ms += ThreadCpuMs() - start;
    }
    const double wall = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - wall_start).count();
    // The first repeat is always taken, because totals is still empty. After that, a repeat
    // replaces best only when its total is strictly lower.
    if (totals.empty() || t.Total() < best.Total()) best = t;
    totals.push_back(t.Total());
    std::printf("  repeat %d: cpu %.1f ms, wall %.1f ms\n", rep, t.Total(), wall);
  }
  // After sorting, front() is the minimum and totals[size / 2] is the median. For an even count
  // this is the upper middle, for example index 2 of 4.
  std::sort(totals.begin(), totals.end());
  std::printf("attention fit: cpu median %.1f ms (min %.1f)\n", totals[totals.size() / 2], totals.front());
  // These are the phases of the single fastest repeat, not per-phase medians, so they sum to the
  // printed minimum.
  std::printf("fastest repeat by phase (ms): init %.1f, forward %.1f, values %.1f, readout %.1f, self-attention %.1f, "
              "heads %.1f, line search %.1f\n",
              best.init_ms, best.forward_ms, best.values_ms, best.readout_ms, best.self_attn_ms, best.heads_ms,
              best.search_ms);
  return 0;
}
