#include "asyncio/command.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "asyncio/executor.h"
#include "asyncio/procstat.h"
#include "asyncio/wait_testutil.h"
#include "base/command_testutil.h"
#include "base/unique_fd.h"

namespace asyncio {
namespace {

using namespace std::chrono_literals;
using base::testutil::Buffer;
using base::testutil::ProcState;

// The two ways to run a command: Command::Run on the calling thread, RunCommand on the shared
// executor. Every test below holds for both.
enum class Form { kBlocking, kAsync };

base::Status RunIn(Form form, const base::Context& ctx, const base::Command& cmd) {
  if (form == Form::kBlocking) return cmd.Run(ctx);
  auto result = std::make_shared<std::promise<base::Status>>();
  RunCommand(ctx, cmd, [result](base::Status st) {
    EXPECT_TRUE(Shared().InPool());
    result->set_value(std::move(st));
  });
  auto f = result->get_future();
  if (f.wait_for(120s) != std::future_status::ready) return base::Err("the run did not end");
  return f.get();
}

base::Command Sh(std::string script, base::Writer* out = nullptr, base::Writer* err = nullptr) {
  return base::Command{"/bin/sh", {"sh", "-c", std::move(script)}, out, err};
}

// The number after "<name>=" in a child's output ("child=123\n"); empty until its line is whole.
std::string Field(const std::string& data, const std::string& name) {
  size_t at = data.find(name + "=");
  if (at == std::string::npos) return "";
  at += name.size() + 1;
  size_t end = data.find('\n', at);
  return end == std::string::npos ? "" : data.substr(at, end - at);
}

// Ends its context at the first bytes it is given.
class CancelOnOutput final : public base::Writer {
 public:
  explicit CancelOnOutput(base::CancelFunc cancel) : cancel_(std::move(cancel)) {}
  base::Result<size_t> Write(const char*, size_t n) override {
    cancel_();
    return n;
  }

