#include "asyncio/executor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "asyncio/procstat.h"
#include "asyncio/wait_testutil.h"

namespace asyncio {
namespace {

using namespace std::chrono_literals;

using testutil::Eventually;
using testutil::Gate;

TEST(Executor, PostedFunctionsRunOnThePoolsThreadsOnly) {
  const size_t before = testutil::BaselineThreads();
  auto ex = Executor::New(4);
  ASSERT_TRUE(ex.has_value()) << ex.error().Text();
  EXPECT_EQ((*ex)->threads(), 4u);
  EXPECT_GE(ThreadCount(), before + 4);
  EXPECT_TRUE(testutil::ThreadsAtMost(before + 4));
  std::mutex mu;
  std::set<std::thread::id> ids;
  std::atomic<int> ran{0}, outside{0};
  for (int i = 0; i < 1000; ++i) {
    ASSERT_TRUE((*ex)->Post([&, e = ex->get()] {
      if (!e->InPool()) ++outside;
      {
        std::lock_guard lock(mu);
        ids.insert(std::this_thread::get_id());
      }
      ++ran;
    }));
  }
  ASSERT_TRUE(Eventually([&] { return ran == 1000; }));
  EXPECT_EQ(outside, 0);
  EXPECT_FALSE((*ex)->InPool());
  std::lock_guard lock(mu);
  EXPECT_LE(ids.size(), 4u);
  EXPECT_EQ(ids.count(std::this_thread::get_id()), 0u);
}

TEST(Executor, StrandRunsItsHandlersOneAtATimeInPostOrder) {
  auto ex = Executor::New(4);
  ASSERT_TRUE(ex.has_value());
  Strand strand = (*ex)->MakeStrand();
  // Plain (unsynchronised) state, touched only on the strand: the strand's ordering is what
  // makes this safe, and ThreadSanitizer checks it.
  int inside = 0, overlaps = 0;
  std::vector<int> order[2];
  std::atomic<int> done{0};
  std::vector<std::thread> posters;
  for (int p = 0; p < 2; ++p) {
    posters.emplace_back([&, p] {
      for (int i = 0; i < 2000; ++i) {
        boost::asio::post(strand, [&, p, i] {
          if (inside++ != 0) ++overlaps;
          order[p].push_back(i);
          --inside;
          ++done;
        });
      }
    });
  }
  for (auto& t : posters) t.join();
  ASSERT_TRUE(Eventually([&] { return done == 4000; }));
  // Read the strand's state on the strand.
  std::promise<void> read;
  boost::asio::post(strand, [&] {
    EXPECT_EQ(overlaps, 0);
    for (const auto& o : order) {
      ASSERT_EQ(o.size(), 2000u);
      for (int i = 0; i < 2000; ++i) ASSERT_EQ(o[i], i);
    }
    read.set_value();
  });
  EXPECT_EQ(read.get_future().wait_for(10s), std::future_status::ready);
}

// Thousands of strands (a registry's devices) on a few threads: each strand's handlers run one
// at a time in the order they were posted, from two posting threads, and no more threads run
// than the pool has.
TEST(Executor, ManyStrandsOnFewThreadsEachKeepTheirOrder) {
  constexpr int kStrands = 2000, kPosts = 50;
  static constexpr int kTotal = kStrands * kPosts;
  const size_t before = testutil::BaselineThreads();
  auto made = Executor::New(4);
  ASSERT_TRUE(made.has_value());
  Executor& ex = **made;
  struct Counter {
    std::optional<Strand> strand;
    int next = 0;  // touched only by the strand's handlers
    bool ordered = true;
    std::atomic<int> running{0};
    bool overlapped = false;
  };
  std::vector<Counter> counters(kStrands);
  std::atomic<int> done{0};
  Gate all;  // opened by the last handler
  for (auto& c : counters) c.strand.emplace(ex.MakeStrand());
  std::vector<std::thread> posters;
  for (int t = 0; t < 2; ++t) {
    posters.emplace_back([&, t] {
      for (int s = t; s < kStrands; s += 2) {
        auto& c = counters[s];
        for (int i = 0; i < kPosts; ++i) {
          boost::asio::post(*c.strand, [&c, i, &done, &all] {
            if (c.running.fetch_add(1) != 0) c.overlapped = true;
            if (c.next != i) c.ordered = false;
            c.next = i + 1;
            c.running.fetch_sub(1);
            if (done.fetch_add(1) + 1 == kTotal) all.Open();
          });
        }
      }
    });
  }
  for (auto& p : posters) p.join();
  ASSERT_TRUE(all.Wait(60s));
  EXPECT_TRUE(testutil::ThreadsAtMost(before + 4));
  ex.Stop();  // every handler has run: the counters are read after the pool's threads
  for (const auto& c : counters) {
    EXPECT_TRUE(c.ordered);
    EXPECT_FALSE(c.overlapped);
    EXPECT_EQ(c.next, kPosts);
  }
}

// A handler that a strand's handler posts to its own strand runs after it, never inside it.
TEST(Executor, AHandlerPostedFromInsideItsStrandRunsAfterTheOneThatPostedIt) {
  auto made = Executor::New(1);
  ASSERT_TRUE(made.has_value());
  Strand strand = (*made)->MakeStrand();
  std::vector<int> order;  // touched on the strand only
  std::promise<std::vector<int>> finished;
  boost::asio::post(strand, [&] {
    boost::asio::post(strand, [&] {
      order.push_back(2);
      finished.set_value(order);
    });
    order.push_back(1);
  });
  auto got = finished.get_future();
  ASSERT_EQ(got.wait_for(60s), std::future_status::ready);
  EXPECT_EQ(got.get(), (std::vector<int>{1, 2}));
}

TEST(Executor, StopWaitsForRunningHandlersDropsQueuedOnesAndJoins) {
  const size_t before = testutil::BaselineThreads();
  auto made = Executor::New(2);
  ASSERT_TRUE(made.has_value());
  Executor& ex = **made;
  Gate started, release;
  std::atomic<bool> running_ended{false}, queued_ran{false};
  Strand strand = ex.MakeStrand();
  boost::asio::post(strand, [&] {
    started.Open();
    release.Wait();
    running_ended = true;
  });
  // Behind the blocked handler on the same strand: still queued when Stop comes.
  boost::asio::post(strand, [&] { queued_ran = true; });
  ASSERT_TRUE(started.Wait());
  std::thread stopper([&] { ex.Stop(); });
  ASSERT_TRUE(Eventually([&] { return ex.Stopped(); }));
  EXPECT_FALSE(ex.Post([&] { queued_ran = true; }));
  release.Open();
  stopper.join();
  EXPECT_TRUE(running_ended);
  EXPECT_FALSE(queued_ran);
  EXPECT_TRUE(testutil::ThreadsAtMost(before)) << before << " before";
  ex.Stop();  // idempotent
  EXPECT_TRUE(testutil::ThreadsAtMost(before)) << before << " before";
}

TEST(Executor, DestructionStopsAndJoins) {
  const size_t before = testutil::BaselineThreads();
  {
    auto ex = Executor::New(3);
    ASSERT_TRUE(ex.has_value());
    EXPECT_GE(ThreadCount(), before + 3);
    EXPECT_TRUE(testutil::ThreadsAtMost(before + 3));
  }
  EXPECT_TRUE(testutil::ThreadsAtMost(before)) << before << " before";
}

TEST(Executor, ZeroThreadsMeansOne) {
  auto ex = Executor::New(0);
  ASSERT_TRUE(ex.has_value());
  EXPECT_EQ((*ex)->threads(), 1u);
  std::promise<void> ran;
  ASSERT_TRUE((*ex)->Post([&] { ran.set_value(); }));
  EXPECT_EQ(ran.get_future().wait_for(10s), std::future_status::ready);
}

TEST(Executor, DefaultSizeIsTheHardwareButAtLeastTwo) {
  EXPECT_GE(DefaultThreads(), 2u);
  EXPECT_GE(DefaultThreads(), static_cast<size_t>(std::thread::hardware_concurrency()));
}

TEST(ExecutorDeathTest, StopOnItsOwnThreadEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        auto ex = Executor::New(1);
        Executor* e = ex->get();
        (void)e->Post([e] { e->Stop(); });
        std::this_thread::sleep_for(10s);
      },
      testing::ExitedWithCode(2), "Executor::Stop called on one of its own threads");
}

