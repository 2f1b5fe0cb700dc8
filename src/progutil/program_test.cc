#include "progutil/program.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/timer.h"

namespace progutil {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// What happened, in order; written by the start-up thread, tasks and closers.
class Trail {
 public:
  void Add(std::string what) {
    std::lock_guard lock(mu_);
    items_.push_back(std::move(what));
    cv_.notify_all();
  }
  std::vector<std::string> Items() {
    std::lock_guard lock(mu_);
    return items_;
  }
  // Waits (bounded) until what is in the trail.
  bool WaitFor(const std::string& what) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(
        lock, 10s, [&] { return std::find(items_.begin(), items_.end(), what) != items_.end(); });
  }
  TaskHooks Hooks() {
    return {
        .started = [this](const std::string& name) { Add("started " + name); },
        .failed = [this](const std::string& name,
                         const base::Error& err) { Add("failed " + name + ": " + err.Text()); },
        .stopped = [this](const std::string& name) { Add("stopped " + name); },
    };
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> items_;
};

// A task that waits (bounded) for the program scope to end, then returns what then returns.
Program::Task WaitThen(std::function<base::Status()> then = [] { return base::Status(); }) {
  return [then](const base::Context& ctx) {
    if (!ctx.WaitFor(10s)) return base::Status(base::Err("scope never ended"));
    return then();
  };
}

std::string Text(const base::Status& st) { return st ? "OK" : st.error().Text(); }

// An object that notes its release.
struct Kept {
  Kept(Trail& t, std::string n) : trail(t), name(std::move(n)) {}
  ~Kept() { trail.Add("release " + name); }
  Trail& trail;
  std::string name;
};

TEST(Program, TheWayOutRunsInReverseAfterEveryTaskAlsoWhenTheStartFails) {
  struct Case {
    std::string name;
    int fail_at;  // the start fails after this many steps; 3: it succeeds
    std::string want;
    std::vector<std::string> trail;
  };
  const std::vector<Case> cases = {
      {"start fails at once", 0, "no host", {}},
      {"start fails after a closer and a kept object", 1, "no store", {"release cache", "close a"}},
      {"start fails with a task running",
       2,
       "no listener",
       {"started waiter", "stopped waiter", "release server", "release cache", "close b",
        "close a"}},
      {"a task ends the run",
       3,
       "OK",
       {"started waiter", "started quick", "stopped quick", "stopped waiter", "release server",
        "release cache", "close b", "close a"}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    Trail trail;
    base::Status st;
    {
      Program prog(trail.Hooks());
      st = prog.Run([&](Program& p) -> base::Status {
        if (tc.fail_at == 0) return base::Err("no host");
        p.Defer([&] { trail.Add("close a"); });
        p.Keep(std::make_unique<Kept>(trail, "cache"));
        if (tc.fail_at == 1) return base::Err("no store");
        Kept& server = p.Keep(std::make_unique<Kept>(trail, "server"));
        p.Go("waiter", WaitThen([&] {
               EXPECT_EQ(server.name, "server");  // still there while the tasks run
               return base::Ok();
             }));
        EXPECT_TRUE(trail.WaitFor("started waiter"));
        p.Defer([&] { trail.Add("close b"); });
        if (tc.fail_at == 2) return base::Err("no listener");
        p.Go("quick", [](const base::Context&) { return base::Ok(); });
        return base::Ok();
      });
      EXPECT_TRUE(prog.Ctx().Done());
    }
    EXPECT_EQ(Text(st), tc.want);
    // The destructor after Run repeats nothing.
    EXPECT_THAT(trail.Items(), ElementsAreArray(tc.trail));
  }
}

TEST(Program, WithoutRunTheDestructorTakesTheWayOut) {
  Trail trail;
  {
    Program prog;
    prog.Defer([&] { trail.Add("close a"); });
    prog.Keep(std::make_unique<Kept>(trail, "cache"));
    prog.Go("waiter", WaitThen([&] {
              trail.Add("waiter ended");
              return base::Ok();
            }));
    prog.Defer([&] { trail.Add("close b"); });
  }
  EXPECT_THAT(trail.Items(), ElementsAre("waiter ended", "release cache", "close b", "close a"));
}

TEST(Program, FirstTaskToEndEndsTheRestAndTheOutcomeIsTheirRealErrors) {
  struct Case {
    std::string name;
    base::Status first;   // what the first task returns, at once
    base::Status second;  // what the second returns once the scope has ended
    std::string want;
    std::vector<std::string> failed;  // the failed hook's calls
  };
  const std::vector<Case> cases = {
      {"success and a cancellation", base::Ok(), base::Err(base::Canceled()), "OK", {}},
      {"one error", base::Err("boom"), base::Err(base::Canceled()), "boom", {"failed first: boom"}},
      {"two errors, in the order the tasks ended",
       base::Err("boom"),
       base::Err("later"),
       "boom | later",
       {"failed first: boom", "failed second: later"}},
      {"an error that wraps a cancellation is an error",
       base::Err(base::Canceled().Wrap("store")),
       base::Ok(),
       "store: context canceled",
       {"failed first: store: context canceled"}},
      {"a call cut off by the stop is no error, however wrapped",
       base::Ok(),
       base::Err(base::Canceled().Wrap("GET /x giving up after 1 attempt(s)")),
       "OK",
       {}},
      {"a deadline is an error",
       base::Err(base::DeadlineExceeded()),
       base::Ok(),
       "context deadline exceeded",
       {"failed first: context deadline exceeded"}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    Trail trail;
    Program prog(trail.Hooks());
    base::Status st = prog.Run([&](Program& p) {
      p.Go("second", WaitThen([&] { return tc.second; }));
      p.Go("third", [](const base::Context& ctx) {
        ctx.Wait();
        return base::Status(base::Err(*ctx.Err()));
      });
      EXPECT_TRUE(trail.WaitFor("started second"));
      EXPECT_TRUE(trail.WaitFor("started third"));
      p.Go("first", [&](const base::Context&) { return tc.first; });
      return base::Ok();
    });
    EXPECT_EQ(Text(st), tc.want);
    std::vector<std::string> failed, stopped;
    for (const std::string& item : trail.Items()) {
      if (item.starts_with("failed ")) failed.push_back(item);
      if (item.starts_with("stopped ")) stopped.push_back(item);
    }
    EXPECT_THAT(failed, ElementsAreArray(tc.failed));
    ASSERT_EQ(stopped.size(), 3u);
    EXPECT_EQ(stopped.front(), "stopped first");
  }
}

// The signal tests run in a child process: a handler that was not installed, or not removed,
// must not end the test program.
class ProgramSignalTest : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// True when sig has its default action.
bool Default(int sig) {
  struct sigaction sa {};
  return ::sigaction(sig, nullptr, &sa) == 0 && sa.sa_handler == SIG_DFL;
}

// In the child: a run stopped by sig, sent twice. Writes what it saw to standard error and
// exits 0 when the run ended without error and sig has its default action again.
void StopTwice(int sig) {
  std::mutex mu;
  std::condition_variable cv;
  int arrived = 0;
  // A watcher of the test's own, to know when the second signal has been handled.
  auto seen = base::SignalWatcher::Install({sig}, [&](int) {
    std::lock_guard lock(mu);
    ++arrived;
    cv.notify_all();
  });
  if (!seen) _exit(3);
  Program prog;
  base::Status st = prog.Run([&](Program& p) {
    if (auto st = p.StopOnSignals([](int signo) { std::fprintf(stderr, "stop %d\n", signo); });
        !st) {
      return st;
    }
    p.Go("waiter", [&](const base::Context& ctx) {
      if (!ctx.WaitFor(10s)) return base::Status(base::Err("scope never ended"));
      // To this thread, which waits next in a call the thread sanitizer watches: a signal it
      // defers for a thread parked in a raw system call could otherwise arrive only after the
      // handlers are gone.
      ::raise(sig);
      std::unique_lock lock(mu);
      cv.wait_for(lock, 10s, [&] { return arrived == 2; });
      return base::Ok();
    });
    ::kill(::getpid(), sig);
    return base::Ok();
  });
  (*seen)->Stop();
  std::fprintf(stderr, "%s, %d arrived\n", Text(st).c_str(), arrived);
  _exit(st && arrived == 2 && Default(sig) ? 0 : 4);
}

TEST_P(ProgramSignalTest, StopSignalEndsTheRunAndOnStopHearsOnlyTheFirst) {
  int sig = GetParam();
  EXPECT_EXIT(StopTwice(sig), ::testing::ExitedWithCode(0),
              "^stop " + std::to_string(sig) + "\nOK, 2 arrived\n$");
}

INSTANTIATE_TEST_SUITE_P(StopSignals, ProgramSignalTest,
                         ::testing::Values(SIGINT, SIGTERM, SIGQUIT));

TEST_F(ProgramSignalTest, WithoutHandlersAStopSignalHasItsDefaultEffect) {
  auto run = [] {
    Program prog;
    (void)prog.Run([](Program& p) {
      p.Go("waiter", WaitThen());
      ::kill(::getpid(), SIGTERM);
      return base::Ok();
    });
    _exit(0);
  };
  EXPECT_EXIT(run(), ::testing::KilledBySignal(SIGTERM), "");
}

TEST_F(ProgramSignalTest, AStopSignalOnTheWayOutEndsNothingMore) {
  auto run = [] {
    Program prog;
    base::Status st = prog.Run([](Program& p) {
      // Arranged before the handlers, so it runs after the closers arranged later.
      p.Defer([] { ::raise(SIGTERM); });
      if (auto st = p.StopOnSignals(); !st) return st;
      p.Go("waiter", WaitThen());
      p.Cancel();
      return base::Ok();
    });
    _exit(st && Default(SIGTERM) ? 0 : 4);
  };
  EXPECT_EXIT(run(), ::testing::ExitedWithCode(0), "");
}

TEST_F(ProgramSignalTest, HangupCallsTheCallbackUntilTheRunEnds) {
  auto run = [] {
    Program prog;
    base::Status st = prog.Run([](Program& p) {
      if (auto st = p.OnHangup([&p] {
            std::fputs("reload\n", stderr);
            p.Cancel();
          });
          !st) {
        return st;
      }
      p.Go("waiter", WaitThen());
      ::kill(::getpid(), SIGHUP);
      return base::Ok();
    });
    _exit(st && Default(SIGHUP) && Default(SIGTERM) ? 0 : 4);
  };
  EXPECT_EXIT(run(), ::testing::ExitedWithCode(0), "^reload\n$");
}

// The bounded way out runs in a child process: past its bound it ends the process, and it
// stops the process's timer thread.
class ProgramBoundTest : public ::testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// What holds the way out of BoundedRun.
enum class Hold { kNothing, kCloser, kTimerThread, kLeftBehind };

std::string Joined(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& i : items) out += (out.empty() ? "" : ", ") + i;
  return out;
}

// In the child: a run under a bound whose one task returns result, with a kept object and a
// closer, and whose way out hold holds. The report writes the error and what happened before
// it to standard error, and with a stalled log it then waits as a report behind a log that
// takes nothing would, writing "late" after 20 s; a run that returns writes its result the
// same way and exits 0.
void BoundedRun(Hold hold, base::Status result, bool stalled_log) {
  Trail trail;
  Program prog(trail.Hooks());
  base::Status st = prog.Run([&](Program& p) -> base::Status {
    const base::Duration bound = hold == Hold::kLeftBehind ? base::Duration(1h) : 300ms;
    auto report = [&trail, stalled_log](const base::Error& err) {
      std::fprintf(stderr, "report: %s; %s\n", err.Text().c_str(), Joined(trail.Items()).c_str());
      if (stalled_log) {
        std::this_thread::sleep_for(20s);
        std::fprintf(stderr, "late\n");
      }
    };
    if (auto st = p.BoundStop(
            bound, [] { return base::Error("overrun"); }, report);
        !st) {
      return st;
    }
    p.Defer([&] { trail.Add("close"); });
    p.Keep(std::make_unique<Kept>(trail, "kept"));
    if (hold == Hold::kCloser) p.Defer([] { std::this_thread::sleep_for(1h); });
    if (hold == Hold::kTimerThread) {
      std::promise<void> started;
      base::AfterFunc(0s, [&started] {
        started.set_value();
        std::this_thread::sleep_for(1h);
      });
      started.get_future().wait();
    }
    p.Go("task", [&, hold, result](const base::Context&) {
      if (hold == Hold::kLeftBehind) p.LeftBehind();
      return result;
    });
    return base::Ok();
  });
  std::fprintf(stderr, "returned: %s; %s\n", Text(st).c_str(), Joined(trail.Items()).c_str());
  _exit(0);
}

TEST_F(ProgramBoundTest, PastItsBoundTheRunReportsItsErrorAndEndsTheProcessAtOnce) {
  struct Case {
    std::string name;
    Hold hold;
    base::Status result;
    int status;
    std::string out;  // standard error, whole
    bool stalled_log = false;
  };
  const std::string ran = "started task, stopped task";
  const std::vector<Case> cases = {
      {"nothing holds it: the way out as without a bound", Hold::kNothing, base::Ok(), 0,
       "returned: OK; " + ran + ", release kept, close"},
      {"a closer never returns", Hold::kCloser, base::Ok(), 1,
       "report: overrun; " + ran + ", release kept"},
      {"a closer never returns after a task failed", Hold::kCloser, base::Err("boom"), 1,
       "report: boom; started task, failed task: boom, stopped task, release kept"},
      {"the timer thread never returns", Hold::kTimerThread, base::Ok(), 1,
       "report: overrun; " + ran + ", release kept, close"},
      {"work left behind: nothing is torn down", Hold::kLeftBehind, base::Err("boom"), 1,
       "report: boom; started task, failed task: boom, stopped task"},
      {"the report waits for a log that takes nothing: the end does not", Hold::kCloser, base::Ok(),
       1, "report: overrun; " + ran + ", release kept", true},
      {"the same for work left behind", Hold::kLeftBehind, base::Err("boom"), 1,
       "report: boom; started task, failed task: boom, stopped task", true},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    EXPECT_EXIT(BoundedRun(tc.hold, tc.result, tc.stalled_log),
                ::testing::ExitedWithCode(tc.status), "^" + tc.out + "\n$");
  }
}

}  // namespace
}  // namespace progutil
