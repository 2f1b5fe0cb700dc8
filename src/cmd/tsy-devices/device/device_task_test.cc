#include "cmd/tsy-devices/device/device_task.h"

#include <gtest/gtest.h>

#include "base/manual_time.h"
#include "cmd/tsy-devices/device/fakestore_testutil.h"

namespace device {
namespace {

using namespace std::chrono_literals;
using testutil::FakeStore;

// A writable device over a fake store, on a manual clock, with no jitter unless a test sets
// one.
struct Fixture {
  explicit Fixture(base::Duration flush, RandomFunc random = [](int64_t) { return 0; }) {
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
    dev = DeviceTask::NewRW(cfg, r, executor);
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
  Executor executor{2};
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
    ASSERT_TRUE(f.time.AwaitPending(1)) << "write " << i;  // the retry is scheduled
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

TEST(DeviceTask, FlushJitterBounds) {
  for (int i = 0; i < 100; ++i) {
    auto j = FlushJitter(1s);
    EXPECT_GE(j, 0s);
    EXPECT_LT(j, 100ms);
  }
  EXPECT_EQ(FlushJitter(0s), 0s);
  EXPECT_EQ(FlushJitter(-1s, [](int64_t) -> int64_t { ADD_FAILURE() << "drawn"; return 0; }), 0s);
  // A tenth of the draw, in whole nanoseconds.
  EXPECT_EQ(FlushJitter(1s, [](int64_t n) { return n - 1; }), 99'999'999ns);
  EXPECT_EQ(FlushJitter(1s, [](int64_t) { return 9; }), 0ns);
}

}  // namespace
}  // namespace device
