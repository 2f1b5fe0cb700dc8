#include "cmd/tsy-devices/device/manager.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <map>
#include <set>
#include <thread>

#include "base/manual_time.h"
#include "base/status_code.h"
#include "cmd/tsy-devices/device/fakestore_testutil.h"
#include "logutil/adapter.h"
#include "logutil/logger.h"
#include "logutil/writer.h"

namespace tsydevices::device {
namespace {

using namespace std::chrono_literals;
using testutil::FakeStore;

Node_Reference Node(int n) {
  Node_Reference r;
  r.set_id("nodes-" + std::to_string(n));
  r.set_ip_address("10.8.0." + std::to_string(n));
  r.set_mac_address("02:00:00:00:00:0" + std::to_string(n));
  return r;
}

Nmap_Host Host(const std::string& ip, const std::string& mac) {
  Nmap_Host h;
  h.set_ip_address(ip);
  h.set_mac_address(mac);
  return h;
}

DevicesPublish_Request ScanOrder(int node, int64_t first, std::vector<Nmap_Host> hosts) {
  DevicesPublish_Request o;
  auto* s = o.mutable_nmap_scan();
  s->mutable_updated()->set_first(first);
  if (node > 0) *s->mutable_node() = Node(node);
  s->mutable_request()->add_targets("10.0.0.0/24");
  for (auto& h : hosts) *s->mutable_response()->add_hosts() = h;
  return o;
}

// A manager over a fake store on a manual clock, running its loop on a thread of its own.
// Publish and Delete answered on the calling thread.
base::Result<DevicesPublish_Response> PublishAndWait(Manager& m, const base::Context& ctx,
                                                     const DevicesPublish_Request& o) {
  return Wait<DevicesPublish_Response>([&](auto done) { m.Publish(ctx, o, std::move(done)); });
}
base::Result<DevicesDelete_Response> DeleteAndWait(Manager& m, const base::Context& ctx,
                                                   const DevicesDelete_Request& r) {
  return Wait<DevicesDelete_Response>([&](auto done) { m.Delete(ctx, r, std::move(done)); });
}

struct Fixture {
  explicit Fixture(BackendMode mode = BackendMode::kRW, base::Duration flush = 1h,
                   std::shared_ptr<FakeStore> s = std::make_shared<FakeStore>(),
                   base::Duration refresh = 0s, logutil::FieldLoggerPtr log = nullptr)
      : store(std::move(s)) {
    if (mode == BackendMode::kRW) {
      backend.SetReadWrite(store);
    } else {
      backend.SetReadOnly(store);
    }
    std::tie(ctx, cancel) = base::WithCancel(base::Background());
    Config cfg;
    cfg.Logger = log ? std::move(log) : std::make_shared<logutil::Discard>();
    cfg.Context = ctx;
    cfg.backend = &backend;
    cfg.FlushInterval = flush;
    cfg.RefreshRate = refresh;
    cfg.Clock = &time;
    manager = std::move(*Manager::NewManager(std::move(cfg), executor.get()));
  }
  void Start() {
    ASSERT_TRUE(manager->Init(0s));
    switcher = std::thread([this] { (void)backend.Run(ctx); });
    loop = std::thread([this] { result = manager->Run(); });
  }
  ~Fixture() {
    cancel();
    if (loop.joinable()) loop.join();
    if (switcher.joinable()) switcher.join();
    manager.reset();
  }
  base::Result<DevicesPublish_Response> Publish(const DevicesPublish_Request& o) {
    return PublishAndWait(*manager, base::Background(), o);
  }
  std::shared_ptr<const pellix::tessary::Device> Load(const std::string& id) {
    DevicesLoad_Request r;
    r.set_id(id);
    auto resp = manager->Load(base::Background(), r);
    if (!resp) return nullptr;
    return std::make_shared<pellix::tessary::Device>(resp->device());
  }