 private:
  base::CancelFunc cancel_;
};

class CommandTest : public ::testing::TestWithParam<Form> {
 protected:
  // Whatever a test did, every child it started has been reaped when the run answered.
  void TearDown() override { EXPECT_TRUE(base::testutil::NoChildren()); }
};

INSTANTIATE_TEST_SUITE_P(Forms, CommandTest, ::testing::Values(Form::kBlocking, Form::kAsync),
                         [](const auto& info) {
                           return info.param == Form::kBlocking ? "Blocking" : "Async";
                         });

// The errors of a run, one case per way it can end.
TEST_P(CommandTest, Ends) {
  enum Scope { kBackground, kEnded, kDeadline };
  enum Out { kBuffer, kFailing, kCancelling };  // kCancelling ends the scope at the first output
  struct Case {
    std::string name;
    base::Command cmd;
    Scope scope;
    Out out;
    std::string text;  // empty: success
    base::ErrorKind kind;
    int code, signal;  // the ExitStatus detail; both 0: none
  };
  const auto kNone = base::ErrorKind::kUnknown;
  const auto kCanceled = base::ErrorKind::kCanceled;
  const base::Command missing{"/nonexistent/prog", {}, nullptr, nullptr};
  const base::Command unknown{"no-such-program-here", {}, nullptr, nullptr};
  const Case cases[] = {
      {"success", Sh("echo fine"), kBackground, kBuffer, "", kNone, 0, 0},
      {"exit", Sh("exit 3"), kBackground, kBuffer, "exit status 3", kNone, 3, 0},
      {"signal", Sh("kill -TERM $$"), kBackground, kBuffer, "signal: terminated", kNone, -1,
       SIGTERM},
      {"missing", missing, kBackground, kBuffer,
       "exec /nonexistent/prog: no such file or directory", kNone, 0, 0},
      {"not in path", unknown, kBackground, kBuffer,
       "exec no-such-program-here: no such file or directory", kNone, 0, 0},
      {"writer fails", Sh("echo hello"), kBackground, kFailing, "sink is full", kNone, 0, 0},
      {"writer and child fail", Sh("echo hello; exit 4"), kBackground, kFailing, "exit status 4",
       kNone, 4, 0},
      {"ended before the start", Sh("echo started"), kEnded, kBuffer, "context canceled", kCanceled,
       0, 0},
      {"cancelled", Sh("echo ready; exec sleep 1000"), kBackground, kCancelling, "signal: killed",
       kCanceled, 0, 0},
      {"deadline", Sh("exec sleep 1000"), kDeadline, kBuffer, "signal: killed",
       base::ErrorKind::kDeadlineExceeded, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [ctx, cancel] = c.scope == kDeadline ? base::WithTimeout(base::Background(), 300ms)
                                              : base::WithCancel(base::Background());
    if (c.scope == kEnded) cancel();
    Buffer buffer;
    base::testutil::FailingWriter failing;
    CancelOnOutput cancelling(cancel);
    base::Writer* const writers[] = {&buffer, &failing, &cancelling};
    base::Command cmd = c.cmd;
    cmd.stdout_writer = writers[c.out];
    auto r = RunIn(GetParam(), ctx, cmd);
    cancel();
    if (c.text.empty()) {
      EXPECT_TRUE(r.has_value()) << r.error().Text();
      EXPECT_EQ(buffer.Data(), "fine\n");
      continue;
    }
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Text(), c.text);
    EXPECT_TRUE(c.kind == kNone || r.error().Is(c.kind));
    const auto* st = r.error().As<base::ExitStatus>();
    ASSERT_EQ(st != nullptr, c.code != 0 || c.signal != 0);
    if (st != nullptr) {
      EXPECT_EQ(st->code, c.code);
      EXPECT_EQ(st->signal, c.signal);
    }
    EXPECT_EQ(buffer.Data(), "");  // nothing started, or its output went elsewhere
  }
}

// Far more than a pipe holds, on both streams in turn: each pipe is read while the other is
// idle, so the child never stalls on a full one.
TEST_P(CommandTest, FloodOnBothPipes) {
  Buffer out, err;
  const std::string mib = "head -c 1048576 /dev/zero | tr '\\0' ";
  auto r = RunIn(GetParam(), base::Background(),
                 Sh(mib + "e >&2; " + mib + "o; " + mib + "e >&2", &out, &err));
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  const std::string o = out.Data(), e = err.Data();
  EXPECT_EQ(o.size(), 1u << 20);
  EXPECT_EQ(e.size(), 2u << 20);
  EXPECT_EQ(std::count(o.begin(), o.end(), 'o'), 1 << 20);
  EXPECT_EQ(std::count(e.begin(), e.end(), 'e'), 2 << 20);
}

// A grandchild that left the process group survives the kill and holds standard output open:
// the run gives up on the pipe wait_delay after the kill. Whether the child itself was killed
// or had exited by then decides the error.
TEST_P(CommandTest, GrandchildHoldingAPipeAfterTheKill) {
  struct Case {
    std::string name;
    std::string tail;  // what the child does after starting the grandchild
    std::string text;
  } cases[] = {
      {"killed", "wait", "signal: killed"},
      {"exited", "exit 0", "exec: output still open after the kill"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [ctx, cancel] = base::WithCancel(base::Background());
    Buffer out;
    // The grandchild speaks once it has left the group, so the kill cannot catch it first.
    base::Command cmd =
        Sh("echo sh=$$; setsid sh -c 'echo child=$$; exec sleep 1000' & " + c.tail, &out);
    cmd.wait_delay = 300ms;
    base::Status r;
    std::thread t([&, ctx = ctx] { r = RunIn(GetParam(), ctx, cmd); });
    const bool spoke =
        testutil::Eventually([&] { return !Field(out.Data(), "child").empty(); }, 30s);
    // A child that has exited is not reaped before the run ends: a zombie till then.
    const bool exited = c.tail == "wait" || !spoke || testutil::Eventually([&] {
                          return ProcState(Field(out.Data(), "sh")) == 'Z';
                        });
    const auto start = base::Clock::now();
    cancel();
    t.join();
    const auto took = base::Clock::now() - start;
    ASSERT_TRUE(spoke) << out.Data();
    ::kill(std::stoi(Field(out.Data(), "child")), SIGKILL);
    EXPECT_TRUE(exited);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Text(), c.text);
    EXPECT_TRUE(r.error().Is(base::ErrorKind::kCanceled));
    EXPECT_GE(took, 300ms);
    EXPECT_LT(took, 60s);
  }
}

// With an exit grace the run ends at the child's exit, though a background job of the child's
// holds both pipes: what the job writes within the grace is kept, the pipes are then closed, and
// the answer follows the exit status.
TEST_P(CommandTest, ExitGraceEndsTheRunAtTheExit) {
  const std::pair<std::string, std::string> cases[] = {{"exit 0", ""}, {"exit 3", "exit status 3"}};
  for (const auto& [tail, text] : cases) {
    SCOPED_TRACE(tail);
    Buffer out, err;
    // The job's pid stays its own when it execs sleep.
    base::Command cmd = Sh(
        "(sleep 0.1; echo late; echo late >&2; exec sleep 60) & echo job=$!; " + tail, &out, &err);
    cmd.exit_grace = 3s;
    const auto start = base::Clock::now();
    auto r = RunIn(GetParam(), base::Background(), cmd);
    const auto took = base::Clock::now() - start;
    const std::string job = Field(out.Data(), "job");
    ASSERT_FALSE(job.empty()) << out.Data();
    ::kill(std::stoi(job), SIGKILL);
    EXPECT_TRUE(base::testutil::EventuallyDead(job));
    if (text.empty()) {
      EXPECT_TRUE(r.has_value()) << r.error().Text();
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().Text(), text);
    }
    EXPECT_EQ(out.Data(), "job=" + job + "\nlate\n");
    EXPECT_EQ(err.Data(), "late\n");
    EXPECT_LT(took, 30s) << "the run waited for the job";
  }
}

// The child gets no descriptor of the program's beyond the three standard ones, not even one
// opened without close-on-exec.
TEST_P(CommandTest, NoDescriptorReachesTheChild) {
  base::UniqueFd leaky(::open("/dev/null", O_RDONLY));
  ASSERT_TRUE(leaky);
  Buffer out;
  auto r = RunIn(GetParam(), base::Background(), Sh("ls /proc/$$/fd; exit 0", &out));
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(out.Data(), "0\n1\n2\n");
}

// Many children wait at once on the executor, and no thread is added for them.
// With copy_after_answer the run answers at the child's exit, once what the child wrote is
// copied, and not at the end of the grace; what a background job of the child's writes later
// is copied on to the same writers (the job is not cut off), and done, which owns the writers
// here, is released once the job has closed the pipes.
TEST(RunCommand, CopyAfterAnswerCopiesABackgroundJobsOutput) {
  auto out = std::make_shared<Buffer>();
  auto err = std::make_shared<Buffer>();
  base::Command cmd =
      Sh("(sleep 2; echo late; echo late >&2) & echo job=$!; exit 3", out.get(), err.get());
  cmd.exit_grace = 60s;  // bounds the wait for the child's own output only
  cmd.copy_after_answer = true;
  struct Answer {
    base::Status st;
    std::string out;
  };
  auto answer = std::make_shared<std::promise<Answer>>();
  auto owner = std::make_shared<int>(0);  // stands for the writers' owner that done holds
  std::weak_ptr<int> held = owner;
  const auto start = base::Clock::now();
  RunCommand(base::Background(), cmd, [answer, out, err, owner](base::Status st) {
    answer->set_value({std::move(st), out->Data()});
  });
  owner.reset();
  auto f = answer->get_future();
  ASSERT_EQ(f.wait_for(120s), std::future_status::ready);
  const auto took = base::Clock::now() - start;
  Answer a = f.get();
  ASSERT_FALSE(a.st.has_value());
  EXPECT_EQ(a.st.error().Text(), "exit status 3");
  const std::string job = Field(a.out, "job");
  ASSERT_FALSE(job.empty()) << a.out;
  EXPECT_EQ(a.out, "job=" + job + "\n");
  EXPECT_LT(took, 30s) << "the answer waited for the grace";
  EXPECT_TRUE(out->WaitFor("late\n")) << out->Data();
  EXPECT_TRUE(err->WaitFor("late\n")) << err->Data();
  EXPECT_EQ(out->Data(), "job=" + job + "\nlate\n");
  EXPECT_EQ(err->Data(), "late\n");
  EXPECT_TRUE(base::testutil::EventuallyDead(job));
  EXPECT_TRUE(testutil::Eventually([&] { return held.expired(); }, 30s))
      << "done is still held after the pipes ended";
}

TEST(RunCommand, ManyChildrenWaitWithoutThreads) {
  constexpr int kRuns = 200;
  Shared();  // the executor's threads are there before the count at rest
  const size_t rest = testutil::BaselineThreads();
  struct Tally {
    std::atomic<int> ended{0};
    std::atomic<int> ok{0};
  };
  auto tally = std::make_shared<Tally>();
  for (int i = 0; i < kRuns; ++i) {
    RunCommand(base::Background(), base::Command{"sleep", {"sleep", "2"}, nullptr, nullptr},
               [tally](base::Status st) {
                 if (st) ++tally->ok;
                 ++tally->ended;
               });
  }
  size_t peak = 0;
  EXPECT_TRUE(testutil::Eventually(
      [&] {
        peak = std::max(peak, ThreadCount());
        return tally->ended.load() == kRuns;
      },
      120s));
  EXPECT_EQ(tally->ok.load(), kRuns);
  EXPECT_LE(peak, rest);
  EXPECT_TRUE(base::testutil::NoChildren());
}

}  // namespace
}  // namespace asyncio
