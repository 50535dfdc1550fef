#pragma once

#include <algorithm>
#include <cstdint>
#include <type_traits>

namespace quorvel {

// Parallel loops of the library.
//
// DETERMINISM RULE, for every loop run through ParallelFor: results never
// depend on the thread count or on scheduling. A task writes only its own
// outputs (its rows, its features, its chunk's partial sums, its worker's
// scratch); every reduction keeps the order it has on one thread, so sums
// are combined after the loop in task order (for instance ChunkedSum's 64
// chunks), never per thread and never with atomics. Split a loop only where
// the one-thread order allows it.
//
// The thread count is set per calling thread by an entry point (training,
// prediction, dataset building) with ScopedNumThreads; code below it just
// calls ParallelFor. A loop inside a task, and a loop started while another
// caller's loop occupies the pool, runs on its own thread: the same result.

// Rows per range below which a row loop is not worth splitting.
constexpr int64_t kRowGrain = 2048;

// Cores this process may run on (its CPU affinity), at least 1.
int32_t AvailableCores();

// Requests above this many threads are cut to it: more threads than cores
// only take turns, and the pool keeps every thread it starts for the life
// of the process. The floor keeps a few threads apart on small machines,
// where tests compare thread counts bit for bit.
constexpr int32_t kMinThreadCap = 8;

// Most threads a loop is given: max(AvailableCores(), kMinThreadCap).
int32_t MaxUsefulThreads();

// The thread count `num_threads` stands for: 0 = AvailableCores(), else
// itself, at least 1 and at most MaxUsefulThreads().
int32_t ResolveNumThreads(int32_t num_threads);

// Threads the parallel loops of this thread may use; 1 unless set.
int32_t CurrentNumThreads();

// Sets this thread's count (num_threads as configured, 0 = all cores) for
// the guard's lifetime.
class ScopedNumThreads {
 public:
  explicit ScopedNumThreads(int32_t num_threads);
  ~ScopedNumThreads();
  ScopedNumThreads(const ScopedNumThreads&) = delete;
  ScopedNumThreads& operator=(const ScopedNumThreads&) = delete;

 private:
  int32_t previous_;
};

namespace detail {
using TaskFn = void (*)(void* context, int64_t task, int32_t worker);
void RunParallel(int64_t num_tasks, TaskFn fn, void* context);
}  // namespace detail

// Runs body(task, worker) once for every task in [0, num_tasks), on up to
// CurrentNumThreads() threads; worker is in [0, CurrentNumThreads()) and no
// two tasks run at once with the same worker, so it may index per-worker
// scratch. Tasks are handed out in increasing order. If tasks throw, the
// exception of the lowest such task is rethrown once all have stopped (the
// one a serial run would throw); later tasks may be skipped.
template <class Body>
void ParallelFor(int64_t num_tasks, Body&& body) {
  using Callable = std::remove_reference_t<Body>;
  detail::RunParallel(
      num_tasks,
      [](void* context, int64_t task, int32_t worker) { (*static_cast<Callable*>(context))(task, worker); },
      const_cast<void*>(static_cast<const void*>(&body)));
}

// Splits [0, n) into ranges of at least `grain` items, a few per thread,
// and runs body(begin, end, worker) on each.
template <class Body>
void ParallelForRange(int64_t n, int64_t grain, Body&& body) {
  if (n <= 0) return;
  const int64_t threads = CurrentNumThreads();
  const int64_t most = std::max<int64_t>(1, n / std::max<int64_t>(1, grain));
  const int64_t num_ranges = std::min<int64_t>(most, threads > 1 ? threads * 4 : 1);
  ParallelFor(num_ranges, [&](int64_t r, int32_t worker) {
    body(r * n / num_ranges, (r + 1) * n / num_ranges, worker);
  });
}

}  // namespace quorvel
