/*
 * Checks WriterPreferringLock both directly and through std::shared_lock and std::unique_lock.
 * Readers overlap with each other. A waiting writer blocks new readers, and a held writer excludes
 * everyone. A steady stream of readers cannot keep a writer out. A blocked writer is detected
 * through WaitingWriters, polled by AwaitWaitingWriters, rather than by timing alone.
 */
#include "quorvel/common/writer_preferring_lock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <shared_mutex>
#include <thread>

namespace quorvel {
namespace {

// Waits (bounded) until `lock` reports `count` blocked writers.
bool AwaitWaitingWriters(const WriterPreferringLock& lock, int count) {
  // Polls up to 20000 times at 500 microseconds each, about ten seconds, so a writer that never
  // blocks fails the test instead of hanging it.
  for (int i = 0; i < 20000; ++i) {
    if (lock.WaitingWriters() == count) return true;
    std::this_thread::sleep_for(std::chrono::microseconds(500));
  }
  return false;
}

TEST(WriterPreferringLock, ReadersShareUntilAWriterWaits) {
  WriterPreferringLock lock;
  lock.lock_shared();
  ASSERT_TRUE(lock.try_lock_shared());  // readers overlap
  // One shared hold remains after this unlock, so the writer below must wait; the unlock further
  // down releases that last hold.
  lock.unlock_shared();

  std::atomic<bool> writer_done{false};
  std::thread writer([&] {
    std::unique_lock<WriterPreferringLock> guard(lock);
    writer_done = true;
  });
  ASSERT_TRUE(AwaitWaitingWriters(lock, 1));
  // The reader still inside keeps the writer out, and no new reader overtakes it.
  EXPECT_FALSE(lock.try_lock_shared());
  EXPECT_FALSE(writer_done);
  lock.unlock_shared();
  writer.join();
  EXPECT_TRUE(writer_done);
  EXPECT_TRUE(lock.try_lock_shared());
  lock.unlock_shared();
}

TEST(WriterPreferringLock, WriterExcludesReadersAndWriters) {
  WriterPreferringLock lock;
  lock.lock();
  EXPECT_FALSE(lock.try_lock_shared());
  std::atomic<int> entered{0};
  std::thread reader([&] {
    std::shared_lock<WriterPreferringLock> guard(lock);
    ++entered;
  });
  std::thread writer([&] {
    std::unique_lock<WriterPreferringLock> guard(lock);
    ++entered;
  });
  ASSERT_TRUE(AwaitWaitingWriters(lock, 1));
  EXPECT_EQ(entered, 0);
  lock.unlock();
  reader.join();
  writer.join();
  EXPECT_EQ(entered, 2);
}

// Many readers overlapping without a gap still let a writer in.
TEST(WriterPreferringLock, SteadyReadersDoNotStarveAWriter) {
  WriterPreferringLock lock;
  std::atomic<bool> stop{false};
  std::vector<std::thread> readers;
  for (int t = 0; t < 8; ++t) {
    readers.emplace_back([&] {
      while (!stop) {
        std::shared_lock<WriterPreferringLock> guard(lock);
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
    });
  }
  // Each of the twenty exclusive acquisitions must complete while eight readers keep taking the
  // lock; the test passes by not hanging.
  for (int round = 0; round < 20; ++round) {
    std::unique_lock<WriterPreferringLock> guard(lock);
  }
  stop = true;
  for (std::thread& t : readers) t.join();
}

}  // namespace
}  // namespace quorvel
