#include "base/manual_time.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "base/context.h"

namespace base {
namespace {

using namespace std::chrono_literals;

TEST(ManualTime, AdvanceRunsDueFunctionsInOrderAtTheirTimes) {
  ManualTime t;
  const TimePoint t0 = t.Now();
  std::vector<std::pair<int, Duration>> ran;
  auto rec = [&](int v) { return [&, v] { ran.emplace_back(v, t.Now() - t0); }; };
  t.AfterFunc(30ms, rec(3));
  Timer stopped = t.AfterFunc(10ms, rec(99));
  t.AtFunc(t0 + 20ms, rec(2));
  t.AtFunc(t0 + 20ms, rec(22));  // same time: in the order set
  t.AfterFunc(0ms, rec(1));
  EXPECT_TRUE(ran.empty()) << "nothing runs on the setting thread";
  EXPECT_TRUE(stopped.Stop());
  EXPECT_FALSE(stopped.Stop());
  t.Advance(25ms);
  ASSERT_EQ(ran.size(), 3u);
  EXPECT_EQ(ran[0], std::make_pair(1, Duration(0ms)));
  EXPECT_EQ(ran[1], std::make_pair(2, Duration(20ms)));
  EXPECT_EQ(ran[2], std::make_pair(22, Duration(20ms)));
  EXPECT_EQ(t.Now() - t0, 25ms);
  EXPECT_EQ(t.Pending(), 1u);
  t.Advance(5ms);
  ASSERT_EQ(ran.size(), 4u);
  EXPECT_EQ(ran[3], std::make_pair(3, Duration(30ms)));
}

TEST(ManualTime, FunctionSetWhileRunningFallsDueInTheSameAdvance) {
  ManualTime t;
  int ticks = 0;
  std::function<void()> tick = [&] {
    ++ticks;
    t.AfterFunc(10ms, tick);
  };
  t.AfterFunc(10ms, tick);
  t.Advance(55ms);
  EXPECT_EQ(ticks, 5);
}

TEST(ManualTime, WallClockMovesWithIt) {
  ManualTime t(SysTime(std::chrono::seconds(1000)));
  t.Advance(1500ms);
  EXPECT_EQ(t.WallNow(), SysTime(std::chrono::milliseconds(1001500)));
}

TEST(ManualTime, WaitUntilWakesOnAdvanceOrOnCancel) {
  ManualTime t;
  auto [ctx, cancel] = WithCancel(Background());
  bool ended = true;
  std::thread waiter([&, ctx = ctx] { ended = WaitFor(ctx, t, 1h); });
  ASSERT_TRUE(t.AwaitPending(1));
  t.Advance(59min);
  EXPECT_EQ(t.Pending(), 1u) << "not due yet";
  t.Advance(1min);
  waiter.join();
  EXPECT_FALSE(ended);

  std::thread waiter2([&, ctx = ctx] { ended = WaitFor(ctx, t, 1h); });
  ASSERT_TRUE(t.AwaitPending(1));
  cancel();
  waiter2.join();
  EXPECT_TRUE(ended);
  EXPECT_EQ(t.Pending(), 0u) << "the wait's timer is stopped when it ends";
}

}  // namespace
}  // namespace base
