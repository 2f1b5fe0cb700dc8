// firewalld mode end to end against the real firewalld, on a private bus, in network and mount
// namespaces of the test's own: the readiness task brings the link up and runs firewalld.sh,
// zones and iptables rules go through firewalld, and firewalld's reload, restart and the loss
// of the bus are handled. Where firewalld cannot run, the tests say why and skip.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

#include "base/manual_time.h"
#include "cmd/dellwyn-remote/server/firewall.h"
#include "cmd/dellwyn-remote/server/firewall_testutil.h"
#include "cmd/dellwyn-remote/server/readiness.h"
#include "cmd/dellwyn-remote/service/executor/executor.h"
#include "dbus_harness.h"
#include "fwutil/firewalld.h"
#include "logutil/test_capture.h"
#include "namespace_main.h"

namespace {

using dellwynremote::server::testutil::Iptables;
using dellwynremote::server::testutil::ZoneOfInterface;

using namespace std::chrono_literals;

// Log lines, debug ones included, with waits on their arrival.
struct Logs : logutil::Captured {
  Logs() {
    writer->SetLevel(logutil::Level::kDebug);
    limit = std::chrono::seconds(60);
  }
};

class Buffer final : public base::Writer {
 public:
  base::Result<size_t> Write(const char* buf, size_t n) override {
    std::lock_guard lock(mu_);
    data_.append(buf, n);
    return n;
  }
  std::string Data() {
    std::lock_guard lock(mu_);
    return data_;
  }

 private:
  std::mutex mu_;
  std::string data_;
};

std::vector<std::string> Args(std::initializer_list<const char*> a) {
  return std::vector<std::string>(a.begin(), a.end());
}

class RealFirewalldTest : public testing::Test {
 protected:
  void SetUp() override {
    SKIP_WITHOUT_NAMESPACES();
    auto d = dbustest::TempDir("fw_real");
    ASSERT_TRUE(d.has_value());
    dir_ = *d;
    auto b = dbustest::TestBus::Start(dir_);
    ASSERT_TRUE(b.has_value()) << b.error().Text();
    bus_ = std::move(*b);
    auto f = dbustest::RealFirewalld::Start(dir_);
    if (!f) GTEST_SKIP() << "firewalld cannot run here: " << f.error().Text();
    firewalld_ = std::move(*f);
  }
  void TearDown() override {
    if (cancel_) cancel_();
    if (worker_.joinable()) worker_.join();
    if (reader_.joinable()) reader_.join();
    fw_.reset();
    firewalld_.reset();
    bus_.reset();
    if (!dir_.empty()) dbustest::RemoveAll(dir_);
  }

  // The executor over hook scripts that note each run of firewalld.sh.
  std::shared_ptr<dellwynremote::service::Executor> Scripts() {
    for (const char* s : {"init.sh", "deinit.sh", "create.sh", "connect.sh", "disconnect.sh"}) {
      std::ofstream(dir_ + "/" + s) << "#!/bin/sh\nexit 0\n";
      ::chmod((dir_ + "/" + s).c_str(), 0755);
    }
    std::ofstream(dir_ + "/firewalld.sh")
        << "#!/bin/sh\necho run >> " << dir_ << "/firewalld.runs\necho configured\n";
    ::chmod((dir_ + "/firewalld.sh").c_str(), 0755);
    auto e = dellwynremote::executor::New(dir_, out_, out_);
    EXPECT_TRUE(e.has_value());
    return e ? *e : nullptr;
  }
  int FirewalldRuns() {
    std::ifstream in(dir_ + "/firewalld.runs");
    int n = 0;
    for (std::string l; std::getline(in, l);) ++n;
    return n;
  }
  // Starts the readiness task in firewalld mode.
  void StartReadiness() {
    auto executor = Scripts();
    ASSERT_TRUE(executor);
    auto link = std::make_shared<fwutil::Firewalld>();
    fw_ = dellwynremote::server::NewFirewalld(link,
                                              std::make_shared<dellwynremote::server::Direct>());
    auto [ctx, cancel] = base::WithCancel(base::Background());
    ctx_ = ctx;
    cancel_ = cancel;
    dellwynremote::server::FirewalldStarter starter =
        [this, executor](const base::Context& c, int count, base::Duration interval) {
          return dellwynremote::server::StartFirewalldDbus(c, count, interval, executor, fw_,
                                                           logs_.log, &time_);
        };
    dellwynremote::server::ResetFunc reset = [this](const base::Context&) {
      ++resets_;
      return base::Ok();
    };
    worker_ = std::thread([this, reset, starter] {
      dellwynremote::server::ReadinessWorker(ctx_, 30s, readiness_, reset, starter, logs_.log,
                                             &time_);
    });
    reader_ = std::thread([this] {
      while (readiness_.Recv(ctx_).has_value()) ++trues_;
    });
  }
  base::Result<std::pair<int, std::string>> FirewallCmd(std::vector<std::string> args) {
    args.insert(args.begin(), "firewall-cmd");
    return dbustest::RunProgram(args);
  }

