// Times GetGradients and EvalMetric of every objective on random scores and
// prints milliseconds per call (best of the repeats, thread CPU time).
//   bench_objective [num_rows=1000000] [repeats=3]

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "quorvel/config/config.h"
#include "quorvel/common/random.h"
#include "quorvel/objective/lambdarank.h"
#include "quorvel/objective/objective.h"

namespace {

using quorvel::Config;
using quorvel::LambdaRankObjective;
using quorvel::Objective;
using quorvel::Xorshift128Plus;

// CPU time of this thread: the machine is shared, so wall time overstates.
double ThreadCpuMs() {
  // This thread's CPU time in milliseconds, from whole seconds plus nanoseconds.
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return ts.tv_sec * 1e3 + ts.tv_nsec * 1e-6;
}

template <typename Fn>
double BestMs(int repeats, const Fn& fn) {
  // The loop keeps the smallest time. If repeats is 0 or less, the result stays infinity.
  double best = std::numeric_limits<double>::infinity();
  for (int rep = 0; rep < repeats; ++rep) {
    const double start = ThreadCpuMs();
    fn();
    best = std::min(best, ThreadCpuMs() - start);
  }
  return best;
}

struct Case {
  std::string objective;
  int num_class;
  // The value becomes config.max_pairs_per_group. The two lambdarank cases differ only in this
  // field, 0 or 16.
  int max_pairs;  // ranking only
};

}  // namespace

int main(int argc, char** argv) {
  const int32_t num_rows = argc > 1 ? std::atoi(argv[1]) : 1000000;
  const int repeats = argc > 2 ? std::atoi(argv[2]) : 3;
  // Ranking rows are split into consecutive queries of 20 rows.
  constexpr int32_t kQuerySize = 20;

  const Case cases[] = {{"regression", 1, 0}, {"huber", 1, 0},    {"quantile", 1, 0},
                        {"binary", 1, 0},     {"multiclass", 5, 0}, {"lambdarank", 1, 0},
                        {"lambdarank", 1, 16}};
  std::printf("%-12s %3s %5s %10s %14s %12s\n", "objective", "K", "pairs", "rows",
              "gradients_ms", "metric_ms");
  for (const Case& c : cases) {
    Config config;
    config.objective = c.objective;
    config.num_class = c.num_class;
    config.max_pairs_per_group = c.max_pairs;
    const std::unique_ptr<Objective> obj = Objective::Create(config);
    // There is one score per row and output. With the default 1,000,000 rows, multiclass (5
    // outputs) gets 5,000,000 scores.
    const size_t num_scores = static_cast<size_t>(num_rows) * obj->NumOutputs();

    // Each case reseeds with the same values, so every objective sees the same stream of draws.
    Xorshift128Plus rng(42, 7);
    std::vector<double> scores(num_scores);
    for (auto& s : scores) s = 4.0 * rng.NextDouble() - 2.0;
    std::vector<float> labels(num_rows);
    // Labels are whole numbers below label_range: 2 for binary, num_class for multiclass, and 4
    // for the others. The int cast truncates the draw.
    const int label_range = c.objective == "binary" ? 2 : (c.num_class > 1 ? c.num_class : 4);
    for (auto& y : labels) y = static_cast<float>(static_cast<int>(rng.NextDouble() * label_range));

    std::vector<int32_t> boundaries;
    if (obj->IsRanking()) {
      // The boundaries are query starts at every 20th row, plus a final num_rows. For 1,000,000
      // rows that makes 50,001 entries, and a last query shorter than 20 when the count does not
      // divide evenly.
      for (int32_t b = 0; b < num_rows; b += kQuerySize) boundaries.push_back(b);
      boundaries.push_back(num_rows);
      // The cast takes it that any objective reporting IsRanking is a LambdaRankObjective.
      static_cast<LambdaRankObjective*>(obj.get())->Bind(boundaries, num_rows);
    }

    std::vector<double> grad(num_scores), hess(num_scores);
    const double grad_ms = BestMs(repeats, [&] {
      obj->GetGradients(scores.data(), num_rows, labels.data(), nullptr, grad.data(), hess.data());
    });
    // The metric from the last repeat is printed beside the timings.
    double metric = 0.0;
    const double metric_ms = BestMs(repeats, [&] {
      // The boundaries go to every objective. They are empty unless the objective is ranking.
      metric = obj->EvalMetric(scores.data(), num_rows, labels.data(), &boundaries);
    });
    std::printf("%-12s %3d %5d %10d %14.2f %12.2f   (%s %.6f)\n", c.objective.c_str(),
                obj->NumOutputs(), c.max_pairs, num_rows, grad_ms, metric_ms,
                obj->MetricName().c_str(), metric);
  }
  return 0;
}
