#include "base/ticker.h"

#include "asyncio/procstat.h"
#include "base/chan.h"
#include "base/manual_time.h"
#include "base/timing_testutil.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace base {
namespace {

using namespace std::chrono_literals;

// Ticks come on the grid start + k*period: the first one period after start, none late by a
// period or more, and each received when it was stamped.
TEST(Ticker, TicksOnTheGridFromOnePeriodAfterStart) {
  constexpr auto kPeriod = 20ms;
  EXPECT_TRUE(OnTimeInOneOf(3, [&]() -> testing::AssertionResult {
    auto start = Clock::now();
    Ticker t(kPeriod);
    auto c = t.C();
    for (int k = 1; k <= 4; ++k) {
      auto tick = c.Recv(Background());
      auto received = Clock::now();
      if (!tick) return testing::AssertionFailure() << tick.error().Text();
      EXPECT_GE(*tick - start, k * kPeriod) << "tick " << k << " early";
      auto on_grid = Within("tick", *tick - start, k * kPeriod + kPeriod);
      if (!on_grid) return on_grid << " (tick " << k << ")";
      auto handed = Within("hand-over", received - *tick, kPeriod);
      if (!handed) return handed << " (tick " << k << ")";
    }
    return testing::AssertionSuccess();
  }));
}

// While nobody reads, the channel keeps the first tick and drops the rest: after the pause
// there is one stale tick, and whatever comes next was sent after the pause.
TEST(Ticker, FullChannelDropsTicks) {
  constexpr auto kPeriod = 5ms;
  Ticker t(kPeriod);
  std::this_thread::sleep_for(12 * kPeriod);
  auto woke = Clock::now();
  auto c = t.C();
  EXPECT_EQ(c.Len(), 1u);
  auto first = c.TryRecv();
  ASSERT_TRUE(first.has_value());
  EXPECT_LT(*first, woke);
  for (int i = 0; i < 3; ++i) {
    auto next = c.Recv(Background());
    ASSERT_TRUE(next.has_value());
    EXPECT_GE(*next, woke) << "a tick from the pause was kept";
  }
}

TEST(Ticker, StopAndReset) {
  Ticker t(5ms);
  auto c = t.C();
  ASSERT_TRUE(c.Recv(Background()).has_value());
  t.Stop();
  c.TryRecv();  // one tick may have come just before Stop
  std::this_thread::sleep_for(25ms);
  EXPECT_FALSE(c.TryRecv().has_value()) << "tick after Stop";

  EXPECT_TRUE(OnTimeInOneOf(3, [&] {
    auto reset_at = Clock::now();
    t.Reset(30ms);
    auto tick = c.Recv(Background());
    t.Stop();
    c.TryRecv();
    EXPECT_TRUE(tick.has_value());
    if (!tick) return testing::AssertionFailure();
    EXPECT_GE(*tick - reset_at, 30ms);
    return Within("first tick after Reset", *tick - reset_at, 60ms);
  }));
}

// Tickers share the one timer thread.
TEST(Ticker, NoThreadPerTicker) {
  auto threads = [] { return static_cast<int>(asyncio::ThreadCount()); };
  { Ticker warm(1h); }  // the timer thread itself starts once
  int before = threads();
  std::vector<Ticker> tickers;
  for (int i = 0; i < 50; ++i) tickers.emplace_back(1ms);
  std::this_thread::sleep_for(5ms);
  EXPECT_LE(threads() - before, 2);
  for (auto& t : tickers) EXPECT_TRUE(t.C().Recv(Background()).has_value());
}

// On a manual time source the ticks follow the source, stamped with its time; a tick that finds
// the channel full is dropped.
TEST(Ticker, FollowsAManualTimeSource) {
  ManualTime time;
  const TimePoint start = time.Now();
  Ticker t(10s, &time);
  auto c = t.C();
  time.Advance(9s);
  EXPECT_FALSE(c.TryRecv().has_value());
  time.Advance(1s);
  auto tick = c.TryRecv();
  ASSERT_TRUE(tick.has_value());
  EXPECT_EQ(*tick - start, 10s);
  time.Advance(30s);
  tick = c.TryRecv();
  ASSERT_TRUE(tick.has_value());
  EXPECT_EQ(*tick - start, 20s);
  EXPECT_FALSE(c.TryRecv().has_value());
  t.Stop();
  time.Advance(20s);
  EXPECT_FALSE(c.TryRecv().has_value());
}

TEST(Ticks, GridFromTheStartAndMissedTicksCollapse) {
  ManualTime time;
  TimePoint start = time.Now();
  Ticks ticks(time, 10s);
  auto [ctx, cancel] = WithCancel(Background());
  Chan<int> busy, release;   // the loop's work on a tick: it waits for release
  std::vector<Duration> at;  // when each tick was taken, from the start
  std::thread loop([&, ctx = ctx] {
    while (ticks.Wait(ctx)) {
      at.push_back(time.Now() - start);
      (void)busy.Send(0);
      (void)release.Recv();
    }
  });
  auto work = [&] {
    EXPECT_TRUE(busy.Recv());
    EXPECT_TRUE(release.Send(0));
  };
  ASSERT_TRUE(time.AwaitPending(1));
  time.Advance(9s);  // not yet due
  EXPECT_EQ(time.Pending(), 1u);
  time.Advance(1s);  // the tick at 10 s
  EXPECT_TRUE(busy.Recv());
  time.Advance(35s);  // 45 s while the loop works: the ticks at 20, 30 and 40 s make one
  EXPECT_TRUE(release.Send(0));
  work();  // taken at once
  ASSERT_TRUE(time.AwaitPending(1));
  time.Advance(5s);  // 50 s: still on the grid
  work();
  ASSERT_TRUE(time.AwaitPending(1));
  cancel();
  loop.join();
  EXPECT_EQ(at, (std::vector<Duration>{10s, 45s, 50s}));
}

TEST(Ticks, EndedScopeWaitsForNothing) {
  ManualTime time;
  Ticks ticks(time, 1s);
  auto [ctx, cancel] = WithCancel(Background());
  cancel();
  EXPECT_FALSE(ticks.Wait(ctx));
  EXPECT_EQ(time.Pending(), 0u);
}

}  // namespace
}  // namespace base
