// The firewalld link and the firewalld-mode firewall against the fake firewalld on a private
// bus: the calls, every kind of fault the real firewalld does not produce, the health watch,
// and the bus going away and coming back.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <memory>
#include <mutex>
#include <thread>

#include "base/manual_time.h"
#include "cmd/dellwyn-remote/server/firewall.h"
#include "cmd/dellwyn-remote/server/firewall_testutil.h"
#include "dbus_harness.h"
#include "fwutil/firewalld.h"

namespace {

using dellwynremote::server::testutil::Iptables;
using dellwynremote::server::testutil::ZoneOfInterface;

using namespace std::chrono_literals;
using fwutil::FirewalldHooks;

// The hook calls, in order: "err:<text>", "err:none", "start", "stop", "reload".
class Events {
 public:
  FirewalldHooks Hooks(const std::string& tag = "") {
    FirewalldHooks h;
    h.Err = [this, tag](std::optional<base::Error> e) {
      Add(tag + "err:" + (e ? e->Text() : std::string("none")));
    };
    h.Start = [this, tag] { Add(tag + "start"); };
    h.Stop = [this, tag] { Add(tag + "stop"); };
    h.Reload = [this, tag] { Add(tag + "reload"); };
    return h;
  }
  bool WaitFor(size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 30s, [&] { return events_.size() >= n; });
  }
  std::vector<std::string> Get() {
    std::lock_guard lock(mu_);
    return events_;
  }

 private:
  void Add(std::string e) {
    std::lock_guard lock(mu_);
    events_.push_back(std::move(e));
    cv_.notify_all();
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> events_;
};

bool Fired(const std::optional<fwutil::Signal>& s, std::chrono::milliseconds limit = 30s) {
  if (!s) return false;
  auto [ctx, cancel] = base::WithTimeout(base::Background(), limit);
  auto r = s->Recv(ctx);
  return !r.has_value() && r.error().Is(base::ErrorKind::kClosed);
}

constexpr char kNotProvided[] =
    "The name org.fedoraproject.FirewallD1 was not provided by any .service files";

class FakeFirewalldTest : public testing::Test {
 protected:
  void SetUp() override {
    auto d = dbustest::TempDir("fwutil_fake");
    ASSERT_TRUE(d.has_value());
    dir_ = *d;
    auto b = dbustest::TestBus::Start(dir_);
    ASSERT_TRUE(b.has_value()) << b.error().Text();
    bus_ = std::move(*b);
    StartFake();
  }
  void TearDown() override {
    link_.reset();
    fake_.reset();
    bus_.reset();
    dbustest::RemoveAll(dir_);
  }
  void StartFake() {
    auto f = dbustest::FakeFirewalld::Start(dir_);
    ASSERT_TRUE(f.has_value()) << f.error().Text();
    fake_ = std::move(*f);
  }
  void MakeLink(base::Duration call_timeout = {}) {
    link_ = std::make_shared<fwutil::Firewalld>(fwutil::FirewalldOptions{&time_, call_timeout});
  }
  // A stand-in for iptables that prints its arguments, for the fallback.
  std::shared_ptr<dellwynremote::server::Direct> Fallback() {
    std::string path = dir_ + "/iptables";
    std::ofstream(path) << "#!/bin/sh\necho \"direct $*\"\n";
    ::chmod(path.c_str(), 0755);
    auto d = std::make_shared<dellwynremote::server::Direct>();
    d->IptablesCommand = path;
    return d;
  }
  static std::vector<std::string> Args(std::initializer_list<const char*> a) {
    return std::vector<std::string>(a.begin(), a.end());
  }

