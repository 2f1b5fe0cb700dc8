#include "cmd/dellwyn-remote/server/readiness.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/manual_time.h"
#include "logutil/test_capture.h"

namespace dellwynremote::server {
namespace {

using namespace std::chrono_literals;
using pellix::dellwyn::remote::Config;
using pellix::dellwyn::remote::Session;

constexpr auto kInterval = 30s;

// Log lines in the program's text layout, debug ones included, with waits on their arrival.
struct Logs : logutil::Captured {
  Logs() { writer->SetLevel(logutil::Level::kDebug); }
};

// Records runs of firewalld.sh (with the running thread); other scripts are not used here.
class FakeExecutor final : public service::Executor {
 public:
  void Init(const base::Context&, const Config&, service::ScriptDone done) override {
    done(base::Ok());
  }
  void Deinit(const base::Context&, service::ScriptDone done) override { done(base::Ok()); }
  void Create(const base::Context&, const Session&, service::ScriptDone done) override {
    done(base::Ok());
  }
  void Connect(const base::Context&, const Session&, service::ScriptDone done) override {
    done(base::Ok());
  }
  void Disconnect(const base::Context&, const Session&, service::ScriptDone done) override {
    done(base::Ok());
  }
  base::Status Firewalld(const base::Context&) override {
    std::lock_guard lock(mu);
    runs.push_back(std::this_thread::get_id());
    if (fail) return base::Err("firewalld.sh failed");
    return base::Ok();
  }
  size_t Runs() {
    std::lock_guard lock(mu);
    return runs.size();
  }
  std::mutex mu;
  std::vector<std::thread::id> runs;
  bool fail = false;
};

// A firewalld link whose Watch fails a given number of times; the test plays its worker by
// calling the hooks and ending it.
class FakeLink final : public Firewalld {
 public:
  base::Status Open() override { return base::Ok(); }
  base::Status Close() override {
    std::lock_guard lock(mu);
    ++closes;
    done.reset();
    return base::Ok();
  }
  base::Status Watch(fwutil::FirewalldHooks h) override {
    std::function<void(const fwutil::FirewalldHooks&)> then;
    {
      std::lock_guard lock(mu);
      ++watches;
      hooks = h;
      if (watch_failures > 0) {
        --watch_failures;
        return base::Err("bus unreachable");
      }
      done = fwutil::Signal();
      then = on_watch;
    }
    if (then) then(h);
    return base::Ok();
  }
  std::optional<fwutil::Signal> Done() override {
    std::lock_guard lock(mu);
    return done;
  }
  std::optional<base::Error> Err() override { return base::Error("health check failed"); }
  void Iptables(const base::Context&, std::vector<std::string>,
                service::FirewallDone done) override {
    done(std::string());
  }
  void ZoneOfInterface(const base::Context&, std::string, service::FirewallDone done) override {
    done(std::string("public"));
  }

  fwutil::FirewalldHooks Hooks() {
    std::lock_guard lock(mu);
    return hooks;
  }
  void End() {
    std::lock_guard lock(mu);
    if (done) done->Close();
  }
  int Watches() {
    std::lock_guard lock(mu);
    return watches;
  }
  int Closes() {
    std::lock_guard lock(mu);
    return closes;
  }

  std::mutex mu;
  int watch_failures = 0;
  int watches = 0;
  int closes = 0;
  fwutil::FirewalldHooks hooks;
  std::optional<fwutil::Signal> done;
  std::function<void(const fwutil::FirewalldHooks&)> on_watch;
};

// The readiness task on its own thread, with a reader of the readiness queue.
class Readiness : public testing::Test {
 protected:
  void Start(bool firewalld_mode) {
    auto [ctx, cancel] = base::WithCancel(base::Background());
    ctx_ = ctx;
    cancel_ = cancel;
    FirewalldStarter starter;
    if (firewalld_mode) {
      starter = [this](const base::Context& c, int count, base::Duration interval) {
        return StartFirewalldDbus(c, count, interval, executor_, link_, logs_.log, &time_);
      };
    }
    ResetFunc reset = [this](const base::Context&) -> base::Status {
      ++resets_;
      if (reset_fails_) return base::Err("deinit.sh failed");
      return base::Ok();
    };
    worker_ = std::thread([this, reset, starter] {
      ReadinessWorker(ctx_, kInterval, readiness_, reset, starter, logs_.log, &time_);
    });
    reader_ = std::thread([this] {
      while (readiness_.Recv(ctx_).has_value()) {
        std::lock_guard lock(trues_mu_);
        ++trues_;
        trues_cv_.notify_all();
      }
    });
  }
  void TearDown() override {
    if (cancel_) cancel_();
    if (worker_.joinable()) worker_.join();
    if (reader_.joinable()) reader_.join();
  }
  // Moves the time on by one interval once n timers are waiting.
  void Tick(size_t n = 1) {
    ASSERT_TRUE(time_.AwaitPending(n));
    time_.Advance(kInterval);
  }