  base::ManualTime time;
  std::unique_ptr<asyncio::Executor> executor = std::move(*asyncio::Executor::New(4));
  std::shared_ptr<FakeStore> store;
  Backend backend;
  base::Context ctx;
  base::CancelFunc cancel;
  std::unique_ptr<Manager> manager;
  std::thread switcher, loop;
  base::Status result;
};

// The number of threads of this process.
size_t Threads() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

int Code(const base::Error& e) { return e.Code().value_or(-1); }
int Code(base::StatusCode c) { return static_cast<int>(c); }

// The log lines that hold a text, caught from the logger it gives (debug level and up); it must
// outlive what logs there.
class CaughtLines {
 public:
  explicit CaughtLines(std::string text)
      : text_(std::move(text)),
        writer_(std::make_shared<logutil::Writer>([this](std::string_view line) {
          if (line.find(text_) == std::string_view::npos) return;
          std::lock_guard lock(mu_);
          lines_.emplace_back(line);
        })) {
    writer_->SetLevel(logutil::Level::kDebug);
  }
  logutil::FieldLoggerPtr Logger() const { return logutil::NewAdapter(writer_); }
  std::vector<std::string> Lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  const std::string text_;
  std::mutex mu_;
  std::vector<std::string> lines_;
  std::shared_ptr<logutil::Writer> writer_;
};

TEST(Manager, NewManagerRefusals) {
  Backend none;
  auto r =
      Manager::NewManager(std::make_shared<logutil::Discard>(), base::Background(), &none, 0s, 0s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "device.NewManager invalid backend");
  auto store = std::make_shared<FakeStore>();
  Backend b;
  b.SetReadWrite(store);
  auto l = Manager::NewManager(nullptr, base::Background(), &b, 0s, 0s);
  ASSERT_FALSE(l);
  EXPECT_EQ(l.error().Text(), "device.NewManager nil logger");
}

TEST(Manager, ScanSplitsByMacAndReportsUnseenDevices) {
  Fixture f;
  f.Start();
  const std::string a = "aa:00:00:00:00:01", b = "aa:00:00:00:00:02";
  ASSERT_TRUE(f.Publish(ScanOrder(
      1, 10,
      {Host("10.0.0.5", a), Host("10.0.0.6", a), Host("10.0.0.7", b), Host("10.0.0.8", "")})));
  EXPECT_EQ(f.manager->Len(), 2u);
  std::string ida = f.manager->Owner(a), idb = f.manager->Owner(b);
  ASSERT_FALSE(ida.empty());
  ASSERT_NE(ida, idb);
  auto va = f.Load(ida);
  ASSERT_TRUE(va);
  EXPECT_EQ(va->hosts_size(), 2);
  EXPECT_TRUE(va->flush());

  // Node 1 scans again without b: b gets one unavailability from node 1 with the scan's time.
  ASSERT_TRUE(f.Publish(ScanOrder(1, 20, {Host("10.0.0.5", a)})));
  auto vb = f.Load(idb);
  ASSERT_TRUE(vb);
  EXPECT_TRUE(vb->hosts(0).availability().empty());
  EXPECT_FALSE(f.Load(ida)->hosts(0).availability().empty());
  // A scan without any MAC host reports every device of the node's previous scan.
  ASSERT_TRUE(f.Publish(ScanOrder(1, 30, {Host("10.0.0.9", "")})));
  EXPECT_TRUE(f.Load(ida)->hosts(0).availability().empty());

  auto bad = f.Publish(ScanOrder(0, 40, {Host("10.0.0.5", a)}));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "device.Manager.handleNmapScan invalid message");
  EXPECT_EQ(Code(bad.error()), Code(base::StatusCode::kInvalidArgument));  // the caller's fault
  auto empty = f.Publish(DevicesPublish_Request());
  EXPECT_TRUE(empty);
}

// A scan whose targets and hosts the view cannot hold together is refused as an invalid
// argument, before it changes anything; the service goes on.
TEST(Manager, ScanWithAnUnviewableTargetIsRefused) {
  Fixture f;
  f.Start();
  struct Case {
    std::string target;
    Nmap_Host host;
    bool refused;
  };
  const Case cases[] = {
      {"::ffff:0:0/96", Host("10.0.0.5", "aa:00:00:00:00:01"), true},
      {"::ffff:10.0.0.0/104", Host("10.0.0.5", "aa:00:00:00:00:01"), true},
      {"::ffff:10.0.0.0/104", Host("fe80::1", "aa:00:00:00:00:01"), true},
      {"::ffff:0:0/80", Host("10.0.0.5", "aa:00:00:00:00:02"), false},    // masked to ::/80
      {"::ffff:10.0.0.5", Host("10.0.0.5", "aa:00:00:00:00:03"), false},  // a single address
      {"::ffff:0:0/96", Host("10.0.0.6", ""), false},                     // no device to show
      {"::ffff:0:0/96", Host("not an address", "aa:00:00:00:00:04"), false},
  };
  size_t devices = 0;
  for (const auto& c : cases) {
    DevicesPublish_Request o = ScanOrder(1, 10, {c.host});
    o.mutable_nmap_scan()->mutable_request()->add_targets(c.target);
    auto r = f.Publish(o);
    EXPECT_EQ(!r, c.refused) << c.target << " " << c.host.ip_address();
    if (!r) {
      EXPECT_EQ(Code(r.error()), Code(base::StatusCode::kInvalidArgument));
      EXPECT_EQ(r.error().Text(), "device.Manager.handleNmapScan invalid scan target \"" +
                                      c.target + "\" for host " + c.host.ip_address() +
                                      ": IPv4-mapped networks are not supported");
    } else if (!c.host.mac_address().empty()) {
      ++devices;
    }
    EXPECT_EQ(f.manager->Len(), devices);
  }
  EXPECT_TRUE(f.Publish(ScanOrder(1, 20, {Host("10.0.0.7", "aa:00:00:00:00:05")})));
}

// A stored record whose scan targeted an IPv4-mapped network beside a host ended the process when
// its view was built: it is installed with those targets left out of its view and a warning
// naming it, however it comes (the initial load, a read-only instance's subscription).
TEST(Manager, StoredRecordsWithUnviewableTargetsAreInstalledWithAWarning) {
  auto rec = [](const std::string& id, const std::string& mac) {
    Device_State r;
    r.set_id(id);
    auto* s = r.add_nmap_scans();
    s->mutable_updated()->set_first(10);
    *s->mutable_node() = Node(1);
    s->mutable_request()->add_targets("::ffff:0:0/96");
    s->mutable_request()->add_targets("10.0.0.0/24");
    *s->mutable_response()->add_hosts() = Host("10.0.0.5", mac);
    return r;
  };
  for (BackendMode mode : {BackendMode::kRW, BackendMode::kRO}) {
    SCOPED_TRACE(String(mode));
    auto store = std::make_shared<FakeStore>();
    store->Put(rec("loaded", "aa:00:00:00:00:01"));
    CaughtLines log("level=warning");
    Fixture f(mode, 1h, store, 0s, log.Logger());
    f.Start();
    std::vector<std::string> ids = {"loaded"};
    if (mode == BackendMode::kRO) {
      ASSERT_TRUE(store->Feed(rec("fed", "aa:00:00:00:00:02")));
      ids.push_back("fed");
    }
    auto warnings = log.Lines();
    ASSERT_EQ(warnings.size(), ids.size());
    for (size_t i = 0; i < ids.size(); ++i) {
      auto v = f.Load(ids[i]);
      ASSERT_TRUE(v);
      ASSERT_EQ(v->hosts_size(), 1);
      EXPECT_EQ(v->hosts(0).availability_size(), 1);  // decided by the other target
      EXPECT_EQ(warnings[i],
                "level=warning msg=\"scan targets left out of a stored record's view\" id=" +
                    ids[i] + " node=nodes-1 targets=\"\\\"::ffff:0:0/96\\\"\"\n");
    }
  }
}

TEST(Manager, DeviceFailuresAreJoined) {
  Fixture f;
  f.Start();
  ASSERT_TRUE(f.Publish(ScanOrder(1, 10, {Host("10.0.0.5", "aa:00:00:00:00:01")})));
  std::string id = f.manager->Owner("aa:00:00:00:00:01");
  DevicesPublish_Request o;
  o.mutable_unavailability()->set_id("nope");
  auto nf = f.Publish(o);
  ASSERT_FALSE(nf);
  EXPECT_EQ(Code(nf.error()), Code(base::StatusCode::kNotFound));
  EXPECT_EQ(nf.error().Text(), "device not found: nope");
  o.mutable_unavailability()->set_id(id);
  auto bad = f.Publish(o);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(),
            "device.service.handleUnavailability invalid source type: TYPE_UNKNOWN");
  EXPECT_EQ(Code(bad.error()), Code(base::StatusCode::kInvalidArgument));

  // Two devices whose tasks have ended (store deletion failed) both fail one pass.
  ASSERT_TRUE(f.Publish(ScanOrder(2, 10, {Host("10.0.1.5", "aa:00:00:00:00:02")})));
  f.store->fail_deletes = true;
  for (const char* mac : {"aa:00:00:00:00:01", "aa:00:00:00:00:02"}) {
    DevicesDelete_Request del;
    del.set_id(f.manager->Owner(mac));
    ASSERT_FALSE(DeleteAndWait(*f.manager, base::Background(), del));
  }
  DevicesPublish_Request names;
  names.mutable_manual_mac_name();
  auto joined = f.Publish(names);
  ASSERT_FALSE(joined);
  EXPECT_EQ(joined.error().Text(), "context canceled | context canceled");
}