  std::string dir_;
  std::unique_ptr<dbustest::TestBus> bus_;
  std::unique_ptr<dbustest::RealFirewalld> firewalld_;
  std::shared_ptr<dellwynremote::server::Firewalld> fw_;
  std::shared_ptr<Buffer> out_ = std::make_shared<Buffer>();
  Logs logs_;
  base::ManualTime time_;
  base::Chan<bool> readiness_;
  std::atomic<int> resets_{0};
  std::atomic<int> trues_{0};
  base::Context ctx_;
  base::CancelFunc cancel_;
  std::thread worker_;
  std::thread reader_;
};

TEST_F(RealFirewalldTest, EndToEnd) {
  StartReadiness();
  ASSERT_TRUE(logs_.WaitFor({"level=info", "msg=\"service ready\"", "firewall=firewalld"}))
      << logs_.All();
  EXPECT_EQ(logs_.Count({"msg=\"firewalld dbus ok\"", "reason=init"}), 1);
  EXPECT_EQ(resets_, 0);
  EXPECT_EQ(FirewalldRuns(), 1);
  EXPECT_NE(out_->Data().find("script=firewalld.sh handle=stdout configured\n"), std::string::npos);
  const base::Context ctx = base::Background();

  // Zones come from firewalld.
  ASSERT_EQ(dbustest::RunProgram({"ip", "link", "add", "pxbr0", "type", "bridge"})->first, 0);
  auto added = FirewallCmd({"--zone=trusted", "--add-interface=pxbr0"});
  ASSERT_TRUE(added.has_value());
  ASSERT_EQ(added->first, 0) << added->second;
  auto zone = ZoneOfInterface(*fw_, ctx, "pxbr0");
  ASSERT_TRUE(zone.has_value()) << zone.error().Text();
  EXPECT_EQ(*zone, "trusted");
  EXPECT_EQ(ZoneOfInterface(*fw_, ctx, "pxnothing").error().Text(),
            "fwutil.Firewalld.zoneOfInterface empty zone");

  // Rules go through firewalld's passthrough; iptables lists them back.
  ASSERT_TRUE(Iptables(*fw_, ctx, Args({"-N", "PELLIXTEST"})).has_value());
  auto rule = Iptables(*fw_, ctx, Args({"-A", "PELLIXTEST", "-s", "10.1.2.3/32", "-j", "ACCEPT"}));
  ASSERT_TRUE(rule.has_value()) << rule.error().Text();
  auto listed = Iptables(*fw_, ctx, Args({"-S", "PELLIXTEST"}));
  ASSERT_TRUE(listed.has_value());
  EXPECT_EQ(*listed, "-N PELLIXTEST\n-A PELLIXTEST -s 10.1.2.3/32 -j ACCEPT\n");
  EXPECT_EQ(dbustest::RunProgram({"iptables", "-S", "PELLIXTEST"})->second, *listed);
  auto failed = Iptables(*fw_, ctx, Args({"-A", "PELLIXNONE", "-j", "ACCEPT"}));
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(fwutil::IsFirewalldPassthrough(failed.error())) << failed.error().Text();
  EXPECT_NE(failed.error().Text().find("COMMAND_FAILED"), std::string::npos);

  // A reload: firewalld.sh runs again.
  auto reload = FirewallCmd({"--reload"});
  ASSERT_TRUE(reload.has_value());
  ASSERT_EQ(reload->first, 0) << reload->second;
  ASSERT_TRUE(logs_.WaitFor({"msg=\"firewalld dbus triggered\"", "event=reload"}));
  ASSERT_TRUE(logs_.WaitFor({"msg=\"firewalld dbus ok\"", "reason=hook"}));
  EXPECT_EQ(FirewalldRuns(), 2);

  // firewalld restarted: the Stop hook, then the Start hook, each running firewalld.sh; the
  // readiness task does nothing.
  firewalld_->Stop();
  ASSERT_TRUE(logs_.WaitFor({"msg=\"firewalld dbus triggered\"", "event=stop"}));
  ASSERT_TRUE(logs_.WaitFor({"level=warning", "msg=\"firewalld dbus error\"", "reason=check"}));
  // While firewalld is down, iptables runs directly.
  auto direct = Iptables(*fw_, ctx, Args({"-N", "PELLIXDIRECT"}));
  ASSERT_TRUE(direct.has_value()) << direct.error().Text();
  EXPECT_EQ(dbustest::RunProgram({"iptables", "-S", "PELLIXDIRECT"})->second, "-N PELLIXDIRECT\n");
  ASSERT_TRUE(firewalld_->Restart().has_value());
  ASSERT_TRUE(logs_.WaitFor({"msg=\"firewalld dbus triggered\"", "event=start"}));
  ASSERT_TRUE(logs_.WaitFor({"msg=\"firewalld dbus ok\"", "reason=hook"}, 3));
  EXPECT_EQ(FirewalldRuns(), 4);
  EXPECT_EQ(logs_.Count({"msg=\"firewalld dbus reset\""}), 0);
  EXPECT_EQ(resets_, 0);
  EXPECT_EQ(trues_, 1);
}

// The bus going away ends the link ("firewalld dbus reset"); once the bus and firewalld are
// back, the next pass opens the link again, runs firewalld.sh and reports ready again.
TEST_F(RealFirewalldTest, BusLostAndBack) {
  StartReadiness();
  ASSERT_TRUE(logs_.WaitFor({"msg=\"service ready\"", "firewall=firewalld"})) << logs_.All();
  bus_->Kill();
  ASSERT_TRUE(logs_.WaitFor({"level=warning", "msg=\"firewalld dbus reset\""})) << logs_.All();
  // While the link is down, iptables runs directly.
  auto direct = Iptables(*fw_, base::Background(), Args({"-N", "PELLIXDIRECT"}));
  EXPECT_TRUE(direct.has_value()) << direct.error().Text();
  firewalld_->Stop();
  ASSERT_TRUE(bus_->Restart().has_value());
  ASSERT_TRUE(firewalld_->Restart().has_value());
  ASSERT_TRUE(time_.AwaitPending(1));
  time_.Advance(30s);
  ASSERT_TRUE(logs_.WaitFor({"msg=\"service ready\"", "firewall=firewalld"}, 2)) << logs_.All();
  EXPECT_EQ(FirewalldRuns(), 2);
  EXPECT_EQ(resets_, 0);
  auto zone = ZoneOfInterface(*fw_, base::Background(), "pxnothing");
  EXPECT_EQ(zone.error().Text(), "fwutil.Firewalld.zoneOfInterface empty zone");
}

}  // namespace
