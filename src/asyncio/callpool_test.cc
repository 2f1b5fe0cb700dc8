#include "asyncio/callpool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <vector>

#include "asyncio/procstat.h"
#include "asyncio/wait_testutil.h"

namespace asyncio {
namespace {

using namespace std::chrono_literals;
using testutil::Eventually;
using testutil::Gate;

std::unique_ptr<CallPool> MakePool(size_t threads, size_t queue) {
  auto p = CallPool::New(threads, queue);
  EXPECT_TRUE(p.has_value()) << p.error().Text();
  return p ? std::move(*p) : nullptr;
}

TEST(CallPool, OneThreadRunsInSubmissionOrder) {
  auto pool = MakePool(1, 100);
  ASSERT_TRUE(pool);
  std::vector<int> order;  // touched by the pool's one thread only
  std::promise<void> done;
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(pool->TrySubmit([&order, i] { order.push_back(i); }));
  ASSERT_TRUE(pool->TrySubmit([&] { done.set_value(); }));
  ASSERT_EQ(done.get_future().wait_for(10s), std::future_status::ready);
  ASSERT_EQ(order.size(), 50u);
  for (int i = 0; i < 50; ++i) EXPECT_EQ(order[i], i);
}

TEST(CallPool, AtMostItsSizeRunAtOnceAndThreadsAreFixed) {
  const size_t before = testutil::BaselineThreads();
  auto pool = MakePool(4, 1000);
  ASSERT_TRUE(pool);
  EXPECT_GE(ThreadCount(), before + 4);
  EXPECT_TRUE(testutil::ThreadsAtMost(before + 4));
  std::atomic<int> now{0}, peak{0}, done{0};
  for (int i = 0; i < 200; ++i) {
    ASSERT_TRUE(pool->TrySubmit([&] {
      int n = ++now;
      for (int p = peak; n > p && !peak.compare_exchange_weak(p, n);) {
      }
      std::this_thread::sleep_for(1ms);
      --now;
      ++done;
    }));
  }
  EXPECT_LE(ThreadCount(), before + 4);
  ASSERT_TRUE(Eventually([&] { return done == 200; }));
  EXPECT_LE(peak, 4);
  EXPECT_GE(peak, 2);
  EXPECT_GE(ThreadCount(), before + 4);
  EXPECT_TRUE(testutil::ThreadsAtMost(before + 4));
}

// A function submitted while the idle thread has been woken for another, but has not taken it
// yet, gets the other idle thread: it does not wait behind that function (a store write queued
// behind a deletion's completion that waits for a lock).
TEST(CallPool, AFunctionSubmittedWhileTheIdleThreadIsWokenGetsAThreadOfItsOwn) {
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    auto pool = MakePool(2, 100);
    ASSERT_TRUE(pool);
    // Both threads back at their wait.
    std::promise<void> warm;
    ASSERT_TRUE(pool->TrySubmit([&] { warm.set_value(); }));
    ASSERT_EQ(warm.get_future().wait_for(20s), std::future_status::ready);
    std::this_thread::sleep_for(20ms);
    // The first holds its thread; the second is submitted at once after it.
    Gate release, ran;
    ASSERT_TRUE(pool->TrySubmit([&] { release.Wait(20s); }));
    ASSERT_TRUE(pool->TrySubmit([&] { ran.Open(); }));
    const bool alongside = ran.Wait(20s);
    release.Open();
    ASSERT_TRUE(alongside) << "the second function waited for the first one's thread";
  }
}

TEST(CallPool, RefusesPastItsCapAndTakesWorkAgainOnceItDrains) {
  auto pool = MakePool(1, 2);
  ASSERT_TRUE(pool);
  Gate started, release;
  std::atomic<int> ran{0};
  ASSERT_TRUE(pool->TrySubmit([&] {
    started.Open();
    release.Wait();
    ++ran;
  }));
  ASSERT_TRUE(started.Wait());
  EXPECT_TRUE(pool->TrySubmit([&] { ++ran; }));
  EXPECT_TRUE(pool->TrySubmit([&] { ++ran; }));
  EXPECT_EQ(pool->Queued(), 2u);
  EXPECT_EQ(pool->Running(), 1u);
  bool destroyed = false;
  struct Flag {
    bool* f;
    ~Flag() {
      if (f) *f = true;
    }
  };
  auto flag = std::make_shared<Flag>(Flag{&destroyed});
  EXPECT_FALSE(pool->TrySubmit([&ran, flag = std::move(flag)] { ++ran; }));
  EXPECT_TRUE(destroyed);  // a refused function is destroyed, not kept
  release.Open();
  ASSERT_TRUE(Eventually([&] { return ran == 3; }));
  EXPECT_TRUE(Eventually([&] { return pool->Running() == 0; }));
  EXPECT_TRUE(pool->TrySubmit([&] { ++ran; }));
  EXPECT_TRUE(Eventually([&] { return ran == 4; }));
}

// TryStart never queues: a function it takes runs alongside the busy ones, and one that would
// wait (every thread running, or an idle one already promised to a queued function) is refused
// although the queue has room.
TEST(CallPool, TryStartTakesOnlyWhatAnIdleThreadRunsAtOnce) {
  auto pool = MakePool(2, 100);
  ASSERT_TRUE(pool);
  Gate first_started, second_started, release;
  ASSERT_TRUE(pool->TryStart([&] {
    first_started.Open();
    release.Wait(20s);
  }));
  ASSERT_TRUE(first_started.Wait(20s));
  ASSERT_TRUE(pool->TryStart([&] {
    second_started.Open();
    release.Wait(20s);
  }));
  ASSERT_TRUE(second_started.Wait(20s)) << "the second waited for the first one's thread";

  bool destroyed = false;
  struct Flag {
    bool* f;
    ~Flag() {
      if (f) *f = true;
    }
  };
  std::atomic<int> ran{0};
  auto flag = std::make_shared<Flag>(Flag{&destroyed});
  EXPECT_FALSE(pool->TryStart([&ran, flag = std::move(flag)] { ++ran; })) << "both threads run";
  EXPECT_TRUE(destroyed) << "a refused function is destroyed, not kept";
  // A queued function takes the thread that frees first, so TryStart still refuses.
  ASSERT_TRUE(pool->TrySubmit([&] { ++ran; }));
  EXPECT_FALSE(pool->TryStart([&] { ++ran; }));
  release.Open();
  ASSERT_TRUE(Eventually([&] { return ran == 1 && pool->Running() == 0; }));
  EXPECT_TRUE(pool->TryStart([&] { ++ran; }));
  EXPECT_TRUE(Eventually([&] { return ran == 2; }));

  pool->Stop();
  EXPECT_FALSE(pool->TryStart([&] { ++ran; })) << "stopped";
  EXPECT_EQ(ran, 2);
}

TEST(CallPool, FunctionsMaySubmitMore) {
  auto pool = MakePool(2, 10);
  ASSERT_TRUE(pool);
  std::promise<void> inner;
  ASSERT_TRUE(pool->TrySubmit([&] {
    EXPECT_TRUE(pool->InPool());
    EXPECT_TRUE(pool->TrySubmit([&] { inner.set_value(); }));
  }));
  EXPECT_EQ(inner.get_future().wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(pool->InPool());
}

TEST(CallPool, StopRunsWhatIsQueuedRefusesMoreAndJoins) {
  const size_t before = testutil::BaselineThreads();
  auto pool = MakePool(2, 100);
  ASSERT_TRUE(pool);
  Gate release;
  std::atomic<int> ran{0};
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(pool->TrySubmit([&] {
      release.Wait();
      ++ran;
    }));
  }
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(pool->TrySubmit([&] { ++ran; }));
  std::thread stopper([&] { pool->Stop(); });
  ASSERT_TRUE(Eventually([&] { return pool->Stopped(); }));
  EXPECT_FALSE(pool->TrySubmit([&] { ++ran; }));
  release.Open();
  stopper.join();
  EXPECT_EQ(ran, 22);
  EXPECT_TRUE(testutil::ThreadsAtMost(before)) << before << " before";
  pool->Stop();  // idempotent
  pool.reset();
  EXPECT_TRUE(testutil::ThreadsAtMost(before)) << before << " before";
}

TEST(CallPoolDeathTest, StopOnItsOwnThreadEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        auto pool = CallPool::New(1, 1);
        CallPool* p = pool->get();
        (void)p->TrySubmit([p] { p->Stop(); });
        std::this_thread::sleep_for(10s);
      },
      testing::ExitedWithCode(2), "CallPool::Stop called on one of its own threads");
}