TEST(Manager, ManualNamesByCanonicalMac) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"AA-BB-CC-00-00-01", "aa:bb:cc:00:00:01"},
      {"aabb.cc00.0001", "aa:bb:cc:00:00:01"},
      {"aa:bb:cc:00:00:01:02:03", "aa:bb:cc:00:00:01:02:03"},
      {"aa:bb:cc:00:00", nullptr},
      {"aa:bb-cc:00:00:01", nullptr},
      {"gg:bb:cc:00:00:01", nullptr},
  };
  for (const auto& c : cases) {
    auto got = CanonicalMAC(c.in);
    if (c.want == nullptr) {
      EXPECT_FALSE(got) << c.in;
    } else {
      EXPECT_EQ(got.value_or("-"), c.want) << c.in;
    }
  }
  Fixture f;
  f.Start();
  ASSERT_TRUE(f.Publish(ScanOrder(
      1, 10, {Host("10.0.0.5", "aa:bb:cc:00:00:01"), Host("10.0.0.6", "aa:bb:cc:00:00:02")})));
  DevicesPublish_Request o;
  (*o.mutable_manual_mac_name()->mutable_data())["AA:BB:CC:00:00:01"] = "cam";
  (*o.mutable_manual_mac_name()->mutable_data())["junk"] = "x";
  ASSERT_TRUE(f.Publish(o));
  EXPECT_EQ(f.Load(f.manager->Owner("aa:bb:cc:00:00:01"))->name(), "cam");
  EXPECT_EQ(f.Load(f.manager->Owner("aa:bb:cc:00:00:02"))->name(), "10.0.0.6");
}

TEST(Manager, PublishRefusedWhenReadOnlyAndAbortedOnSwitch) {
  Fixture ro(BackendMode::kRO);
  ro.Start();
  auto r = ro.Publish(ScanOrder(1, 10, {}));
  ASSERT_FALSE(r);
  EXPECT_EQ(Code(r.error()), Code(base::StatusCode::kFailedPrecondition));
  EXPECT_EQ(r.error().Text(), "unsupported backend mode: ro");
  DevicesDelete_Request del;
  del.set_id("x");
  EXPECT_TRUE(DeleteAndWait(*ro.manager, base::Background(), del));  // unknown id

  // A publish that waits while the store turns read-only is aborted. The log line of the new
  // device's change is held, so the order stays under way until the switch.
  base::Chan<int> updating(1), release;
  auto writer = std::make_shared<logutil::Writer>([=](std::string_view line) {
    if (line.find("msg=\"device updated\"") == std::string_view::npos) return;
    (void)updating.TrySend(0);
    (void)release.Recv();
  });
  writer->SetLevel(logutil::Level::kDebug);
  Fixture rw(BackendMode::kRW, 1h, std::make_shared<FakeStore>(), 0s, logutil::NewAdapter(writer));
  rw.Start();
  base::Result<DevicesPublish_Response> aborted;
  std::thread publish(
      [&] { aborted = rw.Publish(ScanOrder(1, 10, {Host("10.0.0.5", "aa:00:00:00:00:01")})); });
  EXPECT_TRUE(updating.Recv());
  EXPECT_TRUE(rw.store->ro.Send(rw.store));
  publish.join();
  release.Close();
  ASSERT_FALSE(aborted);
  EXPECT_EQ(Code(aborted.error()), Code(base::StatusCode::kAborted));
  EXPECT_EQ(aborted.error().Text(), "unsupported backend mode: ro");

  // A caller whose deadline passes first gets DEADLINE_EXCEEDED.
  auto [c, cancel] = base::WithTimeout(base::Background(), 20ms);
  Fixture idle;
  ASSERT_TRUE(idle.manager->Init(0s));
  auto late = PublishAndWait(*idle.manager, c, ScanOrder(1, 10, {}));
  cancel();
  ASSERT_FALSE(late);
  EXPECT_EQ(Code(late.error()), Code(base::StatusCode::kDeadlineExceeded));
}

TEST(Manager, PublishesWaitWithoutAThreadAndThoseWhoseCallerLeftAreNotHandled) {
  Fixture f(BackendMode::kRW, 1h);
  // No loop yet: every order waits, each answered once, none of them on its caller's thread.
  auto [left, leave] = base::WithCancel(base::Background());
  std::atomic<int> answers{0};
  base::Result<DevicesPublish_Response> gone;
  f.manager->Publish(left, ScanOrder(1, 10, {Host("10.0.0.5", "aa:00:00:00:00:01")}),
                     [&](base::Result<DevicesPublish_Response> r) {
                       gone = std::move(r);
                       ++answers;
                     });
  auto kept = std::async(std::launch::async, [&] {
    return f.Publish(ScanOrder(2, 10, {Host("10.0.0.6", "aa:00:00:00:00:02")}));
  });
  EXPECT_EQ(answers.load(), 0);
  leave();
  ASSERT_EQ(answers.load(), 1);
  ASSERT_FALSE(gone);
  EXPECT_EQ(Code(gone.error()), Code(base::StatusCode::kCanceled));
  f.Start();
  ASSERT_TRUE(kept.get());
  EXPECT_EQ(answers.load(), 1);
  // The order of the caller that left was never handled; the other one was.
  EXPECT_EQ(f.manager->Owner("aa:00:00:00:00:01"), "");
  EXPECT_NE(f.manager->Owner("aa:00:00:00:00:02"), "");
}

TEST(Manager, DeleteAndReadOnlyDevices) {
  Fixture f(BackendMode::kRW, 1h);
  f.Start();
  ASSERT_TRUE(f.Publish(ScanOrder(1, 10, {Host("10.0.0.5", "aa:00:00:00:00:01")})));
  std::string id = f.manager->Owner("aa:00:00:00:00:01");
  f.store->fail_deletes = true;
  DevicesDelete_Request del;
  del.set_id(id);
  auto failed = DeleteAndWait(*f.manager, base::Background(), del);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Text(), "fake delete failure");
  // The device stays, marked deleted, without a task; publishing to it fails.
  ASSERT_TRUE(f.Load(id));
  EXPECT_TRUE(f.Load(id)->delete_());
  EXPECT_FALSE(f.Publish(ScanOrder(1, 20, {Host("10.0.0.5", "aa:00:00:00:00:01")})));
  EXPECT_FALSE(f.store->Get(id));  // the pending write was dropped
  f.store->fail_deletes = false;
  ASSERT_TRUE(DeleteAndWait(*f.manager, base::Background(), del));
  EXPECT_FALSE(f.Load(id));
  EXPECT_EQ(f.manager->Owner("aa:00:00:00:00:01"), "");

  // Read-only devices cannot be deleted.
  auto store = std::make_shared<FakeStore>();
  Device_State rec;
  rec.set_id("r1");
  store->Put(rec);
  Fixture ro(BackendMode::kRO, 1h, store);
  ro.Start();
  del.set_id("r1");
  auto refused = DeleteAndWait(*ro.manager, base::Background(), del);
  ASSERT_FALSE(refused);
  EXPECT_EQ(Code(refused.error()), Code(base::StatusCode::kUnavailable));
  EXPECT_EQ(refused.error().Text(), "device not (currently) deletable: r1");
}

