#include "cmd/tsy-devices/device/service.h"

#include <gtest/gtest.h>

#include <thread>

#include "cmd/tsy-devices/device/fakestore_testutil.h"

namespace device {
namespace {

using namespace std::chrono_literals;
using testutil::FakeStore;

struct Fixture {
  explicit Fixture(base::Duration flush) {
    backend.SetReadWrite(store);
    std::tie(ctx, cancel) = base::WithCancel(base::Background());
    cfg = Config{std::make_shared<logutil::Discard>(), ctx, &backend, flush, 0s};
    Device_State r;
    r.set_id("d1");
    dev = service::NewRW(cfg, r, executor);
  }
  ~Fixture() {
    cancel();
    (void)dev->Done().Recv();
  }
  base::Status Send(DevicesPublish_Request o) {
    auto done = std::make_shared<base::Chan<base::Status>>(1);
    dev->Deliver(deviceMessage{std::move(o), [done](base::Status st) { (void)done->TrySend(st); }});
    return *done->Recv();
  }
  static DevicesPublish_Request Scan(int64_t first) {
    DevicesPublish_Request o;
    o.mutable_nmap_scan()->mutable_updated()->set_first(first);
    o.mutable_nmap_scan()->mutable_node()->set_id("nodes-1");
    return o;
  }
  bool WaitStores(size_t n) {
    for (int i = 0; i < 400 && store->Stores() < n; ++i) std::this_thread::sleep_for(5ms);
    return store->Stores() >= n;
  }

  Executor executor{2};
  std::shared_ptr<FakeStore> store = std::make_shared<FakeStore>();
  Backend backend;
  base::Context ctx;
  base::CancelFunc cancel;
  Config cfg;
  std::shared_ptr<service> dev;
};

TEST(Service, FirstViewAndNoWriteUntilChanged) {
  Fixture f(0s);
  auto v = f.dev->Device();
  EXPECT_EQ(v->id(), "d1");
  EXPECT_EQ(v->updated().first(), v->updated().last());
  EXPECT_FALSE(v->flush());
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(f.store->Stores(), 0u);
  // Unchanged manual names are no change.
  DevicesPublish_Request names;
  names.mutable_manual_mac_name();
  ASSERT_TRUE(f.Send(names));
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(f.store->Stores(), 0u);
}

TEST(Service, ChangesBatchIntoOneWrite) {
  Fixture f(50ms);
  for (int i = 1; i <= 3; ++i) ASSERT_TRUE(f.Send(Fixture::Scan(i)));
  EXPECT_TRUE(f.dev->Device()->flush());
  ASSERT_TRUE(f.WaitStores(1));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(f.store->Stores(), 1u);
  auto rec = f.store->Get("d1");
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->nmap_scans_size(), 1);  // the same node: replaced
  EXPECT_EQ(rec->nmap_scans(0).updated().first(), 3);
  for (int i = 0; i < 100 && f.dev->Device()->flush(); ++i) std::this_thread::sleep_for(5ms);
  EXPECT_FALSE(f.dev->Device()->flush());
}

TEST(Service, FailedWriteIsRetried) {
  Fixture f(20ms);
  f.store->fail_stores = 2;
  ASSERT_TRUE(f.Send(Fixture::Scan(1)));
  ASSERT_TRUE(f.WaitStores(3));
  EXPECT_TRUE(f.store->Get("d1"));
}

TEST(Service, DeleteDropsPendingWriteAndEndsTask) {
  Fixture f(1h);
  ASSERT_TRUE(f.Send(Fixture::Scan(1)));
  f.dev->SendDelete();
  ASSERT_TRUE(f.dev->Done().Recv().error().Is(base::ErrorKind::kClosed));
  EXPECT_TRUE(f.dev->Device()->delete_());
  EXPECT_FALSE(f.dev->Device()->flush());
  EXPECT_EQ(f.store->Stores(), 0u);
  // A message after the end is answered with the task scope's error.
  auto st = f.Send(Fixture::Scan(2));
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(base::ErrorKind::kCanceled));
}

TEST(Service, EndWritesPendingRecord) {
  Fixture f(1h);
  ASSERT_TRUE(f.Send(Fixture::Scan(1)));
  f.cancel();
  ASSERT_TRUE(f.dev->Done().Recv().error().Is(base::ErrorKind::kClosed));
  EXPECT_EQ(f.store->Stores(), 1u);
  EXPECT_FALSE(f.dev->Device()->flush());
}

TEST(Service, ImmediateFlushWithZeroInterval) {
  Fixture f(0s);
  ASSERT_TRUE(f.Send(Fixture::Scan(1)));
  ASSERT_TRUE(f.WaitStores(1));
}

TEST(Service, FlushJitterBounds) {
  for (int i = 0; i < 100; ++i) {
    auto j = FlushJitter(1s);
    EXPECT_GE(j, 0s);
    EXPECT_LT(j, 100ms);
  }
  EXPECT_EQ(FlushJitter(0s), 0s);
}

}  // namespace
}  // namespace device