  base::ManualTime time_;
  Logs logs_;
  std::shared_ptr<FakeExecutor> executor_ = std::make_shared<FakeExecutor>();
  std::shared_ptr<FakeLink> link_ = std::make_shared<FakeLink>();
  base::Chan<bool> readiness_;
  std::atomic<int> resets_{0};
  // Values taken from the readiness queue; WaitTrues waits until n have come.
  int Trues() {
    std::lock_guard lock(trues_mu_);
    return trues_;
  }
  bool WaitTrues(int n) {
    std::unique_lock lock(trues_mu_);
    return trues_cv_.wait_for(lock, 30s, [&] { return trues_ >= n; });
  }
  std::mutex trues_mu_;
  std::condition_variable trues_cv_;
  int trues_ = 0;
  std::atomic<bool> reset_fails_{false};
  base::Context ctx_;
  base::CancelFunc cancel_;
  std::thread worker_;
  std::thread reader_;
};

TEST_F(Readiness, DirectModeRetriesAFailingReset) {
  reset_fails_ = true;
  Start(false);
  ASSERT_TRUE(logs_.WaitFor({"level=error", "msg=\"reset error\"", "error=\"deinit.sh failed\""}));
  Tick();
  ASSERT_TRUE(logs_.WaitFor({"msg=\"reset error\""}, 2));
  reset_fails_ = false;
  Tick();
  ASSERT_TRUE(logs_.WaitFor({"level=info", "msg=\"service ready\"", "firewall=direct"}));
  EXPECT_EQ(resets_, 3);
  ASSERT_TRUE(WaitTrues(1));
  EXPECT_EQ(Trues(), 1);
  time_.Advance(10 * kInterval);
  EXPECT_EQ(resets_, 3);
}

TEST_F(Readiness, FirewalldRunningAtStart) {
  Start(true);
  ASSERT_TRUE(logs_.WaitFor({"level=info", "msg=\"service ready\"", "firewall=firewalld"}));
  EXPECT_EQ(logs_.Count({"level=info", "msg=\"firewalld dbus ok\"", "reason=init"}), 1);
  EXPECT_EQ(resets_, 0);
  EXPECT_EQ(executor_->Runs(), 1u);
  ASSERT_TRUE(WaitTrues(1));
  EXPECT_EQ(Trues(), 1);

  // firewalld stopping, starting and reloading: one run of firewalld.sh each, nothing else.
  auto hooks = link_->Hooks();
  hooks.Stop();
  hooks.Start();
  hooks.Reload();
  for (const char* event : {"event=stop", "event=start", "event=reload"}) {
    EXPECT_EQ(logs_.Count({"level=debug", "msg=\"firewalld dbus triggered\"", event}), 1) << event;
  }
  EXPECT_EQ(logs_.Count({"level=debug", "msg=\"firewalld dbus ok\"", "reason=hook"}), 3);
  EXPECT_EQ(executor_->Runs(), 4u);
  executor_->fail = true;
  hooks.Reload();
  EXPECT_EQ(logs_.Count({"level=error", "msg=\"firewalld dbus error\"", "reason=hook",
                         "error=\"firewalld.sh failed\""}),
            1);
  hooks.Err(base::Error("name lost"));
  hooks.Err(std::nullopt);
  EXPECT_EQ(logs_.Count({"level=warning", "msg=\"firewalld dbus error\"", "reason=check",
                         "error=\"name lost\""}),
            1);
  EXPECT_EQ(logs_.Count({"level=info", "msg=\"firewalld dbus ok\"", "reason=check"}), 1);
  EXPECT_EQ(resets_, 0);
  ASSERT_TRUE(WaitTrues(1));
  EXPECT_EQ(Trues(), 1);
}

// Without firewalld at start: a fallback reset makes the service ready, attempts go on at once
// and then once per interval, and the late link sends no second readiness value.
TEST_F(Readiness, FirewalldAbsentAtStart) {
  link_->watch_failures = 3;
  Start(true);
  ASSERT_TRUE(logs_.WaitFor(
      {"level=warning", "msg=\"service ready sans firewall\"", "firewall=firewalld"}));
  EXPECT_EQ(resets_, 1);
  ASSERT_TRUE(logs_.WaitFor(
      {"level=error", "msg=\"firewalld dbus error\"", "reason=init", "stage=watch"}, 2));
  Tick(2);  // the readiness ticker and the attempts' ticker
  ASSERT_TRUE(logs_.WaitFor({"stage=watch"}, 3));
  Tick(2);
  ASSERT_TRUE(logs_.WaitFor({"level=info", "msg=\"service ready\"", "firewall=firewalld"}));
  EXPECT_EQ(logs_.Count({"msg=\"firewalld dbus ok\"", "reason=init"}), 1);
  EXPECT_EQ(link_->Watches(), 4);
  EXPECT_EQ(link_->Closes(), 3);  // each failed attempt leaves the link closed
  EXPECT_EQ(executor_->Runs(), 1u);
  EXPECT_EQ(resets_, 1);
  ASSERT_TRUE(WaitTrues(1));
  EXPECT_EQ(Trues(), 1);
}

// A hook that fires while the attempt still runs waits for it: the attempt's own run of
// firewalld.sh comes first.
TEST_F(Readiness, HookWaitsForTheAttempt) {
  std::thread early;
  std::thread::id hook_thread;
  link_->on_watch = [&](const fwutil::FirewalldHooks& h) {
    early = std::thread([h] { h.Reload(); });
    hook_thread = early.get_id();
  };
  Start(true);
  ASSERT_TRUE(logs_.WaitFor({"msg=\"firewalld dbus triggered\"", "event=reload"}));
  ASSERT_TRUE(logs_.WaitFor({"msg=\"firewalld dbus ok\"", "reason=hook"}));
  early.join();
  std::lock_guard lock(executor_->mu);
  ASSERT_EQ(executor_->runs.size(), 2u);
  EXPECT_NE(executor_->runs[0], hook_thread);
  EXPECT_EQ(executor_->runs[1], hook_thread);
}

// The link ending: "firewalld dbus reset", then at the next tick the link is closed and opened
// again, firewalld.sh runs again and the service reports ready again.
TEST_F(Readiness, LinkEndsAndIsReopened) {
  Start(true);
  ASSERT_TRUE(logs_.WaitFor({"msg=\"service ready\"", "firewall=firewalld"}));
  link_->End();
  ASSERT_TRUE(logs_.WaitFor(
      {"level=warning", "msg=\"firewalld dbus reset\"", "error=\"health check failed\""}));
  Tick();
  ASSERT_TRUE(logs_.WaitFor({"msg=\"service ready\"", "firewall=firewalld"}, 2));
  EXPECT_EQ(link_->Closes(), 1);
  EXPECT_EQ(link_->Watches(), 2);
  EXPECT_EQ(executor_->Runs(), 2u);
  EXPECT_EQ(resets_, 0);
  // The end of the scope ends the task and closes the link.
  cancel_();
  worker_.join();
  EXPECT_EQ(link_->Closes(), 2);
  EXPECT_TRUE(WaitTrues(2));
}

// A failing firewalld.sh fails the attempt at the configure stage: the fallback reset follows.
TEST_F(Readiness, ConfigureFailureFallsBackToReset) {
  executor_->fail = true;
  Start(true);
  ASSERT_TRUE(logs_.WaitFor({"level=error", "msg=\"firewalld dbus error\"", "reason=init",
                             "stage=configure", "error=\"firewalld.sh failed\""}));
  ASSERT_TRUE(logs_.WaitFor({"msg=\"service ready sans firewall\""}));
  EXPECT_EQ(resets_, 1);
  EXPECT_GE(link_->Closes(), 1);
}

}  // namespace
}  // namespace dellwynremote::server
