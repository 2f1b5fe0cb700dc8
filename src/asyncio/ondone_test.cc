#include "asyncio/ondone.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>

#include "asyncio/wait_testutil.h"

namespace asyncio {
namespace {

using namespace std::chrono_literals;
using testutil::Gate;

class DoneTest : public testutil::ExecutorTest {};

TEST_F(DoneTest, EndOfTheContextRunsTheFunctionOnTheStrand) {
  Strand strand = ex_->MakeStrand();
  auto [ctx, cancel] = base::WithCancel(base::Background());
  std::promise<bool> on_strand;
  DoneHandle h =
      PostOnDone(ctx, strand, [&] { on_strand.set_value(strand.running_in_this_thread()); });
  auto f = on_strand.get_future();
  EXPECT_EQ(f.wait_for(30ms), std::future_status::timeout);
  cancel();
  ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(f.get());
  EXPECT_FALSE(h.Stop());  // it ran
}

TEST_F(DoneTest, AnEndedContextPostsAtOnceAndADeadlineIsAnEnd) {
  std::atomic<int> ran{0};
  auto [ended, cancel] = base::WithCancel(base::Background());
  cancel();
  DoneHandle a = PostOnDone(ended, *ex_, [&] { ++ran; });
  auto [timed, tcancel] = base::WithTimeout(base::Background(), 20ms);
  DoneHandle b = PostOnDone(timed, *ex_, [&] { ++ran; });
  EXPECT_TRUE(testutil::Eventually([&] { return ran == 2; }));
  tcancel();
}

TEST_F(DoneTest, BackgroundContextNeverRuns) {
  std::atomic<bool> ran{false};
  DoneHandle h = PostOnDone(base::Background(), *ex_, [&] { ran = true; });
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(ran);
  EXPECT_TRUE(h.Stop());
}

TEST_F(DoneTest, StoppedBeforeTheEndOrBeforeItsTurnItNeverRuns) {
  std::atomic<int> ran{0};
  auto [ctx, cancel] = base::WithCancel(base::Background());
  DoneHandle early = PostOnDone(ctx, *ex_, [&] { ++ran; });
  EXPECT_TRUE(early.Stop());
  {
    DoneHandle dropped = PostOnDone(ctx, *ex_, [&] { ++ran; });
  }

  // Posted but not yet run: the strand is busy when the context ends.
  Strand strand = ex_->MakeStrand();
  Gate busy, release;
  boost::asio::post(strand, [&] {
    busy.Open();
    release.Wait();
  });
  ASSERT_TRUE(busy.Wait());
  DoneHandle late = PostOnDone(ctx, strand, [&] { ++ran; });
  cancel();
  EXPECT_TRUE(late.Stop());
  release.Open();
  std::promise<void> drained;
  boost::asio::post(strand, [&] { drained.set_value(); });
  ASSERT_EQ(drained.get_future().wait_for(10s), std::future_status::ready);
  EXPECT_EQ(ran, 0);
}

TEST_F(DoneTest, StopWaitsForAFunctionRunningElsewhereAndOwnerMayGoRightAfter) {
  auto [ctx, cancel] = base::WithCancel(base::Background());
  struct Owner {
    std::atomic<bool> finished{false};
  };
  auto owner = std::make_unique<Owner>();
  Gate started;
  DoneHandle h = PostOnDone(ctx, *ex_, [&started, o = owner.get()] {
    started.Open();
    std::this_thread::sleep_for(100ms);
    o->finished = true;
  });
  cancel();
  ASSERT_TRUE(started.Wait());
  EXPECT_FALSE(h.Stop());
  EXPECT_TRUE(owner->finished);
  owner.reset();  // safe: the function has returned
}

TEST_F(DoneTest, StoppedExecutorRunsNothing) {
  std::atomic<bool> ran{false};
  auto [ctx, cancel] = base::WithCancel(base::Background());
  DoneHandle h = PostOnDone(ctx, *ex_, [&] { ran = true; });
  ex_->Stop();
  cancel();
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace asyncio
