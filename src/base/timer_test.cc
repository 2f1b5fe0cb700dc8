#include "base/timer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include "base/thread.h"

namespace base {
namespace {

using namespace std::chrono_literals;

TEST(Timer, RunsInDeadlineOrderAndStopPreventsRun) {
  std::mutex mu;
  std::condition_variable cv;
  bool all_set = false;
  std::vector<int> order;
  auto record = [&](int v) {
    return [&, v] {
      std::lock_guard lock(mu);
      order.push_back(v);
      cv.notify_all();
    };
  };
  // The first function holds the timer thread until every timer is set. Without it, a deadline
  // that has passed by the time its timer is set (this thread kept from running between the
  // calls) runs at once, ahead of earlier ones not set yet, and the stopped one may have run
  // before its Stop.
  auto start = Clock::now();
  AtFunc(start, [&] {
    std::unique_lock lock(mu);
    cv.wait_for(lock, 30s, [&] { return all_set; });
  });
  // Deadlines fixed from one start and registered out of order.
  AtFunc(start + 30ms, record(3));
  Timer stopped = AfterFunc(10ms, record(99));
  AtFunc(start + 20ms, record(2));
  AtFunc(start, record(1));
  EXPECT_TRUE(stopped.Stop());
  EXPECT_FALSE(stopped.Stop());
  std::unique_lock lock(mu);
  all_set = true;
  cv.notify_all();
  // The stopped one's deadline is before the last one's: had it run, it would be listed by now.
  EXPECT_TRUE(cv.wait_for(lock, 30s, [&] { return order.size() >= 3; }));
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
  EXPECT_GE(Clock::now() - start, 30ms);
}

TEST(Timer, StopAfterRunReportsFalse) {
  std::atomic<bool> ran{false};
  Timer t = AfterFunc(1ms, [&] { ran = true; });
  for (int i = 0; i < 10000 && !ran.load(); ++i) std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(ran.load());
  EXPECT_FALSE(t.Stop());
  EXPECT_FALSE(Timer().Stop());
}

// Stopping the timer the service is waiting for, then adding an earlier one, must leave the
// service working (it must not keep using the removed entry).
TEST(Timer, StopTheAwaitedTimerThenAddAnEarlierOne) {
  for (int i = 0; i < 20; ++i) {
    // Far off, so that it is still pending when it is stopped however long this thread
    // sleeps; the earlier one then runs only if adding it woke the service.
    Timer awaited = AfterFunc(1h, [] {});
    std::this_thread::sleep_for(1ms);  // the service now waits for it
    ASSERT_TRUE(awaited.Stop());
    std::atomic<bool> ran{false};
    AfterFunc(1ms, [&] { ran = true; });
    for (int k = 0; k < 10000 && !ran.load(); ++k) std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(ran.load());
  }
}

TEST(Timer, ServiceThreadRefusedIsStartedByTheNextTimer) {
  // Each test runs in a process of its own, so this is the service's first timer.
  std::mutex mu;
  std::condition_variable cv;
  int ran = 0;
  auto count = [&] {
    std::lock_guard lock(mu);
    ++ran;
    cv.notify_all();
  };
  FailThreadStarts(1);
  AfterFunc(0ms, count);
  FailThreadStarts(0);
  AfterFunc(0ms, count);
  std::unique_lock lock(mu);
  EXPECT_TRUE(cv.wait_for(lock, 30s, [&] { return ran == 2; }));
}

// At exit the timer thread is stopped and joined: the function it is running ends before the
// process does (a thread still running or starting at exit is what the leak checker reports),
// and a pending timer does not hold the exit up.
TEST(TimerDeathTest, ExitJoinsTheTimerThread) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        std::atomic<bool> started{false};
        AfterFunc(1h, [] {});
        AfterFunc(0ms, [&] {
          started = true;
          std::this_thread::sleep_for(200ms);
          std::fputs("function ended\n", stderr);
        });
        for (int i = 0; i < 10000 && !started.load(); ++i) std::this_thread::sleep_for(1ms);
        std::exit(started.load() ? 0 : 3);
      },
      testing::ExitedWithCode(0), "function ended");
}

}  // namespace
}  // namespace base
