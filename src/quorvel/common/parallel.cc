// A small pool of its own rather than OpenMP: GNU libgomp hangs in a child
// forked after the parent used its threads (checked on this toolchain), and
// a forked child must be able to train and predict. Here the child simply
// forgets the parent's pool and starts a fresh one when it first needs it.
#include "quorvel/common/parallel.h"

#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>

namespace quorvel {

namespace {

thread_local int32_t tls_num_threads = 1;
// True while this thread runs a task: a loop inside it runs serially.
thread_local bool tls_in_task = false;

struct Job {
  detail::TaskFn fn = nullptr;
  void* context = nullptr;
  int64_t num_tasks = 0;
  std::atomic<int64_t> next{0};
  std::mutex error_mutex;
  int64_t error_task = -1;  // lowest task that threw, -1 if none
  std::exception_ptr error;
  std::atomic<int64_t> stop_after{INT64_MAX};  // tasks past a failed one are skipped
};

void RunTasks(Job* job, int32_t worker) {
  const bool was_in_task = tls_in_task;
  tls_in_task = true;
  for (;;) {
    const int64_t task = job->next.fetch_add(1, std::memory_order_relaxed);
    if (task >= job->num_tasks || task > job->stop_after.load(std::memory_order_relaxed)) break;
    try {
      job->fn(job->context, task, worker);
    } catch (...) {
      std::lock_guard<std::mutex> lock(job->error_mutex);
      if (job->error_task < 0 || task < job->error_task) {
        job->error_task = task;
        job->error = std::current_exception();
        job->stop_after.store(task, std::memory_order_relaxed);
      }
    }
  }
  tls_in_task = was_in_task;
}

// Workers 1..size() wait for jobs; the caller is worker 0. Workers are
// detached and the pool is never destroyed, so nothing waits for them at
// exit and a forked child, which has none of them, can drop the pool.
class Pool {
 public:
  // One job at a time; a caller that finds the pool busy runs serially.
  std::mutex run_mutex;

  void Run(Job* job, int32_t threads) {
    EnsureWorkers(threads - 1);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      job_ = job;
      job_workers_ = threads - 1;
      active_ = 0;
      generation_.fetch_add(1, std::memory_order_release);
    }
    wake_.notify_all();
    RunTasks(job, 0);
    // Once every task is taken, a worker that has not joined yet stays out:
    // the caller waits only for those running tasks, not for a thread the
    // scheduler has not run yet (on a busy machine that can be milliseconds).
    std::unique_lock<std::mutex> lock(mutex_);
    job_ = nullptr;
    if (active_ > 0) {
      // The last tasks usually end within microseconds: look again for a
      // while before sleeping, since a wake-up costs as much.
      lock.unlock();
      SpinWhile([this] { return active_.load(std::memory_order_acquire) > 0; });
      lock.lock();
    }
    done_.wait(lock, [this] { return active_ == 0; });
  }

 private:
  // How long a thread keeps looking for its next event before it sleeps: a
  // sleeping thread's wake-up takes tens of microseconds (more on a virtual
  // machine), longer than many loops take, and a yielding thread gives its
  // core to any runnable thread.
  static constexpr std::chrono::microseconds kSpin{200};

  // Spins (yielding) while `busy()` holds, for at most kSpin.
  template <class Busy>
  static void SpinWhile(Busy&& busy) {
    const auto until = std::chrono::steady_clock::now() + kSpin;
    while (busy() && std::chrono::steady_clock::now() < until) std::this_thread::yield();
  }

  void EnsureWorkers(int32_t count) {
    while (num_workers_ < count) {
      const int32_t index = ++num_workers_;
      std::thread([this, index] { WorkerLoop(index); }).detach();
    }
  }

