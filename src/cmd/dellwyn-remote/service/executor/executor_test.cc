#include "cmd/dellwyn-remote/service/executor/executor.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "asyncio/procstat.h"
#include "base/chan.h"
#include "base/command_testutil.h"

namespace dellwynremote::executor {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using pellix::dellwyn::remote::Config;
using pellix::dellwyn::remote::Session;

// Runs one of the executor's scripts that do not wait and waits for its end.
base::Status Wait(const std::function<void(service::ScriptDone)>& start) {
  base::Chan<base::Status> ended(1);
  start([ended](base::Status st) { (void)ended.TrySend(std::move(st)); });
  return *ended.Recv();
}

using base::testutil::Buffer;

const char* const kAll[] = {"init.sh",    "deinit.sh",     "create.sh",
                            "connect.sh", "disconnect.sh", "firewalld.sh"};

// Prints its first word and every argument in brackets on one line.
constexpr const char* kEcho =
    "#!/bin/sh\nfor a in \"$0\" \"$@\"; do printf '[%s]' \"$a\"; done\necho\n";

class Executor : public testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/executor_test.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    for (const char* s : kAll) Script(s, kEcho);
  }
  void TearDown() override { fs::remove_all(dir_); }

  void Script(const std::string& name, const std::string& body, mode_t mode = 0755) {
    std::string path = (dir_ / name).string();
    fs::remove_all(path);
    std::ofstream(path) << body;
    ::chmod(path.c_str(), mode);
  }
  std::shared_ptr<service::Executor> Make() {
    auto e = New(dir_.string(), out_, err_);
    EXPECT_TRUE(e.has_value()) << (e ? "" : e.error().Text());
    return e ? *e : nullptr;
  }
  std::string Path(const std::string& name) { return (dir_ / name).string(); }

  static Session Confirmed(bool connected) {
    Session s;
    s.set_id("s-1");
    s.mutable_config()->set_user_mac("aa:bb:cc:dd:ee:ff");
    s.mutable_config()->set_corvath_ip("10.9.0.1");
    s.mutable_config()->set_node_ip("10.9.0.2");
    s.mutable_config()->add_devices()->set_name("asked-only");
    s.mutable_state()->set_confirmed(true);
    s.mutable_state()->set_connected(connected);
    return s;
  }

  fs::path dir_;
  std::shared_ptr<Buffer> out_ = std::make_shared<Buffer>();
  std::shared_ptr<Buffer> err_ = std::make_shared<Buffer>();
};

TEST_F(Executor, NewRefusals) {
  EXPECT_EQ(New("", out_, err_).error().Text(), "invalid input");
  EXPECT_EQ(New(dir_.string(), nullptr, err_).error().Text(), "invalid input");
  EXPECT_EQ(New(dir_.string(), out_, nullptr).error().Text(), "invalid input");

  fs::create_directory(dir_ / "firewalld.sh.tmp");
  fs::remove(dir_ / "firewalld.sh");
  fs::rename(dir_ / "firewalld.sh.tmp", dir_ / "firewalld.sh");
  EXPECT_EQ(New(dir_.string(), out_, err_).error().Text(),
            "failed to find \"firewalld.sh\" in \"" + dir_.string() + "\": is dir");

  fs::remove(dir_ / "deinit.sh");
  EXPECT_EQ(New(dir_.string(), out_, err_).error().Text(),
            "failed to find \"deinit.sh\" in \"" + dir_.string() + "\": stat " + Path("deinit.sh") +
                ": no such file or directory");
}

