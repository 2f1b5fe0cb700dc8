#include "asyncio/timer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <random>
#include <vector>

#include "asyncio/procstat.h"
#include "asyncio/wait_testutil.h"

namespace asyncio {
namespace {

using namespace std::chrono_literals;
using testutil::Eventually;
using testutil::Gate;

class TimerTest : public testutil::ExecutorTest {};

TEST_F(TimerTest, RunsOnItsStrandNoEarlierThanItsDelay) {
  Strand strand = ex_->MakeStrand();
  std::promise<bool> on_strand;
  const auto t0 = base::Clock::now();
  Timer t = After(strand, 30ms, [&] { on_strand.set_value(strand.running_in_this_thread()); });
  auto f = on_strand.get_future();
  ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
  EXPECT_GE(base::Clock::now() - t0, 30ms);
  EXPECT_TRUE(f.get());
  EXPECT_FALSE(t.Stop());  // it ran
}

TEST_F(TimerTest, PassedTimePointsAndZeroDelaysRunSoon) {
  std::atomic<int> ran{0};
  Timer a = At(ex_->get_executor(), base::Clock::now() - 1h, [&] { ++ran; });
  Timer b = After(*ex_, 0s, [&] { ++ran; });
  Timer c = After(*ex_, -5s, [&] { ++ran; });
  EXPECT_TRUE(Eventually([&] { return ran == 3; }));
}

TEST_F(TimerTest, StoppedOrDroppedBeforeItsTimeItNeverRuns) {
  std::atomic<int> ran{0};
  Timer kept = After(*ex_, 50ms, [&] { ++ran; });
  EXPECT_TRUE(kept.Stop());
  EXPECT_FALSE(kept.Stop());  // once
  {
    Timer dropped = After(*ex_, 50ms, [&] { ++ran; });
  }
  Timer replaced = After(*ex_, 50ms, [&] { ++ran; });
  replaced = After(*ex_, 1h, [&] { ++ran; });  // assignment stops the first
  std::this_thread::sleep_for(150ms);
  EXPECT_EQ(ran, 0);
  EXPECT_FALSE(Timer().Stop());
  EXPECT_FALSE(static_cast<bool>(Timer()));
}

TEST_F(TimerTest, StopWaitsForAFunctionRunningElsewhere) {
  Gate started;
  std::atomic<bool> finished{false};
  Timer t = After(*ex_, 0s, [&] {
    started.Open();
    std::this_thread::sleep_for(100ms);
    finished = true;
  });
  ASSERT_TRUE(started.Wait());
  EXPECT_FALSE(t.Stop());
  EXPECT_TRUE(finished);  // Stop returned only after the function did
}

TEST_F(TimerTest, FunctionMayStopItsOwnTimer) {
  std::promise<bool> stopped;
  Timer t;
  std::mutex mu;
  std::unique_lock lock(mu);  // t is assigned before the function reads it
  t = After(*ex_, 0s, [&] {
    std::lock_guard l(mu);
    stopped.set_value(t.Stop());
  });
  lock.unlock();
  auto f = stopped.get_future();
  ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(f.get());
}

TEST_F(TimerTest, ManyTimersOnTwoThreadsFireInTimeOrderPerStrand) {
  const size_t before = testutil::BaselineThreads();
  Strand strand = ex_->MakeStrand();
  std::mt19937 rng(7);
  std::uniform_int_distribution<int> ms(0, 200);
  std::vector<Timer> timers;
  std::vector<base::TimePoint> fired;  // touched on the strand only
  std::atomic<int> count{0};
  const auto t0 = base::Clock::now();
  for (int i = 0; i < 5000; ++i) {
    timers.push_back(At(strand, t0 + std::chrono::milliseconds(ms(rng)), [&] {
      fired.push_back(base::Clock::now());
      ++count;
    }));
  }
  EXPECT_EQ(ThreadCount(), before);  // timers take no threads
  ASSERT_TRUE(Eventually([&] { return count == 5000; }));
  std::promise<void> checked;
  boost::asio::post(strand, [&] {
    for (size_t i = 1; i < fired.size(); ++i) ASSERT_LE(fired[i - 1], fired[i]);
    checked.set_value();
  });
  EXPECT_EQ(checked.get_future().wait_for(10s), std::future_status::ready);
}

TEST_F(TimerTest, TimerOfAStoppedExecutorNeverFires) {
  std::atomic<bool> ran{false};
  Timer t = After(*ex_, 20ms, [&] { ran = true; });
  ex_->Stop();
  std::this_thread::sleep_for(60ms);
  EXPECT_FALSE(ran);
  EXPECT_TRUE(t.Stop());  // it never started
}

}  // namespace
}  // namespace asyncio
