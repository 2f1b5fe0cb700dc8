#include "cmd/tsy-devices/device/device_task.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/manual_time.h"
#include "cmd/tsy-devices/device/fakestore_testutil.h"

namespace tsydevices::device {
namespace {

using namespace std::chrono_literals;
using testutil::FakeStore;

// A writable device over a fake store, on a manual clock, with no jitter unless a test sets
// one.
struct Fixture {
  explicit Fixture(
      base::Duration flush, RandomFunc random = [](int64_t) { return 0; }) {
    backend.SetReadWrite(store);
    std::tie(ctx, cancel) = base::WithCancel(base::Background());
    cfg.Logger = std::make_shared<logutil::Discard>();
    cfg.Context = ctx;
    cfg.backend = &backend;
    cfg.FlushInterval = flush;
    cfg.Clock = &time;
    cfg.Random = std::move(random);
    Device_State r;
    r.set_id("d1");
    dev = DeviceTask::NewRW(cfg, r, *executor);
  }
  ~Fixture() {
    cancel();
    (void)dev->Done().Recv();
  }
  base::Status Send(DevicesPublish_Request o) {
    auto done = std::make_shared<base::Chan<base::Status>>(1);
    dev->Deliver(DeviceMessage{std::move(o), [done](base::Status st) { (void)done->TrySend(st); }});
    return *done->Recv();
  }
  // A message that changes nothing: once answered, every event queued before it has been
  // handled (the task takes its events in order).
  void Sync() { ASSERT_TRUE(Send(DevicesPublish_Request())); }
  static DevicesPublish_Request Scan(int64_t first) {
    DevicesPublish_Request o;
    o.mutable_nmap_scan()->mutable_updated()->set_first(first);
    o.mutable_nmap_scan()->mutable_node()->set_id("nodes-1");
    return o;
  }
  int64_t WallNanos() { return UnixNanos(time.WallNow()); }