TEST(Manager, LoadTakesMacsAwayFromOtherDevices) {
  auto store = std::make_shared<FakeStore>();
  auto rec = [](const std::string& id, int64_t first, std::vector<std::string> macs) {
    Device_State r;
    r.set_id(id);
    auto* s = r.add_nmap_scans();
    s->mutable_updated()->set_first(first);
    *s->mutable_node() = Node(1);
    int i = 1;
    for (auto& m : macs)
      *s->mutable_response()->add_hosts() = Host("10.0.0." + std::to_string(i++), m);
    return r;
  };
  store->Put(rec("a-old", 1, {"aa:00:00:00:00:01"}));
  store->Put(rec("b-new", 2, {"aa:00:00:00:00:01", "aa:00:00:00:00:02"}));
  Fixture f(BackendMode::kRW, 1h, store);
  f.Start();
  EXPECT_EQ(f.manager->Len(), 1u);
  EXPECT_EQ(f.manager->Owner("aa:00:00:00:00:01"), "b-new");
  EXPECT_TRUE(store->Get("a-old"));  // its record stays in the store
  auto st = f.manager->Status(base::Background(), DevicesStatus_Request());
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->ready());
  EXPECT_FALSE(st->read_only());
  EXPECT_EQ(st->stats().backend().rw_range_count().success(), 1u);
}

TEST(Manager, InitFailsOnRangeError) {
  auto store = std::make_shared<FakeStore>();
  store->range_error = "broken";
  Fixture f(BackendMode::kRW, 1h, store);
  auto st = f.manager->Init(0s);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "broken");
  EXPECT_FALSE(f.manager->Status(base::Background(), DevicesStatus_Request())->ready());
}

TEST(Manager, ReadOnlySubscriptionAndSwitchBack) {
  auto store = std::make_shared<FakeStore>();
  Fixture f(BackendMode::kRO, 1h, store);
  f.Start();
  Device_State rec;
  rec.set_id("sub1");
  ASSERT_TRUE(store->Feed(rec));
  ASSERT_TRUE(f.Load("sub1"));
  // Turning writable reloads the registry with writable devices from the store; a publish
  // waits in line until the primary loop runs.
  store->Put(rec);
  ModeWatch before = f.backend.Watch();
  ASSERT_TRUE(store->rw.Send(store));
  ASSERT_TRUE(before.changed.Recv().error().Is(base::ErrorKind::kClosed));
  EXPECT_EQ(f.backend.Mode(), BackendMode::kRW);
  ASSERT_TRUE(f.Publish(ScanOrder(1, 10, {Host("10.0.0.5", "aa:00:00:00:00:01")})));
  EXPECT_EQ(f.manager->Len(), 2u);
  EXPECT_EQ(f.backend.Stats().rw_transition_count(), 1u);
}

TEST(Manager, PeriodicReloadRemovesDevicesGoneFromTheStore) {
  auto store = std::make_shared<FakeStore>();
  for (const char* id : {"r1", "r2"}) {
    Device_State rec;
    rec.set_id(id);
    store->Put(rec);
  }
  Fixture f(BackendMode::kRO, 1h, store, 5min);
  f.Start();
  EXPECT_EQ(f.manager->Len(), 2u);
  {
    std::lock_guard lock(store->mu);
    store->records.erase("r1");
  }
  // The refresh worker waits for its first tick, one period after the loop starts; it waits for
  // the next one once the reload is done.
  ASSERT_TRUE(f.time.AwaitPending(1));
  f.time.Advance(5min - 1ns);
  EXPECT_EQ(f.manager->Len(), 2u);
  f.time.Advance(1ns);
  ASSERT_TRUE(f.time.AwaitPending(1));
  EXPECT_EQ(f.manager->Len(), 1u);
  EXPECT_TRUE(f.Load("r2"));
  EXPECT_EQ(f.backend.Stats().ro_range_count().success(), 2u);
}

TEST(Manager, ShutdownWritesPendingRecords) {
  auto store = std::make_shared<FakeStore>();
  {
    Fixture f(BackendMode::kRW, 1h, store);
    f.Start();
    ASSERT_TRUE(f.Publish(ScanOrder(
        1, 10, {Host("10.0.0.5", "aa:00:00:00:00:01"), Host("10.0.0.6", "aa:00:00:00:00:02")})));
    EXPECT_EQ(store->Stores(), 0u);
    f.cancel();
    f.loop.join();
    EXPECT_TRUE(f.result.error().Is(base::ErrorKind::kCanceled));
    EXPECT_EQ(store->Stores(), 2u);  // written before Run returned
  }
}

TEST(Manager, ShutdownSaysHowManyRecordsItCouldNotStore) {
  auto store = std::make_shared<FakeStore>();
  Fixture f(BackendMode::kRW, 1h, store);
  f.Start();
  ASSERT_TRUE(f.Publish(
      ScanOrder(1, 10,
                {Host("10.0.0.5", "aa:00:00:00:00:01"), Host("10.0.0.6", "aa:00:00:00:00:02"),
                 Host("10.0.0.7", "aa:00:00:00:00:03")})));
  store->fail_stores = 2;  // a full disk, say: two of the three final writes fail
  f.cancel();
  f.loop.join();
  ASSERT_FALSE(f.result);
  EXPECT_EQ(f.result.error().Text(), "device.Manager 2 device records not stored at stop");
  EXPECT_FALSE(f.result.error().Is(base::ErrorKind::kCanceled));
  EXPECT_EQ(store->Stores(), 3u);
}

// A store that never answers the writes of some records, and ignores their scope (a store that
// hangs, or whose scope's end never reaches it because something holds the process's timer
// thread or executor); it answers the others at once.
struct SilentStore : FakeStore, AsyncStore {
  void StoreAsync(const base::Context& ctx, const Device_State& r, StoreDone done) override {
    {
      std::lock_guard lock(mu);
      if (silent.contains(r.id())) {
        held.push_back(std::move(done));
        return;
      }
    }
    done(Store(ctx, r));
  }
  // Lets go of the writes never answered (and with them the device tasks that wait).
  void Forget() {
    std::vector<StoreDone> gone;
    std::lock_guard lock(mu);
    gone.swap(held);
  }
  std::set<std::string> silent;  // guarded by mu
  std::vector<StoreDone> held;   // guarded by mu
};

// A stop whose final writes never end: the manager waits for them the final writes' limit and a
// margin, on the steady clock, and no longer; they count as not stored and are left behind, and
// the manager's end does not wait for them again.
TEST(Manager, AStopWaitsForFinalWritesThatNeverEndNoLongerThanItsLimit) {
  auto store = std::make_shared<SilentStore>();
  Fixture f(BackendMode::kRW, 1h, store);
  ASSERT_TRUE(f.manager->Init(0s));
  f.switcher = std::thread([&f] { (void)f.backend.Run(f.ctx); });
  std::promise<base::Status> ran;
  std::future<base::Status> result = ran.get_future();
  f.loop = std::thread([&f, &ran] { ran.set_value(f.manager->Run()); });
  const std::vector<std::string> macs = {"aa:00:00:00:00:01", "aa:00:00:00:00:02",
                                         "aa:00:00:00:00:03"};
  ASSERT_TRUE(f.Publish(ScanOrder(
      1, 10, {Host("10.0.0.5", macs[0]), Host("10.0.0.6", macs[1]), Host("10.0.0.7", macs[2])})));
  {
    std::lock_guard lock(store->mu);
    store->silent = {f.manager->Owner(macs[0]), f.manager->Owner(macs[1])};
  }
  const auto stopped = std::chrono::steady_clock::now();
  f.cancel();
  if (result.wait_for(Manager::kStopWait + 60s) != std::future_status::ready) {
    ADD_FAILURE() << "the stop still waits for the writes that never end";
    std::fflush(stdout);
    std::_Exit(1);
  }
  const auto took = std::chrono::steady_clock::now() - stopped;
  base::Status st = result.get();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "device.Manager 2 device records not stored at stop");
  EXPECT_GE(took, Manager::kStopWait);
  EXPECT_LT(took, Manager::kStopWait + 20s);  // a loaded machine's slack
  EXPECT_TRUE(f.manager->LeftBehind());
  EXPECT_TRUE(store->Get(f.manager->Owner(macs[2])));
  f.loop.join();
  const auto ending = std::chrono::steady_clock::now();
  f.manager.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - ending, 10s);
  store->Forget();
}

