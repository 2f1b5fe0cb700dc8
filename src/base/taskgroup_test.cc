#include "base/taskgroup.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/thread.h"

namespace base {
namespace {

using namespace std::chrono_literals;

// A task that waits for the group's scope to end and then returns what `then` says.
TaskGroup::Task WaitThen(std::function<Status(const Context&)> then) {
  return [then](const Context& ctx) {
    if (!ctx.WaitFor(5s)) return Status(Err("scope never ended"));
    return then(ctx);
  };
}

TEST(TaskGroup, FirstToEndCancelsTheRestAndFirstRealErrorWins) {
  struct Case {
    std::string name;
    Status first;         // what the first task (ending after 10 ms) returns
    Status after_cancel;  // what a second task returns once the scope ended
    std::string want;     // Wait's error text; empty: OK
  };
  const std::vector<Case> cases = {
      {"ok then cancellations", Ok(), Err(Canceled()), ""},
      {"error then another error", Err("boom"), Err("later"), "boom"},
      {"cancellation then real error", Err(Canceled().Wrap("reading")), Err("later"), "later"},
      {"deadline counts as an error", Err(DeadlineExceeded()), Err(Canceled()),
       "context deadline exceeded"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    TaskGroup g(Background());
    g.Go("first", [&](const Context&) {
      std::this_thread::sleep_for(10ms);
      return tc.first;
    });
    g.Go("second", WaitThen([&](const Context&) {
           std::this_thread::sleep_for(5ms);
           return tc.after_cancel;
         }));
    g.Go("third", WaitThen([](const Context& ctx) { return ContextStatus(ctx); }));
    Status s = g.Wait();
    if (tc.want.empty()) {
      EXPECT_TRUE(s.has_value()) << s.error().Text();
    } else {
      ASSERT_FALSE(s.has_value());
      EXPECT_EQ(s.error().Text(), tc.want);
    }
    EXPECT_EQ(g.First(), "first");
    EXPECT_TRUE(g.Ctx().Done());
    auto third = g.StatusOf("third");
    ASSERT_TRUE(third.has_value());
    ASSERT_FALSE(third->has_value());
    EXPECT_TRUE(third->error().Is(ErrorKind::kCanceled));
    EXPECT_EQ(g.Outcomes().size(), 3u);
    EXPECT_FALSE(g.StatusOf("missing").has_value());
  }
}

TEST(TaskGroup, ParentCancelReachesTasksAndTasksMayStartTasks) {
  auto [parent, cancel] = WithCancel(Background());
  TaskGroup g(parent);
  std::atomic<bool> inner_ran{false};
  g.Go("outer", [&](const Context& ctx) {
    g.Go("inner", [&](const Context& ictx) {
      inner_ran = true;
      ictx.WaitFor(5s);
      return ContextStatus(ictx);
    });
    ctx.WaitFor(5s);
    return ContextStatus(ctx);
  });
  std::this_thread::sleep_for(10ms);
  EXPECT_EQ(g.First(), std::nullopt);
  cancel();
  EXPECT_TRUE(g.Wait().has_value());
  EXPECT_TRUE(inner_ran.load());
  EXPECT_EQ(g.Outcomes().size(), 2u);
}

TEST(TaskGroup, EmptyGroupAndDestructorCancels) {
  {
    TaskGroup g(Background());
    EXPECT_TRUE(g.Wait().has_value());
    EXPECT_EQ(g.First(), std::nullopt);
  }
  std::atomic<bool> ended{false};
  {
    TaskGroup g(Background());
    g.Go("forever", [&](const Context& ctx) {
      ctx.WaitFor(5s);
      ended = true;
      return ContextStatus(ctx);
    });
  }
  EXPECT_TRUE(ended.load());
}

TEST(TaskGroup, TaskWhoseThreadCannotStartEndsTheScopeWithItsError) {
  TaskGroup g(Background());
  std::atomic<bool> ran{false};
  g.Go("running", WaitThen([](const Context& ctx) { return ContextStatus(ctx); }));
  FailThreadStarts(1);
  g.Go("refused", [&](const Context&) {
    ran = true;
    return Ok();
  });
  FailThreadStarts(0);
  Status st = g.Wait();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(),
            "task refused: cannot start a thread: resource temporarily unavailable");
  EXPECT_FALSE(ran.load());
  EXPECT_EQ(g.First(), "refused");
  EXPECT_EQ(g.Outcomes().size(), 2u);
}

}  // namespace
}  // namespace base
