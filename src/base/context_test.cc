#include "base/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <tuple>

#include "base/timing_testutil.h"

namespace base {
namespace {

using namespace std::chrono_literals;

TEST(Context, BackgroundNeverEnds) {
  Context bg = Background();
  EXPECT_FALSE(bg.Done());
  EXPECT_FALSE(bg.Err().has_value());
  EXPECT_FALSE(bg.Deadline().has_value());
  EXPECT_FALSE(bg.WaitFor(5ms));
}

TEST(Context, CancelReachesChildrenNotParents) {
  auto [parent, cancel_parent] = WithCancel(Background());
  auto [child, cancel_child] = WithCancel(parent);
  auto [grandchild, cancel_gc] = WithTimeout(child, 1h);
  cancel_child();
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(grandchild.Done());
  EXPECT_FALSE(parent.Done());
  EXPECT_EQ(grandchild.Err()->Text(), "context canceled");
  EXPECT_TRUE(grandchild.Err()->Is(ErrorKind::kCanceled));
  cancel_child();  // again: harmless
  cancel_parent();
  EXPECT_EQ(child.Err()->Text(), "context canceled");
}

TEST(Context, DeadlineFiresOnTimeAndIsInherited) {
  EXPECT_TRUE(OnTimeInOneOf(3, [] {
    auto start = Clock::now();
    auto [ctx, cancel] = WithTimeout(Background(), 30ms);
    auto [child, cancel_child] = WithTimeout(ctx, 1h);
    EXPECT_EQ(child.Deadline(), ctx.Deadline());
    EXPECT_TRUE(child.WaitFor(10s));
    auto took = Clock::now() - start;
    EXPECT_GE(took, 30ms);
    EXPECT_EQ(ctx.Err()->Text(), "context deadline exceeded");
    EXPECT_TRUE(child.Err()->Is(ErrorKind::kDeadlineExceeded));
    return Within("deadline", took, 30ms + 20ms);
  }));
}

TEST(Context, PastDeadlineIsDoneAtOnce) {
  auto [ctx, cancel] = WithDeadline(Background(), Clock::now() - 1s);
  EXPECT_TRUE(ctx.Done());
  EXPECT_TRUE(ctx.Err()->Is(ErrorKind::kDeadlineExceeded));
}

TEST(Context, OnDoneRunsOnceAndNotAfterStop) {
  auto [ctx, cancel] = WithCancel(Background());
  std::atomic<int> runs{0}, stopped_runs{0};
  auto h = ctx.OnDone([&] { runs++; });
  auto h2 = ctx.OnDone([&] { stopped_runs++; });
  h2.Stop();
  std::thread t([c = cancel] { c(); });
  t.join();
  cancel();
  EXPECT_EQ(runs.load(), 1);
  EXPECT_EQ(stopped_runs.load(), 0);
  // Registered after the end: runs at once.
  int late = 0;
  auto h3 = ctx.OnDone([&] { late++; });
  EXPECT_EQ(late, 1);
}

TEST(Context, CancelWithErrorFirstReasonWins) {
  auto [ctx, cancel] = WithCancelError(Background());
  auto [child, cc] = WithCancel(ctx);
  cancel(Error("backend ended"));
  cancel(Error("second"));
  EXPECT_EQ(ctx.Err()->Text(), "backend ended");
  EXPECT_EQ(child.Err()->Text(), "backend ended");
}

TEST(Context, CancelWithErrorAndADeadlineEndsAtTheFirstOfThem) {
  auto [timed, cancel_timed] = WithCancelError(Background(), Clock::now() + 20ms);
  ASSERT_TRUE(timed.Deadline().has_value());
  EXPECT_TRUE(timed.WaitFor(10s));
  EXPECT_TRUE(timed.Err()->Is(ErrorKind::kDeadlineExceeded));
  cancel_timed(Error("late"));
  EXPECT_TRUE(timed.Err()->Is(ErrorKind::kDeadlineExceeded)) << "the first reason stays";

  auto [cut, cancel_cut] = WithCancelError(Background(), Clock::now() + 1h);
  cancel_cut(Error("backend ended"));
  EXPECT_EQ(cut.Err()->Text(), "backend ended");
}

TEST(Context, ValuesAreFoundThroughAncestors) {
  static const ContextKey<std::string> kName{"name"};
  static const ContextKey<int> kNumber{"number"};
  Context a = WithValue(Background(), kName, std::string("outer"));
  auto [b, cancel] = WithCancel(a);
  Context c = WithValue(b, kNumber, 7);
  Context d = WithValue(c, kName, std::string("inner"));
  EXPECT_EQ(*c.Value(kName), "outer");
  EXPECT_EQ(*d.Value(kName), "inner");
  EXPECT_EQ(*d.Value(kNumber), 7);
  EXPECT_EQ(a.Value(kNumber), nullptr);
  cancel();
  EXPECT_TRUE(d.Done()) << "a value context ends with its parent";
}

TEST(Context, WaitWakesOnCancelFromOtherThread) {
  auto [ctx, cancel] = WithCancel(Background());
  std::thread t([c = cancel] {
    std::this_thread::sleep_for(10ms);
    c();
  });
  ctx.Wait();
  EXPECT_TRUE(ctx.Done());
  t.join();
}

TEST(Context, StopWaitsForTheCallbackRunningOnAnotherThread) {
  auto [ctx, cancel] = WithCancel(Background());
  std::atomic<bool> running{false}, go_on{false}, finished{false};
  OnDoneHandle h = ctx.OnDone([&] {
    running = true;
    while (!go_on) std::this_thread::yield();
    std::this_thread::sleep_for(5ms);
    finished = true;
  });
  std::thread canceller([c = cancel] { c(); });
  while (!running) std::this_thread::yield();
  std::thread releaser([&] {
    std::this_thread::sleep_for(10ms);
    go_on = true;
  });
  h.Stop();
  EXPECT_TRUE(finished) << "Stop returned while the callback still ran";
  canceller.join();
  releaser.join();
}

TEST(Context, ACallbackMayLetGoOfItsOwnHandleAndScope) {
  auto [parent, cancel_parent] = WithCancel(Background());
  struct Child {
    Context ctx;
    CancelFunc cancel;
    OnDoneHandle first, self, last;
  };
  auto child = std::make_shared<Child>();
  std::tie(child->ctx, child->cancel) = WithCancel(parent);
  int others = 0;
  child->first = child->ctx.OnDone([&] { others++; });
  // The child's every reference, this callback's handle included, goes inside the callback.
  child->self = child->ctx.OnDone([&child] { child.reset(); });
  child->last = child->ctx.OnDone([&] { others++; });
  cancel_parent();
  EXPECT_EQ(child, nullptr);
  EXPECT_EQ(others, 1) << "a handle let go before its callback ran keeps it from running";
}

TEST(Context, StopTokenStopsWithTheContext) {
  auto [ctx, cancel] = WithCancel(Background());
  std::stop_token before = ctx.StopToken();
  EXPECT_TRUE(before.stop_possible());
  EXPECT_FALSE(before.stop_requested());
  cancel();
  EXPECT_TRUE(before.stop_requested());
  EXPECT_TRUE(ctx.StopToken().stop_requested()) << "a token got after the end";
  EXPECT_FALSE(Background().StopToken().stop_possible());
}

}  // namespace
}  // namespace base