// One test for the whole life of the process-wide executor: it is made once per process.
TEST(SharedExecutor, MadeOnFirstUseThenStoppedStartedAndStoppedAgain) {
  const size_t before = testutil::BaselineThreads();
  Executor& lazy = Shared();
  EXPECT_EQ(lazy.threads(), DefaultThreads());
  EXPECT_EQ(&Shared(), &lazy);
  auto refused = StartShared(3);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Text(), "asyncio: the shared executor is running already");
  StopShared();
  StopShared();  // idempotent
  EXPECT_TRUE(testutil::ThreadsAtMost(before)) << before << " before";
  // Until a new start, the stopped executor is the shared one: nothing posted runs.
  EXPECT_EQ(&Shared(), &lazy);
  EXPECT_FALSE(Shared().Post([] {}));

  ASSERT_TRUE(StartShared(3).has_value());
  Executor& started = Shared();
  EXPECT_NE(&started, &lazy);
  EXPECT_TRUE(lazy.Stopped());  // the old reference stays valid
  EXPECT_EQ(started.threads(), 3u);
  EXPECT_GE(ThreadCount(), before + 3);
  EXPECT_TRUE(testutil::ThreadsAtMost(before + 3));
  std::promise<void> ran;
  ASSERT_TRUE(Shared().Post([&] { ran.set_value(); }));
  EXPECT_EQ(ran.get_future().wait_for(10s), std::future_status::ready);
  StopShared();
  EXPECT_TRUE(testutil::ThreadsAtMost(before)) << before << " before";
}

}  // namespace
}  // namespace asyncio