// Each operation runs its own script with the argument vector built from the session or the
// settings: one word per value, empty values included, devices from the session's state.
TEST_F(Executor, ArgumentVectors) {
  auto e = Make();
  ASSERT_TRUE(e);
  Config config;
  config.set_bridge_ip("10.0.0.1/24");
  Session created;
  created.set_id("$(id) *");
  Session connect = Confirmed(false);
  connect.mutable_state()->add_devices()->set_name("eth 1");
  connect.mutable_state()->add_devices()->set_name("");
  Session bare = Confirmed(false);
  Session disconnect = Confirmed(true);
  disconnect.mutable_state()->add_devices()->set_name("br0");
  Session empty;  // no config, no state: refused by Connect, but Create passes an empty id
  const base::Context ctx = base::Background();

  struct Case {
    std::string name;
    std::function<base::Status()> run;
    std::string want;
  };
  const Case cases[] = {
      {"init", [&] { return Wait([&](service::ScriptDone d) { e->Init(ctx, config, d); }); },
       "script=init.sh handle=stdout [" + Path("init.sh") + "][-b][10.0.0.1/24]\n"},
      {"deinit", [&] { return Wait([&](service::ScriptDone d) { e->Deinit(ctx, d); }); },
       "script=deinit.sh handle=stdout [" + Path("deinit.sh") + "]\n"},
      {"create", [&] { return Wait([&](service::ScriptDone d) { e->Create(ctx, created, d); }); },
       "script=create.sh handle=stdout [" + Path("create.sh") + "][-s][$(id) *]\n"},
      {"create empty",
       [&] { return Wait([&](service::ScriptDone d) { e->Create(ctx, empty, d); }); },
       "script=create.sh handle=stdout [" + Path("create.sh") + "][-s][]\n"},
      {"connect", [&] { return Wait([&](service::ScriptDone d) { e->Connect(ctx, connect, d); }); },
       "script=connect.sh handle=stdout [" + Path("connect.sh") +
           "][-m][aa:bb:cc:dd:ee:ff][-d][eth 1][-d][][-l][10.9.0.1][-n][10.9.0.2]\n"},
      {"connect without devices",
       [&] { return Wait([&](service::ScriptDone d) { e->Connect(ctx, bare, d); }); },
       "script=connect.sh handle=stdout [" + Path("connect.sh") +
           "][-m][aa:bb:cc:dd:ee:ff][-l][10.9.0.1][-n][10.9.0.2]\n"},
      {"disconnect",
       [&] { return Wait([&](service::ScriptDone d) { e->Disconnect(ctx, disconnect, d); }); },
       "script=disconnect.sh handle=stdout [" + Path("disconnect.sh") +
           "][-m][aa:bb:cc:dd:ee:ff][-d][br0]\n"},
      {"firewalld", [&] { return e->Firewalld(ctx); },
       "script=firewalld.sh handle=stdout [" + Path("firewalld.sh") + "]\n"},
  };
  for (const auto& c : cases) {
    out_->Clear();
    auto r = c.run();
    EXPECT_TRUE(r.has_value()) << c.name << ": " << (r ? "" : r.error().Text());
    EXPECT_EQ(out_->Data(), c.want) << c.name;
  }
  EXPECT_EQ(err_->Data(), "");
}

TEST_F(Executor, ConnectStateChecksRunNothing) {
  auto e = Make();
  ASSERT_TRUE(e);
  Session unconfirmed = Confirmed(false);
  unconfirmed.mutable_state()->set_confirmed(false);
  const base::Context ctx = base::Background();
  const std::pair<base::Status, std::string> cases[] = {
      {Wait([&](service::ScriptDone d) { e->Connect(ctx, unconfirmed, d); }),
       "executor: connect failed unconfirmed session: s-1"},
      {Wait([&](service::ScriptDone d) { e->Connect(ctx, Confirmed(true), d); }),
       "executor: connect failed connected session: s-1"},
      {Wait([&](service::ScriptDone d) { e->Disconnect(ctx, unconfirmed, d); }),
       "executor: disconnect failed unconfirmed session: s-1"},
      {Wait([&](service::ScriptDone d) { e->Disconnect(ctx, Confirmed(false), d); }),
       "executor: disconnect failed disconnected session: s-1"},
  };
  for (const auto& [r, want] : cases) {
    ASSERT_FALSE(r.has_value()) << want;
    EXPECT_EQ(r.error().Text(), want);
  }
  EXPECT_EQ(out_->Data(), "");
}

