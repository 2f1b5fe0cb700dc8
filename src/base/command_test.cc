#include "base/command.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <string>
#include <thread>

#include "base/command_testutil.h"

namespace base {
namespace {

using namespace std::chrono_literals;

using testutil::Buffer;
using testutil::FailingWriter;
using testutil::ProcState;

Command Sh(std::string script, Writer* out, Writer* err = nullptr) {
  return Command{"/bin/sh", {"sh", "-c", std::move(script)}, out, err};
}

// Arguments reach the program as given, one word each: no shell splits, expands or substitutes
// them.
TEST(Command, ArgumentsAreWordsNotShellText) {
  Buffer out;
  Command c{"printf", {"printf", "[%s]\\n", "a b", "", "$(id -u)", "*", "'q'"}, &out, nullptr};
  ASSERT_TRUE(c.Run(Background()).has_value());
  EXPECT_EQ(out.Data(), "[a b]\n[]\n[$(id -u)]\n[*]\n['q']\n");
}

// Separate writers get their own stream; one writer for both keeps the order of the writes.
TEST(Command, OutputStreams) {
  const std::string script = "echo out1; echo err1 >&2; echo out2; echo err2 >&2";
  Buffer out, err, both;
  ASSERT_TRUE(Sh(script, &out, &err).Run(Background()).has_value());
  EXPECT_EQ(out.Data(), "out1\nout2\n");
  EXPECT_EQ(err.Data(), "err1\nerr2\n");
  ASSERT_TRUE(Sh(script, &both, &both).Run(Background()).has_value());
  EXPECT_EQ(both.Data(), "out1\nerr1\nout2\nerr2\n");
}

// Standard input is empty, so a program that reads it ends at once.
TEST(Command, StandardInputIsEmpty) {
  Buffer out;
  ASSERT_TRUE((Command{"cat", {}, &out, nullptr}.Run(Background()).has_value()));
  EXPECT_EQ(out.Data(), "");
}

// A parent that ignores SIGPIPE (as every program does) does not pass that on: the child has
// no blocked signal and no ignored standard signal.
TEST(Command, ChildSignalsAtDefault) {
  struct sigaction old {};
  struct sigaction ign {};
  ign.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &ign, &old);
  Buffer out;
  auto r = Command{"grep", {"grep", "-E", "^Sig(Ign|Blk)", "/proc/self/status"}, &out, nullptr}.Run(
      Background());
  sigaction(SIGPIPE, &old, nullptr);
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  std::string data = out.Data();
  ASSERT_EQ(data.rfind("SigBlk:\t0000000000000000\nSigIgn:\t", 0), 0u) << data;
  // glibc keeps its own two internal signals ignored; none of the ordinary ones is.
  unsigned long long ignored = std::stoull(data.substr(data.rfind('\t') + 1), nullptr, 16);
  EXPECT_EQ(ignored & ((1ull << 31) - 1), 0u) << data;
}

TEST(Command, Failures) {
  struct Case {
    std::string name;
    Command cmd;
    std::string text;
    int code;
    int signal;
  };
  const Case cases[] = {
      {"exit", Sh("exit 3", nullptr), "exit status 3", 3, 0},
      {"signal", Sh("kill -TERM $$", nullptr), "signal: terminated", -1, SIGTERM},
      {"missing", Command{"/nonexistent/prog", {}, nullptr, nullptr},
       "exec /nonexistent/prog: no such file or directory", 0, 0},
      {"not in path", Command{"no-such-program-here", {}, nullptr, nullptr},
       "exec no-such-program-here: no such file or directory", 0, 0},
  };
  for (const auto& c : cases) {
    auto r = c.cmd.Run(Background());
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().Text(), c.text) << c.name;
    const auto* st = r.error().As<ExitStatus>();
    if (c.code == 0 && c.signal == 0) {
      EXPECT_EQ(st, nullptr) << c.name;
    } else {
      ASSERT_NE(st, nullptr) << c.name;
      EXPECT_EQ(st->code, c.code) << c.name;
      EXPECT_EQ(st->signal, c.signal) << c.name;
    }
  }
}

// A failing writer fails a run that otherwise succeeded.
TEST(Command, WriterErrorFailsTheRun) {
  FailingWriter w;
  auto r = Sh("echo hello", &w).Run(Background());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "sink is full");
}

TEST(Command, EndedContextStartsNothing) {
  auto [ctx, cancel] = WithCancel(Background());
  cancel();
  Buffer out;
  auto r = Sh("echo started", &out).Run(ctx);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(ErrorKind::kCanceled));
  EXPECT_EQ(out.Data(), "");
}

// Cancelling kills the whole process group: a grandchild that keeps standard output open dies
// with the script, so the run ends at once instead of when the grandchild would.
TEST(Command, CancelKillsTheProcessGroup) {
  auto [ctx, cancel] = WithCancel(Background());
  Buffer out;
  Status result;
  std::thread t([&, ctx = ctx] { result = Sh("sleep 1000 & echo child=$!; wait", &out).Run(ctx); });
  ASSERT_TRUE(out.WaitFor("\n"));
  cancel();
  t.join();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().Text(), "signal: killed");
  EXPECT_TRUE(result.error().Is(ErrorKind::kCanceled));
  std::string data = out.Data();
  std::string pid = data.substr(6, data.find('\n') - 6);
  // Gone, or a zombie waiting for whoever adopted it.
  EXPECT_TRUE(testutil::EventuallyDead(pid)) << "grandchild " << pid << " state " << ProcState(pid);
}

// A grandchild that left the process group survives the kill and holds the pipe; the run gives
// up on the pipe wait_delay after the kill.
TEST(Command, PipeWaitAfterKillIsBounded) {
  auto [ctx, cancel] = WithCancel(Background());
  Buffer out;
  // The grandchild speaks once it has left the group, so the kill cannot catch it first.
  Command c = Sh("setsid sh -c 'echo child=$$; exec sleep 1000' & wait", &out);
  c.wait_delay = 300ms;
  Status r;
  Clock::duration took{};
  std::thread t([&, ctx = ctx] { r = c.Run(ctx); });
  ASSERT_TRUE(out.WaitFor("\n"));
  auto start = Clock::now();
  cancel();
  t.join();
  took = Clock::now() - start;
  std::string data = out.Data();
  ASSERT_NE(data.find('\n'), std::string::npos) << data;
  std::string pid = data.substr(6, data.find('\n') - 6);
  ::kill(std::stoi(pid), SIGKILL);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(ErrorKind::kCanceled)) << r.error().Text();
  EXPECT_GE(took, 300ms);
  EXPECT_LT(took, 60s);
}

// Many runs wait at once, each on its own caller's thread only.
TEST(Command, ManyAtOnce) {
  constexpr int kRuns = 50;
  std::vector<std::thread> threads;
  std::vector<Buffer> outs(kRuns);
  std::vector<Status> results(kRuns);
  for (int i = 0; i < kRuns; ++i) {
    threads.emplace_back([&, i] {
      results[i] =
          Command{"/bin/echo", {"echo", std::to_string(i)}, &outs[i], nullptr}.Run(Background());
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < kRuns; ++i) {
    EXPECT_TRUE(results[i].has_value()) << i;
    EXPECT_EQ(outs[i].Data(), std::to_string(i) + "\n");
  }
}

}  // namespace
}  // namespace base
