#pragma once

#include <condition_variable>
#include <mutex>

namespace quorvel {

// A reader/writer lock under which a waiting writer blocks new readers, so a
// steady stream of overlapping readers cannot keep a writer out forever.
// Not recursive: a thread holding it shared must not take it again while a
// writer may be waiting. Works with std::shared_lock and std::unique_lock.
class WriterPreferringLock {
 public:
  void lock() {
    std::unique_lock<std::mutex> guard(mutex_);
    ++waiting_writers_;
    writer_turn_.wait(guard, [this] { return !writer_ && readers_ == 0; });
    --waiting_writers_;
    writer_ = true;
  }

  void unlock() {
    std::lock_guard<std::mutex> guard(mutex_);
    writer_ = false;
    if (waiting_writers_ > 0) writer_turn_.notify_one();
    reader_turn_.notify_all();
  }

  void lock_shared() {
    std::unique_lock<std::mutex> guard(mutex_);
    reader_turn_.wait(guard, [this] { return ReaderMayEnter(); });
    ++readers_;
  }

  bool try_lock_shared() {
    std::lock_guard<std::mutex> guard(mutex_);
    if (!ReaderMayEnter()) return false;
    ++readers_;
    return true;
  }

  void unlock_shared() {
    std::lock_guard<std::mutex> guard(mutex_);
    if (--readers_ == 0 && waiting_writers_ > 0) writer_turn_.notify_one();
  }

  // Writers blocked in lock() right now.
  int WaitingWriters() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return waiting_writers_;
  }

 private:
  bool ReaderMayEnter() const { return !writer_ && waiting_writers_ == 0; }

  mutable std::mutex mutex_;
  std::condition_variable reader_turn_;
  std::condition_variable writer_turn_;
  int readers_ = 0;
  int waiting_writers_ = 0;
  bool writer_ = false;
};

}  // namespace quorvel