// Lines keep their newlines and get the prefix once, however the script splits its writes; an
// empty line gets the prefix alone; a last line without newline stays so; each stream has its
// own prefix.
TEST_F(Executor, PrefixedOutput) {
  Script("deinit.sh", "#!/bin/sh\nprintf 'a\\n\\nb'\nprintf 'e' >&2\nprintf 'rr\\n' >&2\n");
  Script("firewalld.sh", "#!/bin/sh\nprintf ab\nprintf 'c\\n'\n");
  Script("init.sh", "#!/bin/sh\nexit 0\n");
  auto e = Make();
  ASSERT_TRUE(e);
  ASSERT_TRUE(Wait([&](service::ScriptDone d) { e->Deinit(base::Background(), d); }).has_value());
  EXPECT_EQ(out_->Data(),
            "script=deinit.sh handle=stdout a\nscript=deinit.sh handle=stdout \n"
            "script=deinit.sh handle=stdout b");
  EXPECT_EQ(err_->Data(), "script=deinit.sh handle=stderr err\n");
  out_->Clear();
  ASSERT_TRUE(e->Firewalld(base::Background()).has_value());
  EXPECT_EQ(out_->Data(), "script=firewalld.sh handle=stdout abc\n");
  out_->Clear();
  ASSERT_TRUE(
      Wait([&](service::ScriptDone d) { e->Init(base::Background(), Config(), d); }).has_value());
  EXPECT_EQ(out_->Data(), "");
}

TEST_F(Executor, RunFailures) {
  Script("deinit.sh", "#!/bin/sh\necho failing >&2\nexit 3\n");
  Script("firewalld.sh", "#!/bin/sh\nkill -TERM $$\n");
  Script("create.sh", kEcho, 0644);
  auto e = Make();
  ASSERT_TRUE(e);
  fs::remove(dir_ / "init.sh");
  const std::pair<base::Status, std::string> cases[] = {
      {Wait([&](service::ScriptDone d) { e->Deinit(base::Background(), d); }), "exit status 3"},
      {e->Firewalld(base::Background()), "signal: terminated"},
      {Wait([&](service::ScriptDone d) { e->Create(base::Background(), Session(), d); }),
       "exec " + Path("create.sh") + ": permission denied"},
      {Wait([&](service::ScriptDone d) { e->Init(base::Background(), Config(), d); }),
       "exec " + Path("init.sh") + ": no such file or directory"},
  };
  for (const auto& [r, want] : cases) {
    ASSERT_FALSE(r.has_value()) << want;
    EXPECT_EQ(r.error().Text(), want);
  }
  EXPECT_EQ(err_->Data(), "script=deinit.sh handle=stderr failing\n");
}

// A script's end is its exit: one that leaves a background job holding its output answers by
// its exit status soon after, in both forms of a run, with the output it wrote.
TEST_F(Executor, ScriptEndsAtItsExit) {
  Script("create.sh", "#!/bin/sh\n(sleep 300) &\necho \"sh=$$\"\nexit 0\n");
  Script("firewalld.sh", "#!/bin/sh\n(sleep 300) &\necho \"sh=$$\"\nexit 4\n");
  auto e = Make();
  ASSERT_TRUE(e);
  struct Case {
    std::string script;
    std::function<base::Status(const base::Context&)> run;
    std::string text;  // empty: success
  };
  const Case cases[] = {
      {"create.sh",
       [&](const base::Context& ctx) {
         return Wait([&](service::ScriptDone d) { e->Create(ctx, Session(), d); });
       },
       ""},
      {"firewalld.sh", [&](const base::Context& ctx) { return e->Firewalld(ctx); },
       "exit status 4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    out_->Clear();
    // Bounded: without an end at the exit, the run would end at this deadline's kill.
    auto [ctx, cancel] = base::WithTimeout(base::Background(), 60s);
    const auto start = base::Clock::now();
    auto r = c.run(ctx);
    const auto took = base::Clock::now() - start;
    cancel();
    const std::string data = out_->Data();
    const std::string prefix = "script=" + c.script + " handle=stdout sh=";
    ASSERT_TRUE(data.starts_with(prefix) && data.ends_with("\n")) << data;
    const pid_t group = std::stoi(data.substr(prefix.size()));
    ::kill(-group, SIGKILL);  // the job
    EXPECT_LT(took, 30s) << "the run waited for the background job";
    if (c.text.empty()) {
      EXPECT_TRUE(r.has_value()) << r.error().Text();
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().Text(), c.text);
    }
  }
}

