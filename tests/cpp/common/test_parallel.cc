#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "quorvel/common/parallel.h"

namespace quorvel {
namespace {

TEST(ParallelTest, ThreadCountMeaning) {
  EXPECT_GE(AvailableCores(), 1);
  EXPECT_EQ(ResolveNumThreads(0), AvailableCores());
  EXPECT_EQ(ResolveNumThreads(1), 1);
  EXPECT_EQ(ResolveNumThreads(5), 5);
  // A request past the cores is cut, not honoured with idle threads.
  EXPECT_EQ(MaxUsefulThreads(), std::max(AvailableCores(), kMinThreadCap));
  EXPECT_EQ(ResolveNumThreads(kMinThreadCap), kMinThreadCap);
  EXPECT_EQ(ResolveNumThreads(1000000), MaxUsefulThreads());
  EXPECT_EQ(CurrentNumThreads(), 1);
  {
    ScopedNumThreads outer(3);
    EXPECT_EQ(CurrentNumThreads(), 3);
    {
      ScopedNumThreads inner(0);
      EXPECT_EQ(CurrentNumThreads(), AvailableCores());
    }
    EXPECT_EQ(CurrentNumThreads(), 3);
  }
  EXPECT_EQ(CurrentNumThreads(), 1);
}

// Every task runs exactly once, with a worker index below the thread count
// that no two tasks hold at the same time; a loop inside a task completes.
TEST(ParallelTest, EveryTaskOnceWithItsOwnWorker) {
  for (int32_t threads : {1, 2, 3, 8}) {
    ScopedNumThreads scope(threads);
    for (int64_t num_tasks : {0, 1, 7, 1000}) {
      std::vector<std::atomic<int>> runs(num_tasks);
      std::vector<std::atomic<int>> busy(threads);
      std::atomic<bool> clash{false};
      std::atomic<int64_t> inner_total{0};
      ParallelFor(num_tasks, [&](int64_t task, int32_t worker) {
        ASSERT_GE(worker, 0);
        ASSERT_LT(worker, threads);
        if (busy[worker].fetch_add(1) != 0) clash = true;
        runs[task].fetch_add(1);
        ParallelFor(3, [&](int64_t inner, int32_t) { inner_total += inner; });
        busy[worker].fetch_sub(1);
      });
      EXPECT_FALSE(clash);
      for (int64_t t = 0; t < num_tasks; ++t) ASSERT_EQ(runs[t].load(), 1) << "task " << t;
      EXPECT_EQ(inner_total.load(), 3 * num_tasks);
    }
  }
}

TEST(ParallelTest, RangesCoverEveryItemOnce) {
  ScopedNumThreads scope(3);
  for (int64_t n : {1, 10, 4095, 100000}) {
    std::vector<int> hits(n, 0);
    ParallelForRange(n, 1000, [&](int64_t begin, int64_t end, int32_t) {
      for (int64_t i = begin; i < end; ++i) ++hits[i];
    });
    for (int64_t i = 0; i < n; ++i) ASSERT_EQ(hits[i], 1) << "n=" << n << " i=" << i;
  }
}

// The error a serial loop would raise: that of the lowest failing task.
TEST(ParallelTest, LowestFailingTaskIsRethrown) {
  for (int32_t threads : {1, 2, 8}) {
    ScopedNumThreads scope(threads);
    try {
      ParallelFor(200, [&](int64_t task, int32_t) {
        if (task == 150 || task == 37 || task == 90) throw std::runtime_error("task " + std::to_string(task));
      });
      FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "task 37") << "threads=" << threads;
    }
    // The pool is usable afterwards.
    std::atomic<int> count{0};
    ParallelFor(10, [&](int64_t, int32_t) { ++count; });
    EXPECT_EQ(count.load(), 10);
  }
}

// Two callers at once: one gets the pool, the other runs its loop itself.
TEST(ParallelTest, ConcurrentCallersBothComplete) {
  std::vector<int64_t> totals(2, 0);
  std::vector<std::thread> callers;
  for (int c = 0; c < 2; ++c) {
    callers.emplace_back([c, &totals] {
      ScopedNumThreads scope(2);
      for (int round = 0; round < 50; ++round) {
        std::vector<int64_t> part(64, 0);
        ParallelFor(64, [&](int64_t task, int32_t) { part[task] = task; });
        for (int64_t v : part) totals[c] += v;
      }
    });
  }
  for (std::thread& t : callers) t.join();
  EXPECT_EQ(totals[0], 50 * 2016);
  EXPECT_EQ(totals[1], 50 * 2016);
}

// A child forked after the parent's workers ran must not wait on them.
TEST(ParallelTest, ForkedChildRunsParallelLoops) {
  ScopedNumThreads scope(2);
  std::atomic<int64_t> parent_total{0};
  ParallelFor(100, [&](int64_t task, int32_t) { parent_total += task; });
  ASSERT_EQ(parent_total.load(), 4950);

  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    std::atomic<int64_t> total{0};
    ParallelFor(100, [&](int64_t task, int32_t) { total += task; });
    _exit(total.load() == 4950 ? 0 : 1);
  }
  int status = 0;
  pid_t done = 0;
  for (int waited = 0; waited < 200 && done == 0; ++waited) {
    done = waitpid(child, &status, WNOHANG);
    if (done == 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (done == 0) {
    kill(child, SIGKILL);
    waitpid(child, &status, 0);
    FAIL() << "forked child hung";
  }
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace quorvel
