// Test helpers of the package's tests: bounded waits, thread counts, and a fixture with an
// executor of its own.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "asyncio/executor.h"
#include "asyncio/procstat.h"

namespace asyncio::testutil {

// True once pred holds; false if it still does not after the limit (checked every millisecond).
template <typename Pred>
bool Eventually(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// A latch with a bounded wait.
class Gate {
 public:
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  bool IsOpen() {
    std::lock_guard lock(mu_);
    return open_;
  }
  bool Wait(std::chrono::milliseconds d = std::chrono::seconds(10)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, d, [this] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;  // guarded by mu_
};

// The process's thread count at rest, to compare with later counts. A thread is started and
// joined first: a sanitizer's runtime starts a helper thread of its own at the first thread
// start, which must not count as the code's.
inline size_t BaselineThreads() {
  std::thread([] {}).join();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the joined one is reaped
  return ThreadCount();
}

// The thread count once it is at most n, or the last count seen if it is not within a few
// seconds: a joined thread may stay listed for a moment after the join returns (the kernel
// reaps it after it wakes the joiner), so the count is given time to settle.
inline size_t SettledThreadCount(size_t n) {
  size_t seen = 0;
  Eventually([&] { return (seen = ThreadCount()) <= n; });
  return seen;
}

// True once the thread count is at most n (SettledThreadCount); the last count seen goes to
// *last.
inline bool ThreadsAtMost(size_t n, size_t* last = nullptr) {
  const size_t seen = SettledThreadCount(n);
  if (last != nullptr) *last = seen;
  return seen <= n;
}

// A test with an executor of two threads of its own, made for each test and stopped after it.
class ExecutorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto ex = Executor::New(2);
    ASSERT_TRUE(ex.has_value());
    ex_ = std::move(*ex);
  }
  std::unique_ptr<Executor> ex_;
};

}  // namespace asyncio::testutil