// Callers wait here until it opens; it names those that came, in the order they came.
class Gate {
 public:
  void Pass(const std::string& id) {
    std::unique_lock lock(mu_);
    arrived_.push_back(id);
    cv_.notify_all();
    cv_.wait(lock, [&] { return open_; });
  }
  // The same for a caller that gives up when ctx ends first: false then (a scope that has
  // ended wins over an open gate).
  bool Pass(const std::string& id, const base::Context& ctx) {
    base::OnDoneHandle woken = ctx.OnDone([this] {
      std::lock_guard lock(mu_);
      cv_.notify_all();
    });
    std::unique_lock lock(mu_);
    arrived_.push_back(id);
    cv_.notify_all();
    cv_.wait(lock, [&] { return open_ || ctx.Done(); });
    return !ctx.Done();
  }
  // The first n that came (within 20 s); fewer on time-out.
  std::vector<std::string> AwaitArrived(size_t n) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, 20s, [&] { return arrived_.size() >= n; });
    return arrived_;
  }
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> arrived_;
  bool open_ = false;
};

// A store whose writes wait at a gate until it opens, then take a few milliseconds each; it
// names the records that reached the gate.
class GatedWrites : public FakeStore {
 public:
  base::Status Store(const base::Context& ctx, const Device_State& r) override {
    gate_.Pass(r.id());
    std::this_thread::sleep_for(2ms);
    return FakeStore::Store(ctx, r);
  }
  // The ids of the first n writes at the gate (within 20 s); fewer on time-out.
  std::vector<std::string> AwaitArrived(size_t n) { return gate_.AwaitArrived(n); }
  void Open() { gate_.Open(); }

 private:
  Gate gate_;
};

// However a test ends, the gated writes go before the fixture's end waits for them.
struct OpenAtEnd {
  GatedWrites& store;
  ~OpenAtEnd() { store.Open(); }
};