  std::string dir_;
  base::ManualTime time_;
  std::unique_ptr<dbustest::TestBus> bus_;
  std::unique_ptr<dbustest::FakeFirewalld> fake_;
  std::shared_ptr<fwutil::Firewalld> link_;
};

TEST_F(FakeFirewalldTest, CallsReachFirewalld) {
  MakeLink();
  ASSERT_TRUE(link_->Open().has_value());
  ASSERT_TRUE(fake_->Do("reply direct.passthrough ok Chain INPUT (policy ACCEPT)"));
  auto out = link_->Iptables(Args({"-L", "INPUT", "-n", "a b"}));
  ASSERT_TRUE(out.has_value()) << out.error().Text();
  EXPECT_EQ(*out, "Chain INPUT (policy ACCEPT)");
  auto zone = link_->ZoneOfInterface("eth0");
  ASSERT_TRUE(zone.has_value()) << zone.error().Text();
  EXPECT_EQ(*zone, "public");
  auto calls = fake_->Calls();
  ASSERT_TRUE(calls.has_value());
  EXPECT_EQ(*calls,
            (std::vector<std::string>{"getDefaultZone", "direct.passthrough ipv4 -L INPUT -n a b",
                                      "zone.getZoneOfInterface eth0"}));
  ASSERT_TRUE(fake_->Do("reply zone.getZoneOfInterface ok"));
  EXPECT_EQ(link_->ZoneOfInterface("eth0").error().Text(),
            "fwutil.Firewalld.zoneOfInterface empty zone");
}

// Faults of each call: error replies are call errors (a passthrough one a passthrough error),
// malformed replies and unanswered calls are the D-Bus client's errors.
TEST_F(FakeFirewalldTest, CallFaults) {
  MakeLink(1s);
  ASSERT_TRUE(link_->Open().has_value());
  struct Case {
    std::string name;
    std::string reply;
    std::function<base::Result<std::string>()> call;
    std::string text;  // empty: any text
    bool call_error;
    bool passthrough;
  };
  const Case cases[] = {
      {"passthrough error",
       "reply direct.passthrough error org.fedoraproject.FirewallD1.Exception COMMAND_FAILED: "
       "bad rule",
       [&] {
         return link_->Iptables(Args({"-A", "NOPE"}));
       },
       "COMMAND_FAILED: bad rule", true, true},
      {"zone error",
       "reply zone.getZoneOfInterface error org.fedoraproject.FirewallD1.Exception "
       "INVALID_INTERFACE: x",
       [&] { return link_->ZoneOfInterface("x"); }, "INVALID_INTERFACE: x", true, false},
      {"passthrough malformed", "reply direct.passthrough malformed",
       [&] { return link_->Iptables(Args({"-L"})); }, "", false, false},
      {"zone malformed", "reply zone.getZoneOfInterface malformed",
       [&] { return link_->ZoneOfInterface("eth0"); }, "", false, false},
      {"passthrough unanswered", "reply direct.passthrough noreply",
       [&] { return link_->Iptables(Args({"-L"})); }, "", false, false},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(fake_->Do(c.reply)) << c.name;
    auto r = c.call();
    ASSERT_FALSE(r.has_value()) << c.name;
    if (!c.text.empty()) {
      EXPECT_EQ(r.error().Text(), c.text) << c.name;
    }
    EXPECT_EQ(fwutil::IsFirewalldCall(r.error()), c.call_error)
        << c.name << ": " << r.error().Text();
    EXPECT_EQ(fwutil::IsFirewalldPassthrough(r.error()), c.passthrough) << c.name;
  }
  ASSERT_TRUE(
      fake_->Do("reply zone.getZoneOfInterface error org.fedoraproject.FirewallD1.Exception "
                "INVALID_INTERFACE: x"));
  EXPECT_EQ(fwutil::DBusErrorName(link_->ZoneOfInterface("x").error()),
            "org.fedoraproject.FirewallD1.Exception");
}

// A connect fails when firewalld does not answer getDefaultZone well, and leaves the link not
// connected.
TEST_F(FakeFirewalldTest, ConnectFaults) {
  MakeLink(1s);
  for (const char* reply : {"reply getDefaultZone error org.fedoraproject.FirewallD1.Exception "
                            "NOT_RUNNING",
                            "reply getDefaultZone malformed", "reply getDefaultZone noreply"}) {
    ASSERT_TRUE(fake_->Do(reply));
    auto r = link_->Open();
    ASSERT_FALSE(r.has_value()) << reply;
    EXPECT_FALSE(link_->Done().has_value()) << reply;
    auto i = link_->Iptables(Args({"-L"}));
    ASSERT_FALSE(i.has_value());
    EXPECT_TRUE(i.error().Is(base::ErrorKind::kClosed)) << i.error().Text();
  }
  ASSERT_TRUE(fake_->Do("reply getDefaultZone ok public"));
  EXPECT_TRUE(link_->Open().has_value());
}

// firewalld giving up its bus name and taking it again: the check of each signal reports the
// change, then the Stop or Start hook; while it is stopped failing checks do not end the link.
TEST_F(FakeFirewalldTest, StopAndStart) {
  MakeLink();
  Events ev;
  ASSERT_TRUE(link_->Watch(ev.Hooks()).has_value());
  ASSERT_TRUE(fake_->Do("release"));
  ASSERT_TRUE(ev.WaitFor(2));
  EXPECT_EQ(ev.Get(), (std::vector<std::string>{std::string("err:") + kNotProvided, "stop"}));
  auto i = link_->Iptables(Args({"-L"}));
  ASSERT_FALSE(i.has_value());
  EXPECT_EQ(i.error().Text(), kNotProvided);
  EXPECT_FALSE(fwutil::IsFirewalldPassthrough(i.error()));

  // Health ticks far past the failing window: the link stays.
  auto done = link_->Done();
  for (int k = 0; k < 3; ++k) {
    ASSERT_TRUE(time_.AwaitPending(1));
    time_.Advance(10s);
  }
  EXPECT_FALSE(Fired(done, 200ms));

  ASSERT_TRUE(fake_->Do("acquire"));
  ASSERT_TRUE(ev.WaitFor(4));
  EXPECT_EQ(ev.Get()[2], "err:none");
  EXPECT_EQ(ev.Get()[3], "start");
  EXPECT_TRUE(link_->Iptables(Args({"-L"})).has_value());
}

// A reload: the Reload hook after the check of that signal; Watch on a connected link only
// replaces the hooks.
TEST_F(FakeFirewalldTest, ReloadAndWatchReplacesHooks) {
  MakeLink();
  Events first, second;
  ASSERT_TRUE(link_->Watch(first.Hooks()).has_value());
  ASSERT_TRUE(fake_->Do("emit Reloaded"));
  ASSERT_TRUE(first.WaitFor(1));
  EXPECT_EQ(first.Get(), std::vector<std::string>{"reload"});
  ASSERT_TRUE(link_->Watch(second.Hooks()).has_value());
  ASSERT_TRUE(fake_->Do("emit Reloaded"));
  ASSERT_TRUE(second.WaitFor(1));
  EXPECT_EQ(second.Get(), std::vector<std::string>{"reload"});
  EXPECT_EQ(first.Get().size(), 1u);
  auto calls = fake_->Calls();
  ASSERT_TRUE(calls.has_value());
  // One check at connect and one per signal; no second connect.
  EXPECT_EQ(*calls,
            (std::vector<std::string>{"getDefaultZone", "getDefaultZone", "getDefaultZone"}));
}

// firewalld answering getDefaultZone with errors while it keeps its name: the first failing
// check reports it, the first one 10 s later ends the worker. The connection stays until
// Close; meanwhile iptables runs directly.
TEST_F(FakeFirewalldTest, FailingHealthEndsTheWorker) {
  MakeLink();
  Events ev;
  ASSERT_TRUE(link_->Watch(ev.Hooks()).has_value());
  auto fw = dellwynremote::server::NewFirewalld(link_, Fallback());
  ASSERT_TRUE(
      fake_->Do("reply getDefaultZone error org.fedoraproject.FirewallD1.Exception "
                "BROKEN"));
  ASSERT_TRUE(time_.AwaitPending(1));
  time_.Advance(10s);
  ASSERT_TRUE(ev.WaitFor(1));
  EXPECT_EQ(ev.Get(), std::vector<std::string>{"err:BROKEN"});
  auto done = link_->Done();
  EXPECT_FALSE(Fired(done, 100ms));
  ASSERT_TRUE(time_.AwaitPending(1));
  time_.Advance(10s);
  EXPECT_TRUE(Fired(done));

  EXPECT_TRUE(link_->Open().has_value());  // still connected: nothing changes
  EXPECT_TRUE(Fired(link_->Done()));
  EXPECT_EQ(link_->Iptables(Args({"-L"})).error().Text(), "BROKEN");
  auto out = Iptables(*fw, base::Background(), Args({"-L", "INPUT"}));
  ASSERT_TRUE(out.has_value()) << out.error().Text();
  EXPECT_EQ(*out, "direct -L INPUT\n");
  EXPECT_EQ(ZoneOfInterface(*fw, base::Background(), "eth0").error().Text(), "BROKEN");

  ASSERT_TRUE(link_->Close().has_value());
  EXPECT_FALSE(link_->Done().has_value());
  EXPECT_EQ(link_->Err()->Text(), "BROKEN");
  ASSERT_TRUE(fake_->Do("reply getDefaultZone ok public"));
  ASSERT_TRUE(link_->Open().has_value());
  EXPECT_FALSE(link_->Err().has_value());
}

// The firewalld-mode firewall: passthrough answers, iptables failures and malformed replies come
// from firewalld; no connection makes it run iptables directly. Zones never fall back.
TEST_F(FakeFirewalldTest, FirewallFallback) {
  MakeLink();
  auto fw = dellwynremote::server::NewFirewalld(link_, Fallback());
  const base::Context ctx = base::Background();
  // Not connected yet.
  EXPECT_EQ(*Iptables(*fw, ctx, Args({"-S"})), "direct -S\n");
  EXPECT_TRUE(ZoneOfInterface(*fw, ctx, "eth0").error().Is(base::ErrorKind::kClosed));
  ASSERT_TRUE(fw->Open().has_value());
  ASSERT_TRUE(fake_->Do("reply direct.passthrough ok from firewalld"));
  EXPECT_EQ(*Iptables(*fw, ctx, Args({"-S"})), "from firewalld");
  ASSERT_TRUE(
      fake_->Do("reply direct.passthrough error org.fedoraproject.FirewallD1.Exception "
                "COMMAND_FAILED: no chain"));
  auto failed = Iptables(*fw, ctx, Args({"-A", "NOPE"}));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().Text(), "COMMAND_FAILED: no chain");
  // firewalld took the call, whatever its reply: it is not run again directly.
  ASSERT_TRUE(fake_->Do("reply direct.passthrough malformed"));
  auto malformed = Iptables(*fw, ctx, Args({"-S"}));
  ASSERT_FALSE(malformed.has_value()) << *malformed;
  EXPECT_TRUE(fwutil::IsFirewalldSent(malformed.error())) << malformed.error().Text();
  // Refused before either runs.
  auto refused = Iptables(*fw, ctx, Args({"-L", "--modprobe=/bin/sh"}));
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().Is(base::ErrorKind::kInvalidArgument));
  auto [done_ctx, cancel] = base::WithCancel(ctx);
  cancel();
  EXPECT_TRUE(Iptables(*fw, done_ctx, Args({"-S"})).error().Is(base::ErrorKind::kCanceled));
  EXPECT_TRUE(ZoneOfInterface(*fw, done_ctx, "eth0").error().Is(base::ErrorKind::kCanceled));
  // After Close: direct again, and no Done.
  ASSERT_TRUE(fw->Close().has_value());
  EXPECT_FALSE(fw->Done().has_value());
  EXPECT_EQ(*Iptables(*fw, ctx, Args({"-S"})), "direct -S\n");
  auto calls = fake_->Calls();
  ASSERT_TRUE(calls.has_value());
  EXPECT_EQ(
      std::count(calls->begin(), calls->end(), "direct.passthrough ipv4 -L --modprobe=/bin/sh"), 0);
}

