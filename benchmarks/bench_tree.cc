// Grows 31-leaf trees on random bins and prints milliseconds per tree.
//   bench_tree [num_rows=1000000] [num_features=50] [repeats=3] [case filter]
// A filter runs only the cases whose name contains it ("no bag", "3 outputs").

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

#include "quorvel/config/config.h"
#include "quorvel/common/random.h"
#include "quorvel/tree/tree_learner.h"

namespace {

using quorvel::Config;
using quorvel::Tree;
using quorvel::TreeLearner;
using quorvel::Xorshift128Plus;

struct Inputs {
  // Gradients are centred on zero and hessians are at least 0.1.
  std::vector<double> grad;
  std::vector<double> hess;
};

Inputs RandomGradients(Xorshift128Plus* rng, size_t count) {
  Inputs in;
  in.grad.resize(count);
  in.hess.resize(count);
  for (size_t i = 0; i < count; ++i) {
    in.grad[i] = 2.0 * rng->NextDouble() - 1.0;
    // The 0.1 offset keeps each hessian away from zero.
    in.hess[i] = 0.1 + rng->NextDouble();
  }
  return in;
}

// CPU time of this thread: the machine is shared, so wall time overstates.
double ThreadCpuMs() {
  // Same thread-CPU clock as the other benchmarks, in milliseconds.
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return ts.tv_sec * 1e3 + ts.tv_nsec * 1e-6;
}

// With a null filter, every case runs.
const char* g_filter = nullptr;

template <typename GrowFn>
void Report(const char* what, int repeats, const GrowFn& grow) {
  // strstr does a plain substring match, so "bag" picks all four cases.
  if (g_filter != nullptr && std::strstr(what, g_filter) == nullptr) return;
  std::vector<double> wall_ms;
  std::vector<double> cpu_ms;
  int leaves = 0;
  for (int rep = 0; rep < repeats; ++rep) {
    const double cpu_start = ThreadCpuMs();
    const auto start = std::chrono::steady_clock::now();
    const Tree tree = grow();
    const auto stop = std::chrono::steady_clock::now();
    cpu_ms.push_back(ThreadCpuMs() - cpu_start);
    wall_ms.push_back(std::chrono::duration<double, std::milli>(stop - start).count());
    // The leaf count comes from the last repeat's tree.
    leaves = tree.num_leaves;
  }
  std::sort(wall_ms.begin(), wall_ms.end());
  std::sort(cpu_ms.begin(), cpu_ms.end());
  // After sorting, the median is the middle element, the upper middle for an even count, and
  // front() is the minimum.
  std::printf("%-24s %3d leaves  cpu median %7.1f ms (min %7.1f)  wall median %7.1f ms\n", what,
              leaves, cpu_ms[cpu_ms.size() / 2], cpu_ms.front(), wall_ms[wall_ms.size() / 2]);
}

}  // namespace

int main(int argc, char** argv) {
  const int32_t num_rows = argc > 1 ? std::atoi(argv[1]) : 1000000;
  const int32_t num_features = argc > 2 ? std::atoi(argv[2]) : 50;
  const int repeats = argc > 3 ? std::atoi(argv[3]) : 3;
  if (argc > 4) g_filter = argv[4];

  Xorshift128Plus rng(quorvel::SplitMix64(1 + quorvel::kGolden64),
                      quorvel::SplitMix64(2 + quorvel::kGolden64));
  // Bins are stored column by column: one vector of num_rows bytes per feature.
  std::vector<std::vector<uint8_t>> bins(num_features, std::vector<uint8_t>(num_rows));
  for (auto& column : bins) {
    // Shifting right by 56 keeps the top 8 bits of the 64-bit draw, a bin in 0..255.
    for (uint8_t& bin : column) bin = static_cast<uint8_t>(rng.Next() >> 56);
  }
  const Inputs one = RandomGradients(&rng, num_rows);
  // The three-output case gets num_rows × 3 gradient and hessian values.
  const Inputs three = RandomGradients(&rng, static_cast<size_t>(num_rows) * 3);
  std::vector<bool> half_bag(num_rows);
  // Each row falls in the bag with probability 0.5.
  for (int32_t r = 0; r < num_rows; ++r) half_bag[r] = rng.NextDouble() < 0.5;
  std::vector<int32_t> features(num_features);
  for (int32_t f = 0; f < num_features; ++f) features[f] = f;

  Config config;
  // One learner over the same bins serves all four cases, so only outputs and bagging change
  // between them.
  const TreeLearner learner(config, bins, num_rows, num_features);
  // The empty vector is what the no-bag cases pass for bagging.
  const std::vector<bool> no_bag;
  std::printf("%d rows x %d features, %d repeats\n", num_rows, num_features, repeats);
  Report("single output, no bag", repeats,
         [&] { return learner.Grow(one.grad, one.hess, features, 31, no_bag); });
  Report("single output, 50% bag", repeats,
         [&] { return learner.Grow(one.grad, one.hess, features, 31, half_bag); });
  Report("3 outputs, no bag", repeats, [&] {
    return learner.GrowMultiOutput(three.grad, three.hess, 3, features, 31, no_bag);
  });
  Report("3 outputs, 50% bag", repeats, [&] {
    return learner.GrowMultiOutput(three.grad, three.hess, 3, features, 31, half_bag);
  });
  return 0;
}