  void WorkerLoop(int32_t index) {
    uint64_t seen = 0;
    for (;;) {
      // Loops often follow each other closely: the next one is looked for
      // before the worker sleeps.
      SpinWhile([&] { return generation_.load(std::memory_order_acquire) == seen; });
      std::unique_lock<std::mutex> lock(mutex_);
      wake_.wait(lock, [&] { return generation_ != seen; });
      seen = generation_;
      if (index > job_workers_ || job_ == nullptr) continue;
      Job* job = job_;
      ++active_;
      lock.unlock();
      RunTasks(job, index);
      lock.lock();
      if (--active_ == 0) done_.notify_one();
    }
  }

  std::mutex mutex_;  // guards everything below
  std::condition_variable wake_;
  std::condition_variable done_;
  Job* job_ = nullptr;
  int32_t job_workers_ = 0;  // workers 1..job_workers_ take part in job_
  // Written under mutex_; atomic so a spinning thread may read them without it.
  std::atomic<int32_t> active_{0};       // of those, the ones that joined and still run
  std::atomic<uint64_t> generation_{0};  // counts jobs
  int32_t num_workers_ = 0;  // only the caller of Run touches it
};

std::atomic<Pool*> g_pool{nullptr};
std::mutex g_pool_create_mutex;

// No job may be running while the process forks: the child would inherit
// a half-done job whose workers do not exist.
void PrepareFork() {
  if (Pool* pool = g_pool.load()) pool->run_mutex.lock();
}
void ParentAfterFork() {
  if (Pool* pool = g_pool.load()) pool->run_mutex.unlock();
}
// The child has no workers: leave the old pool (and its locked mutex) behind.
void ChildAfterFork() {
  g_pool.store(nullptr);
  new (&g_pool_create_mutex) std::mutex();
}

Pool* GetPool() {
  Pool* pool = g_pool.load();
  if (pool != nullptr) return pool;
  std::lock_guard<std::mutex> lock(g_pool_create_mutex);
  pool = g_pool.load();
  if (pool == nullptr) {
    static const bool registered = [] {
      pthread_atfork(PrepareFork, ParentAfterFork, ChildAfterFork);
      return true;
    }();
    (void)registered;
    pool = new Pool();
    g_pool.store(pool);
  }
  return pool;
}

}  // namespace

int32_t AvailableCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) == 0) {
    const int count = CPU_COUNT(&set);
    if (count > 0) return count;
  }
  const unsigned hardware = std::thread::hardware_concurrency();
  return hardware > 0 ? static_cast<int32_t>(hardware) : 1;
}

int32_t MaxUsefulThreads() { return std::max<int32_t>(AvailableCores(), kMinThreadCap); }

int32_t ResolveNumThreads(int32_t num_threads) {
  if (num_threads == 0) return AvailableCores();
  // Within the floor of the cap no system call is needed: one-row
  // predictions resolve a count on every call.
  if (num_threads <= kMinThreadCap) return std::max<int32_t>(num_threads, 1);
  return std::clamp<int32_t>(num_threads, 1, MaxUsefulThreads());
}

int32_t CurrentNumThreads() { return tls_num_threads; }

ScopedNumThreads::ScopedNumThreads(int32_t num_threads) : previous_(tls_num_threads) {
  tls_num_threads = ResolveNumThreads(num_threads);
}

ScopedNumThreads::~ScopedNumThreads() { tls_num_threads = previous_; }

namespace detail {

void RunParallel(int64_t num_tasks, TaskFn fn, void* context) {
  if (num_tasks <= 0) return;
  const int32_t threads = static_cast<int32_t>(std::min<int64_t>(tls_num_threads, num_tasks));
  Job job;
  job.fn = fn;
  job.context = context;
  job.num_tasks = num_tasks;
  Pool* pool = nullptr;
  if (threads > 1 && !tls_in_task) {
    pool = GetPool();
    if (!pool->run_mutex.try_lock()) pool = nullptr;
  }
  if (pool == nullptr) {
    RunTasks(&job, 0);
  } else {
    pool->Run(&job, threads);
    pool->run_mutex.unlock();
  }
  if (job.error) std::rethrow_exception(job.error);
}

}  // namespace detail

}  // namespace quorvel