// One answer of an asynchronous call, kept for the test to wait on (the completion keeps the
// object, should the test end first).
class Outcome : public std::enable_shared_from_this<Outcome> {
 public:
  dellwynremote::service::FirewallDone Done() {
    return [self = shared_from_this()](base::Result<std::string> r) {
      std::lock_guard lock(self->mu_);
      self->result_ = std::move(r);
      self->cv_.notify_all();
    };
  }
  bool Has() {
    std::lock_guard lock(mu_);
    return result_.has_value();
  }
  std::optional<base::Result<std::string>> Wait() {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, 30s, [&] { return result_.has_value(); });
    return result_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<base::Result<std::string>> result_;
};

// Close while a call of the firewalld-mode firewall waits for firewalld: Close returns only
// once the call has its answer, whichever way the call ends (firewalld answers late, the D-Bus
// client's reply time-out, the bus lost), and a call that reached firewalld is never run again
// directly. A call made while Close waits does not reach firewalld: it runs directly.
TEST_F(FakeFirewalldTest, CloseWaitsForCallsInFlight) {
  enum End { kAnswer, kTimeout, kBusLost };
  struct Case {
    std::string name;
    End end;
    bool ok;
    std::string text;  // the output, or the error's text
  };
  const Case cases[] = {
      {"answered late", kAnswer, true, "from firewalld"},
      {"reply time-out", kTimeout, false, "Method call timed out"},
      {"bus lost", kBusLost, false, "dbus: connection closed"},  // the bus goes: the last case
  };
  const base::Context bg = base::Background();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MakeLink(c.end == kTimeout ? base::Duration(2s) : base::Duration(120s));
    auto fw = dellwynremote::server::NewFirewalld(link_, Fallback());
    ASSERT_TRUE(link_->Open().has_value());
    ASSERT_TRUE(fake_->Do("reply direct.passthrough noreply"));
    auto call = std::make_shared<Outcome>();
    fw->Iptables(bg, Args({"-A", "INPUT", "-j", "ACCEPT"}), call->Done());
    bool held = false;  // the fake logs a call when it holds it
    for (int i = 0; i < 3000 && !held; ++i) {
      auto got = fake_->Calls();
      ASSERT_TRUE(got.has_value());
      held = std::count(got->begin(), got->end(), "direct.passthrough ipv4 -A INPUT -j ACCEPT");
      if (!held) std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(held);

    std::atomic<bool> closed{false};
    bool answered_before = false;
    std::thread closer([&] {
      EXPECT_TRUE(link_->Close().has_value());
      answered_before = call->Has();
      closed = true;
    });
    // Close has begun once the link shows no connection.
    for (int i = 0; i < 3000 && link_->Done().has_value(); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_FALSE(link_->Done().has_value());
    EXPECT_EQ(Iptables(*fw, bg, Args({"-S"})).value_or("?"), "direct -S\n");
    // (No ASSERT while the closer runs: it is joined below.)
    const auto calls = fake_->Calls().value_or(std::vector<std::string>{"no answer"});
    EXPECT_EQ(calls, std::vector<std::string>{}) << "a call reached firewalld while Close ran";
    if (c.end != kTimeout) {
      std::this_thread::sleep_for(200ms);
      EXPECT_FALSE(closed.load()) << "Close returned before the call's answer";
      EXPECT_FALSE(call->Has());
    }
    if (c.end == kAnswer) {
      EXPECT_TRUE(fake_->Do("answer from firewalld"));
    } else if (c.end == kBusLost) {
      bus_->Kill();
    }
    closer.join();
    EXPECT_TRUE(answered_before) << "Close returned before the call's answer";
    auto r = call->Wait();
    ASSERT_TRUE(r.has_value());
    if (c.ok) {
      ASSERT_TRUE(r->has_value()) << r->error().Text();
      EXPECT_EQ(**r, c.text);
    } else {
      ASSERT_FALSE(r->has_value()) << "run again directly: " << **r;
      EXPECT_EQ(r->error().Text(), c.text);
    }
  }
}

// dbus-daemon killed: the link reports it (Done fires, a waiting call ends with the
// connection-closed error), and once the bus and firewalld are back a new Open recovers.
TEST_F(FakeFirewalldTest, BusKilledAndBack) {
  MakeLink();
  ASSERT_TRUE(link_->Open().has_value());
  ASSERT_TRUE(fake_->Do("reply direct.passthrough noreply"));
  base::Result<std::string> waiting;
  std::thread caller([&] { waiting = link_->Iptables(Args({"-L"})); });
  // The fake logs a call when it holds it.
  for (int i = 0; i < 300; ++i) {
    auto c = fake_->Calls();
    ASSERT_TRUE(c.has_value());
    if (std::count(c->begin(), c->end(), "direct.passthrough ipv4 -L")) break;
    std::this_thread::sleep_for(10ms);
  }
  auto done = link_->Done();
  bus_->Kill();
  caller.join();
  ASSERT_FALSE(waiting.has_value());
  EXPECT_TRUE(waiting.error().Is(base::ErrorKind::kClosed)) << waiting.error().Text();
  EXPECT_TRUE(Fired(done));
  EXPECT_TRUE(link_->Iptables(Args({"-L"})).error().Is(base::ErrorKind::kClosed));

  fake_.reset();
  ASSERT_TRUE(bus_->Restart().has_value());
  StartFake();
  ASSERT_TRUE(link_->Close().has_value());
  ASSERT_TRUE(link_->Open().has_value());
  EXPECT_TRUE(link_->Iptables(Args({"-L"})).has_value());
}

TEST_F(FakeFirewalldTest, BusUnreachable) {
  ::setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + dir_ + "/nothing.sock").c_str(), 1);
  MakeLink();
  auto r = link_->Open();
  ASSERT_FALSE(r.has_value());
  EXPECT_FALSE(link_->Done().has_value());
  Events ev;
  EXPECT_FALSE(link_->Watch(ev.Hooks()).has_value());
}

}  // namespace