// A background job that the script leaves lives on after the run's answer: what it writes
// later reaches the writers in the script's form, in both forms of a run, and it is not cut off
// (it writes a file after its lines). At the answer the script's own line is there, the job's
// are not.
TEST_F(Executor, BackgroundJobOutputIsCopiedOn) {
  auto job = [&](const std::string& name) {
    return "#!/bin/sh\n(sleep 2; echo late; echo late >&2; echo alive > " + Path(name + ".alive") +
           ") &\necho started\nexit 0\n";
  };
  Script("create.sh", job("create"));
  Script("firewalld.sh", job("firewalld"));
  auto e = Make();
  ASSERT_TRUE(e);
  struct Case {
    std::string script;
    std::function<base::Status(const base::Context&)> run;
  };
  const Case cases[] = {
      {"create",
       [&](const base::Context& ctx) {
         return Wait([&](service::ScriptDone d) { e->Create(ctx, Session(), d); });
       }},
      {"firewalld", [&](const base::Context& ctx) { return e->Firewalld(ctx); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    out_->Clear();
    err_->Clear();
    const std::string out = "script=" + c.script + ".sh handle=stdout ";
    auto [ctx, cancel] = base::WithTimeout(base::Background(), 60s);
    auto r = c.run(ctx);
    cancel();  // the job outlives the caller's context too
    EXPECT_TRUE(r.has_value()) << r.error().Text();
    EXPECT_EQ(out_->Data(), out + "started\n");
    EXPECT_TRUE(out_->WaitFor(out + "late\n")) << out_->Data();
    EXPECT_EQ(out_->Data(), out + "started\n" + out + "late\n");
    EXPECT_TRUE(err_->WaitFor("script=" + c.script + ".sh handle=stderr late\n")) << err_->Data();
    std::string alive;
    for (int i = 0; i < 400 && alive.empty(); ++i) {
      std::ifstream f(Path(c.script + ".alive"));
      std::getline(f, alive);
      if (alive.empty()) std::this_thread::sleep_for(50ms);
    }
    EXPECT_EQ(alive, "alive") << "the job was cut off";
  }
}

// Cancelling the caller's context kills the script and its process group, and the operation
// returns the kill error; a grandchild that left the group and holds the pipe delays the
// return by the bounded wait only.
TEST_F(Executor, CancelKillsTheScript) {
  Script("connect.sh", "#!/bin/sh\nsleep 1000 &\necho started\nwait\n");
  // The grandchild speaks once it has left the group, so the kill cannot catch it first.
  Script("disconnect.sh", "#!/bin/sh\nsetsid sh -c 'echo child=$$; exec sleep 1000' &\nwait\n");
  auto e = Make();
  ASSERT_TRUE(e);
  {
    auto [ctx, cancel] = base::WithCancel(base::Background());
    base::Status r;
    std::thread t([&, ctx = ctx] {
      r = Wait([&](service::ScriptDone d) { e->Connect(ctx, Confirmed(false), d); });
    });
    ASSERT_TRUE(out_->WaitFor("started\n"));
    cancel();
    t.join();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Text(), "signal: killed");
    EXPECT_TRUE(r.error().Is(base::ErrorKind::kCanceled));
  }
  {
    out_->Clear();
    auto [ctx, cancel] = base::WithCancel(base::Background());
    base::Status r;
    auto start = base::Clock::now();
    std::thread t([&, ctx = ctx] {
      r = Wait([&](service::ScriptDone d) { e->Disconnect(ctx, Confirmed(true), d); });
    });
    ASSERT_TRUE(out_->WaitFor("\n"));
    cancel();
    t.join();
    auto took = base::Clock::now() - start;
    std::string data = out_->Data();
    auto at = data.find("child=");
    ASSERT_NE(at, std::string::npos) << data;
    ::kill(std::stoi(data.substr(at + 6)), SIGKILL);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().Is(base::ErrorKind::kCanceled)) << r.error().Text();
    EXPECT_GE(took, 5s) << "the pipe wait after the kill";
    EXPECT_LT(took, 120s);
  }
}