// One test for the whole life of the process-wide pool: it is made once per process.
TEST(SharedCallPool, MadeOnFirstUseThenStoppedStartedAndStoppedAgain) {
  const size_t before = testutil::BaselineThreads();
  CallPool& lazy = SharedCallPool();
  EXPECT_EQ(lazy.threads(), CallPool::DefaultThreads());
  EXPECT_EQ(lazy.cap(), CallPool::kDefaultQueue);
  EXPECT_GE(CallPool::DefaultThreads(), 8u);
  auto refused = StartSharedCallPool(3, 5);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Text(), "asyncio: the shared call pool is running already");
  StopSharedCallPool();
  StopSharedCallPool();  // idempotent
  EXPECT_TRUE(testutil::ThreadsAtMost(before)) << before << " before";
  EXPECT_EQ(&SharedCallPool(), &lazy);
  EXPECT_FALSE(SharedCallPool().TrySubmit([] {}));

  ASSERT_TRUE(StartSharedCallPool(3, 5).has_value());
  CallPool& started = SharedCallPool();
  EXPECT_NE(&started, &lazy);
  EXPECT_EQ(started.threads(), 3u);
  EXPECT_EQ(started.cap(), 5u);
  EXPECT_GE(ThreadCount(), before + 3);
  EXPECT_TRUE(testutil::ThreadsAtMost(before + 3));
  std::promise<void> ran;
  ASSERT_TRUE(SharedCallPool().TrySubmit([&] { ran.set_value(); }));
  EXPECT_EQ(ran.get_future().wait_for(10s), std::future_status::ready);
  StopSharedCallPool();
  EXPECT_TRUE(testutil::ThreadsAtMost(before)) << before << " before";
}

}  // namespace
}  // namespace asyncio
