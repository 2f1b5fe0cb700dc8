#include "base/ticker.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>
#include <vector>

namespace base {
namespace {

using namespace std::chrono_literals;

// Ticks come on the grid start + k*period: the first one period after start, none late by a
// period or more, and each received when it was stamped.
TEST(Ticker, TicksOnTheGridFromOnePeriodAfterStart) {
  constexpr auto kPeriod = 20ms;
  auto start = Clock::now();
  Ticker t(kPeriod);
  auto c = t.C();
  for (int k = 1; k <= 4; ++k) {
    auto tick = c.Recv(Background());
    auto received = Clock::now();
    ASSERT_TRUE(tick.has_value());
    EXPECT_GE(*tick - start, k * kPeriod) << "tick " << k;
    EXPECT_LT(*tick - start, k * kPeriod + kPeriod) << "tick " << k;
    EXPECT_LT(received - *tick, kPeriod) << "tick " << k;
  }
}

TEST(Ticker, FullChannelDropsTicks) {
  constexpr auto kPeriod = 5ms;
  auto start = Clock::now();
  Ticker t(kPeriod);
  std::this_thread::sleep_for(12 * kPeriod);
  auto c = t.C();
  EXPECT_EQ(c.Len(), 1u);
  auto first = c.TryRecv();
  ASSERT_TRUE(first.has_value());
  EXPECT_LT(*first - start, 3 * kPeriod) << "the stale tick is the first one";
  EXPECT_FALSE(c.TryRecv().has_value()) << "dropped ticks must not queue up";
  auto next = c.Recv(Background());
  ASSERT_TRUE(next.has_value());
  EXPECT_LT(Clock::now() - *next, kPeriod * 4);
}

TEST(Ticker, StopAndReset) {
  Ticker t(5ms);
  auto c = t.C();
  ASSERT_TRUE(c.Recv(Background()).has_value());
  t.Stop();
  c.TryRecv();  // one tick may have come just before Stop
  std::this_thread::sleep_for(25ms);
  EXPECT_FALSE(c.TryRecv().has_value()) << "tick after Stop";

  auto reset_at = Clock::now();
  t.Reset(30ms);
  auto tick = c.Recv(Background());
  ASSERT_TRUE(tick.has_value());
  EXPECT_GE(*tick - reset_at, 30ms);
  EXPECT_LT(*tick - reset_at, 60ms);
}

// Tickers share the one timer thread.
TEST(Ticker, NoThreadPerTicker) {
  auto threads = [] {
    int n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
    return n;
  };
  { Ticker warm(1h); }  // the timer thread itself starts once
  int before = threads();
  std::vector<Ticker> tickers;
  for (int i = 0; i < 50; ++i) tickers.emplace_back(1ms);
  std::this_thread::sleep_for(5ms);
  EXPECT_LE(threads() - before, 2);
  for (auto& t : tickers) EXPECT_TRUE(t.C().Recv(Background()).has_value());
}

}  // namespace
}  // namespace base
