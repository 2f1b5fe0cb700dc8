#include "cmd/tsy-devices/device/device_task.h"

#include <gtest/gtest.h>

#include <google/protobuf/util/message_differencer.h>

#include <atomic>
#include <random>
#include <thread>

#include "base/manual_time.h"
#include "cmd/tsy-devices/device/fakestore_testutil.h"

namespace tsydevices::device {
namespace {

using namespace std::chrono_literals;
using testutil::FakeStore;

// A fake store that answers each write on the writing thread, before the device's next event:
// once a later message is answered, the write's outcome has reached the device.
struct InlineStore : FakeStore, AsyncStore {
  void StoreAsync(const base::Context& ctx, const Device_State& r, StoreDone done) override {
    done(Store(ctx, r));
  }
};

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
  // Messages that change nothing: once the first is answered, every event queued before it has
  // been handled (the task takes its events in order); once the second is, so have the
  // outcomes of the writes that those events began (InlineStore answers them at once).
  void Sync() {
    ASSERT_TRUE(Send(DevicesPublish_Request()));
    ASSERT_TRUE(Send(DevicesPublish_Request()));
  }
  static DevicesPublish_Request Scan(int64_t first) {
    DevicesPublish_Request o;
    o.mutable_nmap_scan()->mutable_updated()->set_first(first);
    o.mutable_nmap_scan()->mutable_node()->set_id("nodes-1");
    return o;
  }
  int64_t WallNanos() { return UnixNanos(time.WallNow()); }

  base::ManualTime time;
  std::unique_ptr<asyncio::Executor> executor = std::move(*asyncio::Executor::New(2));
  std::shared_ptr<InlineStore> store = std::make_shared<InlineStore>();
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
  // A device that writes nothing answers at once, and so does one whose write is under way.
  EXPECT_TRUE(*send(devs[kDevices], DevicesPublish_Request())->Recv());
  {
    auto [wait, stop] = base::WithTimeout(base::Background(), 10s);
    auto answer = send(devs[0], DevicesPublish_Request())->Recv(wait);
    stop();
    EXPECT_TRUE(answer && *answer);
  }
  EXPECT_EQ(store->Held(), kDevices);
  store->Release();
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

// A store whose writes wait until the test lets them go, in order (or, when not late, are
// answered at once as InlineStore answers them), and that keeps every record it stored.
struct LateStore : FakeStore, AsyncStore {
  explicit LateStore(bool late = true) : late(late) {}
  void StoreAsync(const base::Context& ctx, const Device_State& r, StoreDone done) override {
    if (!late) return done(Store(ctx, r));
    std::lock_guard lock(mu);
    held.push_back({ctx, r, std::move(done)});
  }
  base::Status Store(const base::Context& ctx, const Device_State& r) override {
    {
      std::lock_guard lock(mu);
      history.push_back(r);
    }
    return FakeStore::Store(ctx, r);
  }
  size_t Held() {
    std::lock_guard lock(mu);
    return held.size();
  }
  // The record of the first write waiting; it must be there.
  Device_State First() {
    std::lock_guard lock(mu);
    return held.front().record;
  }
  // Stores the first write waiting, if any, and answers it.
  void ReleaseOne() {
    Write w;
    {
      std::lock_guard lock(mu);
      if (held.empty()) return;
      w = std::move(held.front());
      held.erase(held.begin());
    }
    w.done(Store(w.ctx, w.record));
  }
  std::vector<Device_State> History() {
    std::lock_guard lock(mu);
    return history;
  }

  struct Write {
    base::Context ctx;
    Device_State record;
    StoreDone done;
  };
  const bool late;
  std::vector<Write> held;            // guarded by mu
  std::vector<Device_State> history;  // guarded by mu
};

// A writable device over a LateStore on a manual clock (flush interval 5 s, no jitter), whose
// messages are answered within a bound.
struct LateFixture {
  explicit LateFixture(bool late = true) : store(std::make_shared<LateStore>(late)) {
    backend.SetReadWrite(store);
    std::tie(ctx, cancel) = base::WithCancel(base::Background());
    Config cfg;
    cfg.Logger = std::make_shared<logutil::Discard>();
    cfg.Context = ctx;
    cfg.backend = &backend;
    cfg.FlushInterval = kInterval;
    cfg.Clock = &time;
    cfg.Random = [](int64_t) { return 0; };
    Device_State r;
    r.set_id("d1");
    dev = DeviceTask::NewRW(cfg, r, *executor);
  }
  ~LateFixture() { End(); }
  // Ends the task, letting every write through; false when it did not end within 20 s.
  bool End() {
    cancel();
    for (int i = 0; i < 20000; ++i) {
      store->ReleaseOne();
      if (dev->Done().Closed()) return true;
      std::this_thread::sleep_for(1ms);
    }
    return false;
  }
  // The message's answer; nullopt when none came within 10 s.
  std::optional<base::Status> Send(DevicesPublish_Request o) {
    auto done = std::make_shared<base::Chan<base::Status>>(1);
    dev->Deliver(DeviceMessage{std::move(o), [done](base::Status st) { (void)done->TrySend(st); }});
    auto [wait, stop] = base::WithTimeout(base::Background(), 10s);
    auto st = done->Recv(wait);
    stop();
    if (!st) return std::nullopt;
    return *st;
  }
  // True when the message was answered without error.
  bool Apply(DevicesPublish_Request o) {
    auto st = Send(std::move(o));
    return st && *st;
  }
  // Once answered, every event queued before it has been handled.
  bool Sync() { return Apply(DevicesPublish_Request()); }