  base::ManualTime time;
  std::unique_ptr<asyncio::Executor> executor = std::move(*asyncio::Executor::New(2));
  std::shared_ptr<FakeStore> store = std::make_shared<FakeStore>();
  Backend backend;
  base::Context ctx;
  base::CancelFunc cancel;
  Config cfg;
  std::shared_ptr<DeviceTask> dev;
};

TEST(DeviceTask, FirstViewAndNoWriteUntilChanged) {
  Fixture f(1s);
  auto v = f.dev->Device();
  EXPECT_EQ(v->id(), "d1");
  EXPECT_EQ(v->updated().first(), f.WallNanos());
  EXPECT_EQ(v->updated().last(), v->updated().first());
  EXPECT_FALSE(v->flush());
  EXPECT_EQ(f.time.Pending(), 0u);  // no write scheduled
  // Unchanged manual names are no change.
  DevicesPublish_Request names;
  names.mutable_manual_mac_name();
  ASSERT_TRUE(f.Send(names));
  EXPECT_EQ(f.time.Pending(), 0u);
  f.time.Advance(1h);
  f.Sync();
  EXPECT_EQ(f.store->Stores(), 0u);
}

TEST(DeviceTask, ChangesBatchIntoOneWriteAfterTheInterval) {
  Fixture f(5s);
  int64_t made = f.WallNanos();
  for (int i = 1; i <= 3; ++i) ASSERT_TRUE(f.Send(Fixture::Scan(i)));
  EXPECT_TRUE(f.dev->Device()->flush());
  EXPECT_EQ(f.time.Pending(), 1u);  // one flush for the three changes
  f.time.Advance(5s - 1ns);
  f.Sync();
  EXPECT_EQ(f.store->Stores(), 0u);
  f.time.Advance(1ns);
  f.Sync();
  EXPECT_EQ(f.store->Stores(), 1u);
  f.time.Advance(1h);
  f.Sync();
  EXPECT_EQ(f.store->Stores(), 1u);
  auto rec = f.store->Get("d1");
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->nmap_scans_size(), 1);  // the same node: replaced
  EXPECT_EQ(rec->nmap_scans(0).updated().first(), 3);
  EXPECT_EQ(rec->updated().first(), made);
  EXPECT_EQ(rec->updated().last(), made + int64_t{5'000'000'000});  // the time of the write
  EXPECT_FALSE(f.dev->Device()->flush());
}

TEST(DeviceTask, JitterDelaysTheFlush) {
  // The largest draw below 10 s adds just under a second.
  Fixture f(10s, [](int64_t n) { return n - 1; });
  ASSERT_TRUE(f.Send(Fixture::Scan(1)));
  f.time.Advance(10s + 999'999'999ns - 1ns);
  f.Sync();
  EXPECT_EQ(f.store->Stores(), 0u);
  f.time.Advance(1ns);
  f.Sync();
  EXPECT_EQ(f.store->Stores(), 1u);
}

TEST(DeviceTask, FailedWriteIsRetriedAfterAnotherInterval) {
  Fixture f(20s);
  f.store->fail_stores = 2;
  ASSERT_TRUE(f.Send(Fixture::Scan(1)));
  for (size_t i = 1; i <= 3; ++i) {
    // The retry is scheduled (and after a failure the gate's pause, well within the interval).
    ASSERT_TRUE(f.time.AwaitPending(i == 1 ? 1 : 2)) << "write " << i;
    f.time.Advance(20s);
    f.Sync();
    EXPECT_EQ(f.store->Stores(), i);
  }
  EXPECT_TRUE(f.store->Get("d1"));
  EXPECT_EQ(f.time.Pending(), 0u);
}

TEST(DeviceTask, DeleteDropsPendingWriteAndEndsTask) {
  Fixture f(1h);
  ASSERT_TRUE(f.Send(Fixture::Scan(1)));
  f.dev->SendDelete();
  ASSERT_TRUE(f.dev->Done().Recv().error().Is(base::ErrorKind::kClosed));
  EXPECT_TRUE(f.dev->Device()->delete_());
  EXPECT_FALSE(f.dev->Device()->flush());
  EXPECT_EQ(f.store->Stores(), 0u);
  EXPECT_EQ(f.time.Pending(), 0u);  // the flush timer is stopped
  // A message after the end is answered with the task scope's error.
  auto st = f.Send(Fixture::Scan(2));
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(base::ErrorKind::kCanceled));
}

TEST(DeviceTask, EndWritesPendingRecord) {
  Fixture f(1h);
  ASSERT_TRUE(f.Send(Fixture::Scan(1)));
  f.cancel();
  ASSERT_TRUE(f.dev->Done().Recv().error().Is(base::ErrorKind::kClosed));
  EXPECT_EQ(f.store->Stores(), 1u);
  EXPECT_FALSE(f.dev->Device()->flush());
}

TEST(DeviceTask, ImmediateFlushWithZeroInterval) {
  Fixture f(0s);
  ASSERT_TRUE(f.Send(Fixture::Scan(1)));
  f.Sync();
  EXPECT_EQ(f.store->Stores(), 1u);
  EXPECT_EQ(f.time.Pending(), 0u);  // no timer: the write is the next event
}

// Stores whose writes wait until the test lets them go: one that answers later through
// AsyncStore, and one whose Store blocks.
struct HeldStore : FakeStore, AsyncStore {
  void StoreAsync(const base::Context&, const Device_State& r, StoreDone done) override {
    std::lock_guard lock(mu);
    held.emplace_back(r.id(), std::move(done));
  }
  size_t Held() {
    std::lock_guard lock(mu);
    return held.size();
  }
  void Release() {
    std::vector<std::pair<std::string, StoreDone>> all;
    {
      std::lock_guard lock(mu);
      all.swap(held);
    }
    for (auto& [id, done] : all) done(base::Ok());
  }
  std::vector<std::pair<std::string, StoreDone>> held;
};

struct BlockingStore : FakeStore {
  base::Status Store(const base::Context& ctx, const Device_State& r) override {
    int now = ++active;
    for (int seen = max_active.load();
         now > seen && !max_active.compare_exchange_weak(seen, now);) {
    }
    (void)release.Recv(ctx);
    --active;
    return FakeStore::Store(ctx, r);
  }
  std::atomic<int> active{0}, max_active{0};
  base::Chan<bool> release{0};  // closed to let every write through
};

// Many devices with a write under way at once, on a one-thread executor: no write holds the
// thread, so every write reaches the store together and a device without one still answers.
TEST(DeviceTask, WritesInFlightHoldNoExecutorThread) {
  auto store = std::make_shared<HeldStore>();
  // The executor outlives the backend, whose writers may drop a task's last reference (and
  // so its strand) as they end.
  auto executor = std::move(*asyncio::Executor::New(1));
  Backend backend;
  backend.SetReadWrite(store);
  auto [ctx, cancel] = base::WithCancel(base::Background());
  Config cfg;
  cfg.Logger = std::make_shared<logutil::Discard>();
  cfg.Context = ctx;
  cfg.backend = &backend;
  cfg.FlushInterval = base::Duration::zero();
  auto send = [](const std::shared_ptr<DeviceTask>& d, DevicesPublish_Request o) {
    auto done = std::make_shared<base::Chan<base::Status>>(1);
    d->Deliver(DeviceMessage{std::move(o), [done](base::Status st) { (void)done->TrySend(st); }});
    return done;
  };
  constexpr size_t kDevices = 50;
  std::vector<std::shared_ptr<DeviceTask>> devs;
  for (size_t i = 0; i <= kDevices; ++i) {
    Device_State r;
    r.set_id("d" + std::to_string(i));
    devs.push_back(DeviceTask::NewRW(cfg, r, *executor));
  }
  for (size_t i = 0; i < kDevices; ++i) ASSERT_TRUE(*send(devs[i], Fixture::Scan(1))->Recv());
  for (int i = 0; i < 10000 && store->Held() < kDevices; ++i) std::this_thread::sleep_for(1ms);
  ASSERT_EQ(store->Held(), kDevices);
  EXPECT_EQ(backend.Stats().rw_store_count().pending(), kDevices);
  // A device that writes nothing answers at once; one whose write is under way answers after it.
  EXPECT_TRUE(*send(devs[kDevices], DevicesPublish_Request())->Recv());
  auto waiting = send(devs[0], DevicesPublish_Request());
  EXPECT_FALSE(waiting->TryRecv().has_value());
  store->Release();
  EXPECT_TRUE(*waiting->Recv());
  for (size_t i = 0; i < kDevices; ++i) {
    ASSERT_TRUE(*send(devs[i], DevicesPublish_Request())->Recv());  // the write's end is handled
    EXPECT_FALSE(devs[i]->Device()->flush()) << i;
  }
  EXPECT_EQ(backend.Stats().rw_store_count().success(), kDevices);
  cancel();
  for (auto& d : devs) (void)d->Done().Recv();
}

// A store whose writes block gets at most a few at once, however many devices flush.
TEST(DeviceTask, WritesToABlockingStoreAreCapped) {
  auto store = std::make_shared<BlockingStore>();
  // The executor outlives the backend (see above).
  auto executor = std::move(*asyncio::Executor::New(8));
  Backend backend;
  backend.SetReadWrite(store);
  auto [ctx, cancel] = base::WithCancel(base::Background());
  Config cfg;
  cfg.Logger = std::make_shared<logutil::Discard>();
  cfg.Context = ctx;
  cfg.backend = &backend;
  cfg.FlushInterval = base::Duration::zero();
  constexpr int kDevices = 12;
  std::vector<std::shared_ptr<DeviceTask>> devs;
  for (int i = 0; i < kDevices; ++i) {
    Device_State r;
    r.set_id("d" + std::to_string(i));
    devs.push_back(DeviceTask::NewRW(cfg, r, *executor));
    auto done = std::make_shared<base::Chan<base::Status>>(1);
    devs.back()->Deliver(
        DeviceMessage{Fixture::Scan(1), [done](base::Status st) { (void)done->TrySend(st); }});
    ASSERT_TRUE(*done->Recv());
  }
  for (int i = 0; i < 10000 && backend.Stats().rw_store_count().pending() < kDevices; ++i) {
    std::this_thread::sleep_for(1ms);
  }
  for (int i = 0; i < 10000 && store->active.load() < Backend::kStoreWriters; ++i) {
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(store->active.load(), Backend::kStoreWriters);
  store->release.Close();
  for (int i = 0; i < 10000 && store->Stores() < size_t{kDevices}; ++i)
    std::this_thread::sleep_for(1ms);
  EXPECT_EQ(store->Stores(), size_t{kDevices});
  EXPECT_EQ(store->max_active.load(), Backend::kStoreWriters);
  cancel();
  for (auto& d : devs) (void)d->Done().Recv();
}

TEST(DeviceTask, FlushJitterBounds) {
  for (int i = 0; i < 100; ++i) {
    auto j = FlushJitter(1s);
    EXPECT_GE(j, 0s);
    EXPECT_LT(j, 100ms);
  }
  EXPECT_EQ(FlushJitter(0s), 0s);
  EXPECT_EQ(FlushJitter(-1s,
                        [](int64_t) -> int64_t {
                          ADD_FAILURE() << "drawn";
                          return 0;
                        }),
            0s);
  // A tenth of the draw, in whole nanoseconds.
  EXPECT_EQ(FlushJitter(1s, [](int64_t n) { return n - 1; }), 99'999'999ns);
  EXPECT_EQ(FlushJitter(1s, [](int64_t) { return 9; }), 0ns);
}

TEST(DeviceTask, FailedWriteWaitsAtLeastASecondWhateverTheInterval) {
  // With no interval a failing store was written to in a busy loop. The retry waits for the
  // gate's pause (a second, the interval being shorter) as well as for the interval.
  for (base::Duration interval : {base::Duration(0s), base::Duration(-1s), base::Duration(200ms)}) {
    SCOPED_TRACE(interval.count());
    Fixture f(interval);
    // After a failure the gate's pause is pending, and with an interval the device's flush.
    const size_t timers = interval > 0s ? 2 : 1;
    f.store->fail_stores = 1000;
    ASSERT_TRUE(f.Send(Fixture::Scan(1)));
    if (interval > 0s) {
      ASSERT_TRUE(f.time.AwaitPending(1));
      f.time.Advance(interval);
    }
    for (size_t i = 1; i <= 3; ++i) {
      ASSERT_TRUE(f.time.AwaitPending(timers)) << "write " << i;  // the retry waits on the clock
      f.Sync();
      EXPECT_EQ(f.store->Stores(), i);
      f.time.Advance(WriteGate::kFirstPause - 1ns);
      f.Sync();
      EXPECT_EQ(f.store->Stores(), i);
      f.time.Advance(1ns);
    }
    f.Sync();
    EXPECT_EQ(f.store->Stores(), 4u);
    // Once a write succeeds, a change waits the plain interval again.
    f.store->fail_stores = 0;
    f.Sync();  // the device's retry has been handed to the gate
    ASSERT_TRUE(f.time.AwaitPending(timers));
    f.time.Advance(WriteGate::kFirstPause);
    f.Sync();
    EXPECT_EQ(f.store->Stores(), 5u);
    ASSERT_TRUE(f.Send(Fixture::Scan(2)));
    if (interval > 0s) {
      ASSERT_TRUE(f.time.AwaitPending(1));
      f.time.Advance(interval);
    }
    f.Sync();
    EXPECT_EQ(f.store->Stores(), 6u);
  }
}

// A store whose writes answer after a while (at once once release is closed), or fail with
// their scope's error should that end first.
struct SlowStore : FakeStore {
  explicit SlowStore(base::Duration after) : after(after) {}
  base::Status Store(const base::Context& ctx, const Device_State& r) override {
    (void)started.TrySend(true);
    auto [wait, stop] = base::WithTimeout(ctx, after);
    base::Select({base::RecvCase(release, [](auto) {}), base::DoneCase(wait)});
    stop();
    if (ctx.Done()) {
      std::lock_guard lock(mu);
      ended_by = ctx.Err();
      return base::Err(*ctx.Err());
    }
    return FakeStore::Store(ctx, r);
  }
  const base::Duration after;
  base::Chan<bool> started{1};
  base::Chan<bool> release{0};
  std::optional<base::Error> ended_by;  // guarded by mu
};

// The manager ends a device's task while the program runs (a registry reset, a removal): the
// final write has far longer than a stop gives it, so a store that answers after 40 s stores the
// record.
TEST(DeviceTask, FinalWriteOfATaskEndedWhileTheProgramRunsOutlastsTheStopLimit) {
  Fixture f(1h);
  auto slow = std::make_shared<SlowStore>(40s);
  f.backend.SetReadWrite(slow);
  ASSERT_TRUE(f.Send(Fixture::Scan(1)));
  f.dev->Cancel();
  auto [wait, stop] = base::WithTimeout(base::Background(), 5min);
  ASSERT_TRUE(f.dev->Done().Recv(wait).error().Is(base::ErrorKind::kClosed));
  stop();
  EXPECT_FALSE(f.dev->Unstored());
  EXPECT_FALSE(f.dev->Device()->flush());
  EXPECT_TRUE(slow->Get("d1"));
  std::lock_guard lock(slow->mu);
  EXPECT_FALSE(slow->ended_by);
}

// A stop that comes while such a write is under way leaves it the stop's 30 s from then.
TEST(DeviceTask, AStopLeavesAFinalWriteUnderWayThirtySecondsFromThen) {
  Fixture f(1h);
  auto slow = std::make_shared<SlowStore>(1h);
  f.backend.SetReadWrite(slow);
  ASSERT_TRUE(f.Send(Fixture::Scan(1)));
  f.dev->Cancel();
  auto [wait, stop] = base::WithTimeout(base::Background(), 2min);
  ASSERT_TRUE(slow->started.Recv(wait));
  std::this_thread::sleep_for(5s);  // the write has been under way a while
  base::TimePoint stopped = base::Clock::now();
  f.cancel();
  bool ended = f.dev->Done().Recv(wait).error().Is(base::ErrorKind::kClosed);
  base::Duration took = base::Clock::now() - stopped;
  stop();
  slow->release.Close();  // a write still held ends, so that the fixture's end does not wait
  ASSERT_TRUE(ended);
  EXPECT_GE(took, 29s);
  EXPECT_TRUE(f.dev->Unstored());
  EXPECT_FALSE(slow->Get("d1"));
  std::lock_guard lock(slow->mu);
  ASSERT_TRUE(slow->ended_by);
  EXPECT_TRUE(slow->ended_by->Is(base::ErrorKind::kDeadlineExceeded)) << slow->ended_by->Text();
}

TEST(DeviceTask, FinalWriteThatFailsLeavesTheRecordUnstored) {
  struct Case {
    const char* name;
    int fail;        // final writes the store fails
    bool read_only;  // the store turned read-only before the stop
    bool unstored;
  };
  for (const Case& tc : {Case{"stored", 0, false, false}, Case{"failed", 1, false, true},
                         // The write is refused by design: no failure of this stop.
                         Case{"store turned read-only", 0, true, false}}) {
    SCOPED_TRACE(tc.name);
    Fixture f(1h);
    EXPECT_FALSE(f.dev->Unstored());
    ASSERT_TRUE(f.Send(Fixture::Scan(1)));
    f.store->fail_stores = tc.fail;
    if (tc.read_only) f.backend.SetReadOnly(f.store);
    f.cancel();
    ASSERT_TRUE(f.dev->Done().Recv().error().Is(base::ErrorKind::kClosed));
    EXPECT_EQ(f.dev->Unstored(), tc.unstored);
    EXPECT_EQ(f.dev->Device()->flush(), tc.fail == 1 || tc.read_only);
    EXPECT_EQ(f.store->Stores(), tc.read_only ? 0u : 1u);
  }
}

}  // namespace
}  // namespace tsydevices::device