// Scripts that run hold no thread while they run: the shared executor watches them all, so the
// process has as many threads with fifty scripts running as with none.
TEST_F(Executor, RunningScriptsHoldNoThread) {
  const std::string hold = Path("hold");
  Script("create.sh", "#!/bin/sh\necho \"up $2\"\nwhile [ -e " + hold + " ]; do sleep 0.1; done\n");
  auto e = Make();
  ASSERT_TRUE(e);
  // The shared executor's threads are there before the count at rest.
  ASSERT_TRUE(Wait([&](service::ScriptDone d) { e->Deinit(base::Background(), d); }).has_value());
  std::ofstream(hold).close();
  const size_t rest = asyncio::ThreadCount();
  constexpr int kRuns = 50;
  base::Chan<base::Status> ended(kRuns);
  for (int i = 0; i < kRuns; ++i) {
    Session s;
    s.set_id("id" + std::to_string(i));
    e->Create(base::Background(), s, [ended](base::Status st) { (void)ended.TrySend(st); });
  }
  for (int i = 0; i < kRuns; ++i) {
    ASSERT_TRUE(out_->WaitFor("up id" + std::to_string(i) + "\n")) << i;
  }
  EXPECT_LE(asyncio::ThreadCount(), rest) << "threads while " << kRuns << " scripts run";
  fs::remove(hold);
  for (int i = 0; i < kRuns; ++i) {
    auto [limit, cancel] = base::WithTimeout(base::Background(), 60s);
    auto st = ended.Recv(limit);
    cancel();
    ASSERT_TRUE(st.has_value()) << i;
    EXPECT_TRUE(st->has_value()) << st->error().Text();
  }
}

// Many runs at once on one shared target: every write of whole lines reaches it whole, so every
// line is one of the scripts' lines with its own prefix.
TEST_F(Executor, HundredRunsAtOnce) {
  Script("create.sh",
         "#!/bin/sh\nfor i in 1 2 3; do echo \"out $2 $i\"; echo \"err $2 $i\" >&2; done\n");
  auto shared = std::make_shared<Buffer>();
  auto made = New(dir_.string(), shared, shared);
  ASSERT_TRUE(made.has_value());
  auto e = *made;
  constexpr int kRuns = 100;
  std::vector<base::Status> results(kRuns);
  std::vector<std::thread> threads;
  for (int i = 0; i < kRuns; ++i) {
    threads.emplace_back([&, i] {
      Session s;
      s.set_id("id" + std::to_string(i));
      results[i] = Wait([&](service::ScriptDone d) { e->Create(base::Background(), s, d); });
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < kRuns; ++i) EXPECT_TRUE(results[i].has_value()) << i;
  std::set<std::string> want;
  for (int i = 0; i < kRuns; ++i) {
    for (int k = 1; k <= 3; ++k) {
      want.insert("script=create.sh handle=stdout out id" + std::to_string(i) + " " +
                  std::to_string(k));
      want.insert("script=create.sh handle=stderr err id" + std::to_string(i) + " " +
                  std::to_string(k));
    }
  }
  std::multiset<std::string> got;
  std::istringstream in(shared->Data());
  for (std::string line; std::getline(in, line);) got.insert(line);
  EXPECT_EQ(got.size(), want.size());
  EXPECT_EQ(std::set<std::string>(got.begin(), got.end()), want);
}

}  // namespace
}  // namespace dellwynremote::executor