  static constexpr base::Duration kInterval = 5s;
  base::ManualTime time;
  std::unique_ptr<asyncio::Executor> executor = std::move(*asyncio::Executor::New(2));
  std::shared_ptr<LateStore> store;
  Backend backend;
  base::Context ctx;
  base::CancelFunc cancel;
  std::shared_ptr<DeviceTask> dev;
};

// A write that waits for the store (behind other devices' writes, on a slow disk) leaves the
// device its messages: they are applied and answered at once, and the record handed to the store
// does not change. A device has one write under way at most: the flush that falls due meanwhile
// goes once the write has ended, with the last change.
TEST(DeviceTask, AWriteUnderWayLeavesTheDeviceItsMessagesAndOneWriteGoesAtATime) {
  LateFixture f;
  ASSERT_TRUE(f.Apply(Fixture::Scan(1)));
  f.time.Advance(5s);
  ASSERT_TRUE(f.Sync());
  ASSERT_EQ(f.store->Held(), 1u);
  // A change while the write is under way: answered, visible, pending.
  ASSERT_TRUE(f.Apply(Fixture::Scan(2)));
  EXPECT_TRUE(f.dev->Device()->flush());
  EXPECT_EQ(f.store->First().nmap_scans(0).updated().first(), 1);
  // Its flush falls due while the write is still under way: no second write yet.
  f.time.Advance(5s);
  ASSERT_TRUE(f.Sync());
  EXPECT_EQ(f.store->Held(), 1u);
  EXPECT_EQ(f.store->First().nmap_scans(0).updated().first(), 1);
  f.store->ReleaseOne();
  ASSERT_TRUE(f.Sync());
  ASSERT_EQ(f.store->Held(), 1u);  // the due write went as soon as the first ended
  EXPECT_EQ(f.store->First().nmap_scans(0).updated().first(), 2);
  f.store->ReleaseOne();
  ASSERT_TRUE(f.Sync());
  EXPECT_FALSE(f.dev->Device()->flush());
  f.time.Advance(1h);
  ASSERT_TRUE(f.Sync());
  auto written = f.store->History();
  ASSERT_EQ(written.size(), 2u);
  EXPECT_EQ(written[1].nmap_scans(0).updated().first(), 2);
  EXPECT_EQ(written[1].updated().last(), UnixNanos(f.time.WallNow() - 1h));  // the second flush
}

// A delete order while a write is under way (behind other devices' writes, say) is taken at
// once: the view is marked deleted, the pending change dropped, and a message after the order
// is answered with the ended scope without waiting for the write. The write keeps its scope (a
// store may write a record after it answered its scope's end, and the deletion that waits for
// the task must come after the write); the task ends once the write has ended, whatever its
// outcome, and writes nothing more.
TEST(DeviceTask, ADeleteOrderDuringAWriteIsTakenAtOnceAndTheTaskEndsWithTheWrite) {
  for (bool fails : {false, true}) {
    SCOPED_TRACE(fails ? "the write fails" : "the write succeeds");
    LateFixture f;
    ASSERT_TRUE(f.Apply(Fixture::Scan(1)));
    f.time.Advance(5s);
    ASSERT_TRUE(f.Sync());
    ASSERT_EQ(f.store->Held(), 1u);
    ASSERT_TRUE(f.Apply(Fixture::Scan(2)));  // pending behind the write
    f.dev->SendDelete();
    auto st = f.Send(Fixture::Scan(3));
    ASSERT_TRUE(st) << "the message waited for the write under way";
    ASSERT_FALSE(*st);
    EXPECT_TRUE(st->error().Is(base::ErrorKind::kCanceled));
    EXPECT_TRUE(f.dev->Device()->delete_());
    EXPECT_FALSE(f.dev->Device()->flush());
    EXPECT_EQ(f.time.Pending(), 0u);  // no flush to come
    EXPECT_FALSE(f.dev->Done().Closed());
    {
      std::lock_guard lock(f.store->mu);
      EXPECT_FALSE(f.store->held.front().ctx.Done());
      if (fails) f.store->fail_stores = 1;
    }
    f.store->ReleaseOne();
    ASSERT_TRUE(f.dev->Done().Recv().error().Is(base::ErrorKind::kClosed));
    EXPECT_TRUE(f.dev->Device()->delete_());
    EXPECT_EQ(f.store->History().size(), 1u);
    EXPECT_EQ(f.store->Held(), 0u);
  }
}

// What a device writes follows the batching rules, not the store's speed: random orders and
// clock steps through a device whose store answers at once and through one whose store answers
// later (at a random step, before the next write falls due) store the same records; so do they
// with a delete order among them (half of the runs), whether or not a write is under way then.
TEST(DeviceTask, ASlowStoreStoresTheRecordsThatAQuickOneStores) {
  using google::protobuf::util::MessageDifferencer;
  int deletes_during_writes = 0;  // in the runs over the slow store
  for (uint32_t seed = 1; seed <= 40; ++seed) {
    SCOPED_TRACE(seed);
    std::mt19937 rng(seed);
    auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<uint32_t>(n)); };
    struct Step {
      enum { kSend, kTick, kRelease, kDelete } kind;
      DevicesPublish_Request order;
    };
    std::vector<Step> steps;
    for (int i = 0; i < 60; ++i) {
      Step st{Step::kSend, {}};
      switch (pick(6)) {
        case 0: {
          auto* scan = st.order.mutable_nmap_scan();
          scan->mutable_updated()->set_first(pick(100));
          scan->mutable_node()->set_id("nodes-" + std::to_string(1 + pick(3)));
          break;
        }
        case 1: {
          auto* u = st.order.mutable_unavailability();
          u->set_id("d1");
          u->mutable_source()->set_type(pellix::tessary::Device_Source::TYPE_NMAP_SCAN);
          u->mutable_source()->mutable_updated()->set_first(pick(100));
          u->mutable_source()->mutable_node()->set_id("nodes-" + std::to_string(1 + pick(3)));
          break;
        }
        case 2: {
          auto* names = st.order.mutable_manual_mac_name()->mutable_data();
          for (int n = pick(3); n > 0; --n) {
            (*names)["aa:00:00:00:00:0" + std::to_string(pick(3))] = "name" + std::to_string(n);
          }
          break;
        }
        case 3:
        case 4:
          st.kind = Step::kTick;  // a second on the clock
          break;
        default:
          st.kind = Step::kRelease;
      }
      steps.push_back(std::move(st));
    }
    if (seed % 2 == 0) steps.insert(steps.begin() + 30 + pick(30), Step{Step::kDelete, {}});
    // The records stored, in order; none with a failure when a message was not answered.
    auto run = [&](bool late) -> std::optional<std::vector<Device_State>> {
      LateFixture f(late);
      int held_for = 0;  // clock seconds since a write began to wait
      bool deleted = false;
      for (const Step& st : steps) {
        if (st.kind == Step::kDelete) {
          if (late && f.store->Held() > 0) ++deletes_during_writes;
          f.dev->SendDelete();
          deleted = true;
          continue;
        }
        if (st.kind == Step::kSend) {
          if (!f.Send(st.order)) {
            ADD_FAILURE() << "a message waited for the write under way";
            return std::nullopt;
          }
          continue;
        }
        if (st.kind == Step::kTick) {
          // A write under way ends before the next one can fall due.
          if (late && f.store->Held() > 0 && ++held_for == LateFixture::kInterval / 1s) {
            f.store->ReleaseOne();
            held_for = 0;
          }
          f.time.Advance(1s);
        } else {
          f.store->ReleaseOne();
          held_for = 0;
        }
        // A deleted device answers with its ended scope.
        if (deleted ? !f.Send(DevicesPublish_Request()) : !f.Sync()) {
          ADD_FAILURE() << "a message waited for the write under way";
          return std::nullopt;
        }
      }
      EXPECT_TRUE(f.End());
      return f.store->History();
    };
    auto quick_run = run(false);
    auto slow_run = run(true);
    ASSERT_TRUE(quick_run && slow_run);
    const auto& quick = *quick_run;
    const auto& slow = *slow_run;
    if (seed % 2 == 1) {
      ASSERT_FALSE(quick.empty());
    }
    ASSERT_EQ(quick.size(), slow.size());
    for (size_t i = 0; i < quick.size(); ++i) {
      EXPECT_TRUE(MessageDifferencer::Equals(quick[i], slow[i])) << "write " << i << ":\n"
                                                                 << quick[i].DebugString() << "\n"
                                                                 << slow[i].DebugString();
    }
  }
  EXPECT_GT(deletes_during_writes, 0);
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