// Many devices' writes fall due at once on a slow store: the store's writers take the first,
// the rest wait in their queue. A Publish to a device whose write waits there, and one that
// makes a new device, are answered at once, not after the writes queued before them; every
// record is still stored once per due write, the last one with its last change.
TEST(Manager, APublishDoesNotWaitForTheWritesQueuedBeforeIt) {
  auto store = std::make_shared<GatedWrites>();
  Fixture f(BackendMode::kRW, 1s, store);
  OpenAtEnd open_at_end{*store};
  f.Start();
  auto mac = [](int i) {
    char b[32];
    std::snprintf(b, sizeof b, "aa:00:00:00:%02x:%02x", i >> 8, i & 0xff);
    return std::string(b);
  };
  constexpr int kDevices = 400;
  std::vector<Nmap_Host> hosts;
  for (int i = 0; i < kDevices; ++i) {
    hosts.push_back(
        Host("10.0." + std::to_string(i >> 8) + "." + std::to_string(i & 0xff), mac(i)));
  }
  ASSERT_TRUE(f.Publish(ScanOrder(1, 10, hosts)));
  ASSERT_TRUE(f.time.AwaitPending(kDevices));
  f.time.Advance(2s);  // every flush falls due (with its jitter of up to 10 %)
  auto at_gate = store->AwaitArrived(Backend::kStoreWriters);
  ASSERT_EQ(at_gate.size(), size_t{Backend::kStoreWriters});
  for (int i = 0; i < 2000 && f.backend.Stats().rw_store_count().pending() < kDevices; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_EQ(f.backend.Stats().rw_store_count().pending(), size_t{kDevices});
  // A device whose write waits in the queue, behind hundreds of others.
  std::string queued;
  int queued_at = 0;
  for (int i = kDevices - 1; queued.empty(); --i) {
    std::string id = f.manager->Owner(mac(i));
    if (std::find(at_gate.begin(), at_gate.end(), id) == at_gate.end()) {
      queued = id;
      queued_at = i;
    }
  }
  // Far less than the queue takes, here for good: its gate is shut.
  auto answered = [&](const DevicesPublish_Request& o) {
    auto [ctx, stop] = base::WithTimeout(base::Background(), 10s);
    auto r = PublishAndWait(*f.manager, ctx, o);
    stop();
    if (!r) ADD_FAILURE() << r.error().Text();
    return r.has_value();
  };
  const std::string fresh = "bb:00:00:00:00:01";
  EXPECT_TRUE(answered(ScanOrder(2, 20, {Host("10.1.0.1", mac(queued_at))})));
  EXPECT_TRUE(answered(ScanOrder(3, 20, {Host("10.2.0.1", fresh)})));
  const std::string made = f.manager->Owner(fresh);
  ASSERT_FALSE(made.empty());
  store->Open();
  // The changed devices' writes fall due: the queued one's once its first has ended.
  f.time.Advance(2s);
  for (int i = 0; i < 6000 && (store->Stores() < kDevices + 2 ||
                               f.backend.Stats().rw_store_count().pending() > 0);
       ++i) {
    std::this_thread::sleep_for(10ms);
  }
  f.cancel();
  f.loop.join();
  std::map<std::string, int> writes;
  {
    std::lock_guard lock(store->mu);
    for (const auto& id : store->written) ++writes[id];
  }
  ASSERT_EQ(writes.size(), size_t{kDevices + 1});
  for (const auto& [id, n] : writes) EXPECT_EQ(n, id == queued ? 2 : 1) << id;
  auto last = store->Get(queued);
  ASSERT_TRUE(last);
  ASSERT_EQ(last->nmap_scans_size(), 2);
  EXPECT_EQ(last->nmap_scans(1).node().id(), "nodes-2");
  auto other = store->Get(made);
  ASSERT_TRUE(other);
  ASSERT_EQ(other->nmap_scans_size(), 1);
  EXPECT_EQ(other->nmap_scans(0).node().id(), "nodes-3");
}

// A Delete of a device whose write waits in the store's queue, behind other devices' writes:
// the device takes the order at once, so neither a Publish from its node (whose part for it is
// answered with its ended scope) nor one that makes a new device waits for that queue. Its
// caller leaves before the write has ended; once it has, the record and the device are both
// gone, and a later scan of its MAC address makes a new device.
TEST(Manager, ADeleteOfADeviceWhoseWriteIsQueuedHoldsNoPublishAndDeletesBothOrNeither) {
  auto store = std::make_shared<GatedWrites>();
  Fixture f(BackendMode::kRW, 1s, store);
  OpenAtEnd open_at_end{*store};
  f.Start();
  auto mac = [](int i) { return "aa:00:00:00:00:" + std::to_string(10 + i); };
  auto ip = [](int i) { return "10.0.0." + std::to_string(10 + i); };
  constexpr int kDevices = 3 * Backend::kStoreWriters;
  std::vector<Nmap_Host> hosts;
  for (int i = 0; i < kDevices; ++i) hosts.push_back(Host(ip(i), mac(i)));
  ASSERT_TRUE(f.Publish(ScanOrder(1, 10, hosts)));
  ASSERT_TRUE(f.time.AwaitPending(kDevices));
  f.time.Advance(2s);  // every flush falls due
  auto at_gate = store->AwaitArrived(Backend::kStoreWriters);
  ASSERT_EQ(at_gate.size(), size_t{Backend::kStoreWriters});
  for (int i = 0; i < 2000 && f.backend.Stats().rw_store_count().pending() < kDevices; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_EQ(f.backend.Stats().rw_store_count().pending(), size_t{kDevices});
  int target = kDevices - 1;
  while (std::find(at_gate.begin(), at_gate.end(), f.manager->Owner(mac(target))) !=
         at_gate.end()) {
    --target;
  }
  const std::string id = f.manager->Owner(mac(target));
  // A caller already gone hands over no order: nothing is deleted.
  DevicesDelete_Request del;
  del.set_id(id);
  auto [gone, end_gone] = base::WithCancel(base::Background());
  end_gone();
  auto refused = DeleteAndWait(*f.manager, gone, del);
  ASSERT_FALSE(refused);
  EXPECT_EQ(Code(refused.error()), Code(base::StatusCode::kCanceled));
  std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(f.Load(id));
  EXPECT_FALSE(f.Load(id)->delete_());
  // The Delete whose caller leaves.
  auto [caller, leave] = base::WithCancel(base::Background());
  auto answer = std::make_shared<std::promise<base::Result<DevicesDelete_Response>>>();
  f.manager->Delete(caller, del, [answer](base::Result<DevicesDelete_Response> r) {
    answer->set_value(std::move(r));
  });
  for (int i = 0; i < 500 && !f.Load(id)->delete_(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(f.Load(id)->delete_()) << "the device did not take the order";
  // Far less than the queue takes, here for good: its gate is shut.
  auto within = [&](const DevicesPublish_Request& o) {
    auto [ctx, stop] = base::WithTimeout(base::Background(), 10s);
    auto r = PublishAndWait(*f.manager, ctx, o);
    stop();
    return r;
  };
  auto own = within(ScanOrder(1, 20, {Host(ip(target), mac(target))}));
  ASSERT_FALSE(own);
  EXPECT_EQ(own.error().Text(), "context canceled");  // the deleted device's part alone
  const std::string fresh = "bb:00:00:00:00:01";
  auto made = within(ScanOrder(2, 20, {Host("10.2.0.1", fresh)}));
  EXPECT_TRUE(made) << made.error().Text();
  leave();
  auto left = answer->get_future().get();
  ASSERT_FALSE(left);
  EXPECT_EQ(Code(left.error()), Code(base::StatusCode::kCanceled));
  store->Open();
  auto deleted = [&] { return !f.Load(id) && !store->Get(id); };
  for (int i = 0; i < 2000 && !deleted(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(f.Load(id)) << "the device stays";
  EXPECT_FALSE(store->Get(id)) << "the record stays";
  EXPECT_EQ(f.manager->Owner(mac(target)), "");
  ASSERT_TRUE(f.Publish(ScanOrder(1, 30, {Host(ip(target), mac(target))})));
  EXPECT_NE(f.manager->Owner(mac(target)), "");
  EXPECT_NE(f.manager->Owner(mac(target)), id);
}

TEST(Manager, PublishPastTheLimitsIsRefusedAndChangesNothing) {
  Fixture f;
  f.Start();
  // Four nodes each naming one MAC's host with a 1.3 MB host name made a view past the 4 MiB
  // an RPC caller takes.
  for (int node = 1; node <= 4; ++node) {
    Nmap_Host h = Host("10.0.0." + std::to_string(node), "aa:00:00:00:00:01");
    h.add_hostnames(std::string(1'300'000, 'h'));
    auto r = f.Publish(ScanOrder(node, 10, {h}));
    ASSERT_FALSE(r);
    EXPECT_EQ(Code(r.error()), Code(base::StatusCode::kInvalidArgument));
    EXPECT_EQ(r.error().Text(), "device.Manager.Publish host name of 1300000 bytes, at most 253");
  }
  EXPECT_EQ(f.manager->Len(), 0u);
}

// A host that answers on 300 ports cost the whole scan its publish: its device's part is cut to
// the limits, with a warning naming its MAC address, and the other device of the scan is kept.
TEST(Manager, APartPastTheLimitsIsCutAndTheScanPublished) {
  CaughtLines log("level=warning");
  Fixture f(BackendMode::kRW, 1h, std::make_shared<FakeStore>(), 0s, log.Logger());
  f.Start();
  const std::string a = "aa:00:00:00:00:01", b = "aa:00:00:00:00:02";
  Nmap_Host tarpit = Host("10.0.0.5", a);
  for (uint32_t port = 1; port <= 300; ++port) {
    auto* svc = tarpit.add_services();
    svc->set_port(port);
    svc->set_protocol(pellix::tessary::Nmap_Service::PROTOCOL_TCP);
  }
  auto r = f.Publish(ScanOrder(1, 10, {tarpit, Host("10.0.0.6", b)}));
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(f.manager->Len(), 2u);
  auto va = f.Load(f.manager->Owner(a));
  ASSERT_TRUE(va);
  ASSERT_EQ(va->hosts_size(), 1);
  ASSERT_EQ(va->hosts(0).services_size(), 255);
  EXPECT_EQ(va->hosts(0).services(254).nmap().port(), 255u);  // the first ports are kept
  auto vb = f.Load(f.manager->Owner(b));
  ASSERT_TRUE(vb);
  EXPECT_EQ(vb->hosts(0).ip_address(), "10.0.0.6");
  auto warnings = log.Lines();
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0],
            "level=warning msg=\"scan part of a MAC address cut to its limits\" dropped=45 "
            "kept=256 mac=\"aa:00:00:00:00:01\" node=nodes-1\n");
}

TEST(Manager, ItsDeviceTasksRunOnTheSharedExecutorAndNoThreadStaysBehind) {
  // The process's timer thread (context deadlines, such as the final write's) and its shared
  // executor live for the process: start them before counting.
  auto [deadline, end] = base::WithTimeout(base::Background(), 1h);
  end();
  (void)asyncio::Shared();
  size_t before = Threads();
  {
    base::ManualTime time;
    auto store = std::make_shared<FakeStore>();
    Backend backend;
    backend.SetReadWrite(store);
    auto [ctx, cancel] = base::WithCancel(base::Background());
    Config cfg;
    cfg.Logger = std::make_shared<logutil::Discard>();
    cfg.Context = ctx;
    cfg.backend = &backend;
    cfg.FlushInterval = 1h;
    cfg.Clock = &time;
    auto m = std::move(*Manager::NewManager(std::move(cfg)));
    ASSERT_TRUE(m->Init(0s));
    std::thread loop([&] { (void)m->Run(); });
    ASSERT_TRUE(PublishAndWait(
        *m, base::Background(),
        ScanOrder(1, 10,
                  {Host("10.0.0.5", "aa:00:00:00:00:01"), Host("10.0.0.6", "aa:00:00:00:00:02")})));
    EXPECT_EQ(Threads(), before + 1);  // the loop alone: the device tasks hold no thread
    cancel();
    loop.join();
    EXPECT_EQ(store->Stores(), 2u);  // the final writes, on the store's writers
  }
  // The writers end with the backend. A joined thread leaves the task list a moment after its
  // join returns.
  for (int i = 0; i < 1000 && Threads() > before; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(Threads(), before);
}

// A store whose deletions wait at a gate until it opens.
class GatedDeletes : public FakeStore {
 public:
  base::Status Delete(const base::Context& ctx, const std::string& id) override {
    gate_.Pass(id);
    return FakeStore::Delete(ctx, id);
  }
  // True once n deletions wait at the gate (within 20 s).
  bool AwaitWaiting(int n) { return gate_.AwaitArrived(n).size() >= static_cast<size_t>(n); }
  void Open() { gate_.Open(); }

 private:
  Gate gate_;
};

// A store whose deletions wait at a gate until it opens, or until their scope ends, as a store
// that gives up with its caller does (e.g. a statement that waits for a row which another
// client holds).
class ScopedGatedDeletes : public FakeStore {
 public:
  base::Status Delete(const base::Context& ctx, const std::string& id) override {
    if (!gate_.Pass(id, ctx)) return base::Err(*ctx.Err());
    return FakeStore::Delete(ctx, id);
  }
  bool AwaitWaiting(int n) { return gate_.AwaitArrived(n).size() >= static_cast<size_t>(n); }
  void Open() { gate_.Open(); }

 private:
  Gate gate_;
};

// A deletion that a device took and the store has not done when the stop comes runs on
// through the stop, its caller gone: the record and the device go, or, when the store then
// fails it, the stop counts it as a record not stored and a line names it.
TEST(Manager, AStopLetsATakenDeletionRunOnAndCountsItWhenItFails) {
  for (bool fails : {false, true}) {
    SCOPED_TRACE(fails ? "the store fails the deletion" : "the store deletes the record");
    auto store = std::make_shared<ScopedGatedDeletes>();
    CaughtLines log("msg=\"device delete error\"");
    Fixture f(BackendMode::kRW, 0s, store, 0s, log.Logger());  // written at once
    f.Start();
    ASSERT_TRUE(f.Publish(ScanOrder(1, 10, {Host("10.0.0.5", "aa:00:00:00:00:01")})));
    const std::string id = f.manager->Owner("aa:00:00:00:00:01");
    for (int i = 0;
         i < 2000 && !(store->Get(id) && f.backend.Stats().rw_store_count().pending() == 0); ++i) {
      std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(store->Get(id));
    DevicesDelete_Request del;
    del.set_id(id);
    auto [caller, leave] = base::WithCancel(base::Background());
    std::atomic<bool> answered{false};
    f.manager->Delete(caller, del, [&](base::Result<DevicesDelete_Response>) { answered = true; });
    ASSERT_TRUE(store->AwaitWaiting(1));
    leave();
    ASSERT_TRUE(answered.load());
    f.cancel();  // the stop: the deletion waits at the gate still
    {
      std::lock_guard lock(store->mu);
      store->fail_deletes = fails;
    }
    store->Open();
    f.loop.join();
    if (fails) {
      ASSERT_FALSE(f.result);
      EXPECT_EQ(f.result.error().Text(), "device.Manager 1 device records not stored at stop");
      EXPECT_TRUE(store->Get(id));
      EXPECT_EQ(log.Lines(), std::vector<std::string>{
                                 "level=error msg=\"device delete error\" error=\"fake delete "
                                 "failure\" id=" +
                                 id + "\n"});
    } else {
      EXPECT_TRUE(f.result.error().Is(base::ErrorKind::kCanceled)) << f.result.error().Text();
      EXPECT_FALSE(store->Get(id)) << "the record stays";
      EXPECT_FALSE(f.Load(id)) << "the device stays";
      EXPECT_TRUE(log.Lines().empty());
    }
    EXPECT_FALSE(f.manager->LeftBehind());
  }
}

// The registry's reset at a switch to read-only waits for a device whose write is queued behind
// the store's deletions, every writer thread taken; the deletions' completions then take the
// manager lock. The reset must not hold that lock while it waits, or neither ever ends.
TEST(Manager, TheResetAwaitsItsDevicesWithoutTheManagerLock) {
  auto store = std::make_shared<GatedDeletes>();
  CaughtLines stopping("msg=\"device service stopping\"");        // device tasks that end
  Fixture f(BackendMode::kRW, 0s, store, 0s, stopping.Logger());  // written at once
  f.Start();
  auto mac = [](int i) { return "aa:00:00:00:00:0" + std::to_string(i); };
  std::vector<Nmap_Host> hosts;
  for (int i = 1; i <= Backend::kStoreWriters + 2; ++i) {
    hosts.push_back(Host("10.0.0." + std::to_string(i), mac(i)));
  }
  ASSERT_TRUE(f.Publish(ScanOrder(1, 10, hosts)));
  auto stored = [&](size_t n) {
    for (int i = 0; i < 2000; ++i) {
      if (store->Stores() >= n && f.backend.Stats().rw_store_count().pending() == 0) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  };
  ASSERT_TRUE(stored(hosts.size()));
  // Devices 1 to 4 are deleted: their store deletions take every writer thread.
  std::atomic<int> deleted{0};
  for (int i = 1; i <= Backend::kStoreWriters; ++i) {
    DevicesDelete_Request del;
    del.set_id(f.manager->Owner(mac(i)));
    f.manager->Delete(base::Background(), del, [&](base::Result<DevicesDelete_Response> r) {
      EXPECT_TRUE(r) << r.error().Text();
      ++deleted;
    });
  }
  ASSERT_TRUE(store->AwaitWaiting(Backend::kStoreWriters));
  // Device 5 changes: its write waits for a writer thread.
  const std::string idle = f.manager->Owner(mac(Backend::kStoreWriters + 2));
  ASSERT_TRUE(f.Publish(ScanOrder(2, 20, {Host("10.0.0.5", mac(Backend::kStoreWriters + 1))})));
  for (int i = 0; i < 2000 && f.backend.Stats().rw_store_count().pending() != 1; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_EQ(f.backend.Stats().rw_store_count().pending(), 1u);
  // The switch: the reset has begun once the idle device 6 has ended.
  ModeWatch before = f.backend.Watch();
  ASSERT_TRUE(store->ro.Send(store));
  ASSERT_TRUE(before.changed.Recv().error().Is(base::ErrorKind::kClosed));
  auto began = [&] {
    auto lines = stopping.Lines();
    return std::any_of(lines.begin(), lines.end(),
                       [&](const std::string& l) { return l.find(idle) != std::string::npos; });
  };
  for (int i = 0; i < 2000 && !began(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(began());
  store->Open();
  for (int i = 0; i < 2000 && deleted.load() < Backend::kStoreWriters; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  if (deleted.load() < Backend::kStoreWriters) {
    // Nothing can end the manager now: end the test before its fixture waits for good.
    ADD_FAILURE() << "the deletions were never answered: the reset holds the manager lock";
    std::fflush(stdout);
    std::_Exit(1);
  }
  auto r = f.Publish(ScanOrder(1, 30, {}));
  ASSERT_FALSE(r);
  EXPECT_EQ(Code(r.error()), Code(base::StatusCode::kFailedPrecondition));
}

// A Delete whose caller left while the store deletes the record goes on after its answer. A stop
// waits for it as long as for the final writes, then counts it, names it and leaves it behind;
// the manager's end still waits for it, so that its last step does not touch a manager that is
// gone.
TEST(Manager, TheEndWaitsForADeleteThatItsCallerLeft) {
  auto store = std::make_shared<GatedDeletes>();
  CaughtLines log("msg=\"device delete error\"");
  Fixture f(BackendMode::kRW, 1h, store, 0s, log.Logger());
  f.Start();
  ASSERT_TRUE(f.Publish(ScanOrder(1, 10, {Host("10.0.0.5", "aa:00:00:00:00:01")})));
  DevicesDelete_Request del;
  del.set_id(f.manager->Owner("aa:00:00:00:00:01"));
  auto [caller, leave] = base::WithCancel(base::Background());
  base::Result<DevicesDelete_Response> answer;
  std::atomic<bool> answered{false};
  f.manager->Delete(caller, del, [&](base::Result<DevicesDelete_Response> r) {
    answer = std::move(r);
    answered = true;
  });
  ASSERT_TRUE(store->AwaitWaiting(1));
  leave();
  ASSERT_TRUE(answered.load());
  EXPECT_EQ(Code(answer.error()), Code(base::StatusCode::kCanceled));
  f.cancel();
  f.loop.join();
  EXPECT_EQ(f.result ? "OK" : f.result.error().Text(),
            "device.Manager 1 device records not stored at stop");
  EXPECT_EQ(log.Lines(), std::vector<std::string>{
                             "level=error msg=\"device delete error\" error=\"context deadline "
                             "exceeded\" id=" +
                             del.id() + "\n"});
  EXPECT_TRUE(f.manager->LeftBehind());
  std::atomic<bool> ended{false};
  std::thread end([&] {
    f.manager.reset();
    ended = true;
  });
  std::this_thread::sleep_for(200ms);
  if (ended.load()) {
    // The deletion's last step would run on a manager that is gone.
    ADD_FAILURE() << "the manager ended while its store deleted a record";
    std::fflush(stdout);
    std::_Exit(1);
  }
  store->Open();
  end.join();
  EXPECT_FALSE(store->Get(del.id()));
}

// Every call at once, from several threads, while the store turns read-only and back: each
// call gets an answer that its mode allows (the thread sanitizer run checks the rest).
TEST(Manager, ConcurrentCallsWhileTheStoreSwitches) {
  Fixture f(BackendMode::kRW, 0s);  // every change is written at once
  f.Start();
  auto [calls, stop] = base::WithCancel(base::Background());
  std::atomic<int> unexpected{0};
  // A device being deleted or reloaded at the same time fails its part of a publish with its
  // ended scope, a read-only one as unavailable; those parts are joined.
  auto part = [](std::string_view t) {
    return t == "context canceled" || t.starts_with("device.Manager.publish unavailable device");
  };
  auto allowed = [&](const base::Error& e) {
    auto code = e.Code();
    bool ok = code == Code(base::StatusCode::kFailedPrecondition) ||
              code == Code(base::StatusCode::kAborted) ||
              code == Code(base::StatusCode::kNotFound) ||
              code == Code(base::StatusCode::kUnavailable) || e.Is(base::ErrorKind::kCanceled) ||
              e.Text().starts_with("device.Backend.");
    if (!ok) {
      ok = true;
      std::string_view rest = e.Text();
      for (size_t at; (at = rest.find(" | ")) != std::string_view::npos;
           rest.remove_prefix(at + 3)) {
        ok = ok && part(rest.substr(0, at));
      }
      ok = ok && part(rest);
    }
    if (!ok) {
      ADD_FAILURE() << e.Text();
      ++unexpected;
    }
  };
  std::vector<std::thread> callers;
  for (int t = 0; t < 4; ++t) {
    callers.emplace_back([&, t, calls = calls] {
      for (int i = 0; !calls.Done(); ++i) {
        std::string mac = "aa:00:00:00:0" + std::to_string(t) + ":0" + std::to_string(i % 8);
        auto p = PublishAndWait(*f.manager, calls, ScanOrder(t + 1, i, {Host("10.0.0.5", mac)}));
        if (!p) allowed(p.error());
        std::string id = f.manager->Owner(mac);
        DevicesLoad_Request load;
        load.set_id(id);
        if (auto l = f.manager->Load(calls, load); !l) allowed(l.error());
        Manager::Walk walk = f.manager->Range();
        for (auto d = walk.Next(); d; d = walk.Next()) EXPECT_FALSE(d->id().empty());
        (void)f.manager->Status(calls, DevicesStatus_Request());
        if (i % 5 == 4) {
          DevicesDelete_Request del;
          del.set_id(id);
          if (auto d = DeleteAndWait(*f.manager, calls, del); !d) allowed(d.error());
        }
      }
    });
  }
  for (int flip = 0; flip < 10; ++flip) {
    ModeWatch before = f.backend.Watch();
    if (flip % 2 == 0) {
      ASSERT_TRUE(f.store->ro.Send(f.store));
    } else {
      ASSERT_TRUE(f.store->rw.Send(f.store));
    }
    ASSERT_TRUE(before.changed.Recv().error().Is(base::ErrorKind::kClosed));
    // Let the calls meet the new mode: one publish answered in it.
    DevicesPublish_Request names;
    names.mutable_manual_mac_name();
    auto r = PublishAndWait(*f.manager, base::Background(), names);
    if (flip % 2 == 0) {
      ASSERT_FALSE(r);
      EXPECT_EQ(Code(r.error()), Code(base::StatusCode::kFailedPrecondition));
    } else if (!r) {
      allowed(r.error());
    }
  }
  stop();
  for (auto& c : callers) c.join();
  EXPECT_EQ(unexpected.load(), 0);
  EXPECT_EQ(f.backend.Stats().ro_transition_count(), 5u);
}
}  // namespace
}  // namespace tsydevices::device
