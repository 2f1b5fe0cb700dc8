#include "brask/runner.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>
#include <vector>

#include "asyncio/procstat.h"
#include "base/chan.h"
#include "base/thread.h"
#include "brask/exclusive.h"
#include "brask/notifier.h"
#include "brask/workers.h"

namespace brask {
namespace {

using namespace std::chrono_literals;

// Threads of this process now.
int Threads() { return static_cast<int>(asyncio::ThreadCount()); }

// The thread count once earlier brask threads are gone and the timer thread (which the
// tests' own time-outs start and which is not brask's) runs.
int Baseline() {
  base::AfterFunc(base::Duration::zero(), [] {});
  EXPECT_TRUE(Shutdown(base::Background()));
  return Threads();
}

// A gate that functions wait on until the test opens it.
struct Gate {
  base::Chan<bool> ch{0};
  void Open() { ch.Close(); }
  void Wait() const {
    auto [ctx, cancel] = base::WithTimeout(base::Background(), 10s);
    (void)ch.Recv(ctx);
    cancel();
  }
};

TEST(ShutdownTest, JoinsEveryThreadBraskStarted) {
  const int baseline = Baseline();
  Exclusive ex;
  Workers pool;
  Notifier n;
  Gate release;
  std::atomic<int> in_pool{0};
  constexpr int kKeys = 20, kPool = 4;
  std::vector<base::Chan<ExclusiveOutcome>> outcomes;
  for (int k = 0; k < kKeys; ++k) {
    // Each work waits in the pool, whose functions wait at the gate.
    outcomes.push_back(ex.CallAsync(k, [&, k]() -> base::Result<std::any> {
      return pool.Call(kPool, [&, k]() -> base::Result<std::any> {
        ++in_pool;
        release.Wait();
        return k;
      });
    }));
  }
  base::Chan<int> q(0);
  base::CancelFunc leave = n.SubscribeCancel(std::nullopt, "k", q);
  leave();  // the subscription's removal runs on a brask thread too
  for (int i = 0; i < 1000 && in_pool.load() < kPool; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(in_pool.load(), kPool);
  EXPECT_GE(Threads(), baseline + kKeys + kPool);
  release.Open();
  for (int k = 0; k < kKeys; ++k) {
    auto o = outcomes[k].Recv();
    ASSERT_TRUE(o.has_value());
    EXPECT_EQ(std::any_cast<int>(o->Result), k);
  }
  // Every work has delivered; threads that ran them linger for reuse until the shutdown.
  ASSERT_TRUE(Shutdown(base::Background()));
  EXPECT_EQ(Threads(), baseline);
  // Brask works again after a shutdown, on new threads that the next shutdown joins.
  EXPECT_EQ(std::any_cast<int>(*ex.Call("again", []() -> base::Result<std::any> { return 7; })), 7);
  ASSERT_TRUE(Shutdown(base::Background()));
  EXPECT_EQ(Threads(), baseline);
}

TEST(ShutdownTest, WaitsForRunningFunctionsUntilItsScopeEnds) {
  const int baseline = Baseline();
  Exclusive ex;
  Gate release, running;
  std::atomic<bool> returned{false};
  ex.Start("k", [&]() -> base::Result<std::any> {
    running.Open();
    release.Wait();
    returned = true;
    return std::any();
  });
  running.Wait();
  // While the work runs, a shutdown under a scope ends with the scope and says why.
  auto [ended, end] = base::WithCancel(base::Background());
  end();
  auto st = Shutdown(ended);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(base::ErrorKind::kCanceled));
  auto [soon, cancel] = base::WithTimeout(base::Background(), 50ms);
  st = Shutdown(soon);
  cancel();
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(base::ErrorKind::kDeadlineExceeded));
  EXPECT_FALSE(returned.load());
  EXPECT_GT(Threads(), baseline);

  std::thread opener([&] { release.Open(); });
  ASSERT_TRUE(Shutdown(base::Background()));
  EXPECT_TRUE(returned.load()) << "returned while a function ran";
  opener.join();
  EXPECT_EQ(Threads(), baseline);
}

TEST(ShutdownTest, OnABraskThreadItWaitsForTheOthersOnly) {
  Exclusive ex;
  Gate release, running;
  ex.Start("other", [&]() -> base::Result<std::any> {
    running.Open();
    release.Wait();
    return std::any();
  });
  running.Wait();
  auto r = ex.Call("self", []() -> base::Result<std::any> {
    auto [ctx, cancel] = base::WithTimeout(base::Background(), 50ms);
    base::Status st = Shutdown(ctx);  // "other" still runs; its own function does not count
    cancel();
    if (st) return base::Err("returned while another function ran");
    return std::any();
  });
  EXPECT_TRUE(r.has_value()) << r.error().Text();
  release.Open();
  r = ex.Call("self", []() -> base::Result<std::any> {
    base::Status st = Shutdown(base::Background());
    if (!st) return base::Err(st.error());
    return std::any();
  });
  EXPECT_TRUE(r.has_value()) << r.error().Text();
}

// Checked by an exit handler registered before brask starts a thread, so that it runs after
// brask's own.
int threads_at_start = 0;
void CheckNoThreadLeft() {
  if (Threads() != threads_at_start) std::_Exit(3);
}

TEST(ShutdownDeathTest, ExitJoinsTheThreadsOfRunningAndIdleFunctions) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        base::AfterFunc(base::Duration::zero(), [] {});
        threads_at_start = Threads();
        std::atexit(CheckNoThreadLeft);
        Exclusive ex;
        for (int k = 0; k < 10; ++k) {
          (void)ex.Call(k, []() -> base::Result<std::any> { return std::any(); });
        }
        ex.Start("slow", []() -> base::Result<std::any> {
          std::this_thread::sleep_for(100ms);  // still running when exit begins
          return std::any();
        });
        std::exit(0);
      },
      testing::ExitedWithCode(0), "");
}

TEST(GoTest, FunctionWithoutAThreadRunsOnTheNextThreadThatFinishes) {
  (void)Baseline();  // no idle brask thread left to reuse
  Gate gate;
  base::Chan<std::thread::id> first(1), work(1);
  internal::Go([&] {
    gate.Wait();
    (void)first.TrySend(std::this_thread::get_id());
  });
  // The Exclusive work gets no thread of its own: it waits for the one running.
  base::FailThreadStarts(1);
  Exclusive ex;
  auto outcome = ex.CallAsync("k", [&]() -> base::Result<std::any> {
    (void)work.TrySend(std::this_thread::get_id());
    return 7;
  });
  base::FailThreadStarts(0);
  EXPECT_FALSE(outcome.TryRecv().has_value());
  gate.Open();
  auto [ctx, cancel] = base::WithTimeout(base::Background(), 10s);
  auto a = first.Recv(ctx);
  auto b = work.Recv(ctx);
  auto o = outcome.Recv(ctx);
  cancel();
  ASSERT_TRUE(a.has_value() && b.has_value() && o.has_value());
  EXPECT_EQ(*a, *b);
  EXPECT_EQ(std::any_cast<int>(o->Result), 7);
  EXPECT_TRUE(Shutdown(base::Background()));
}

}  // namespace
}  // namespace brask
