#include "asyncio/executor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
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
