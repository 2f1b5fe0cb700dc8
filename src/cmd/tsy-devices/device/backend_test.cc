#include "cmd/tsy-devices/device/backend.h"

#include <gtest/gtest.h>

#include <thread>

#include "cmd/tsy-devices/device/fakestore_testutil.h"

namespace tsydevices::device {
namespace {

using testutil::FakeStore;

Device_State Rec(const std::string& id) {
  Device_State r;
  r.set_id(id);
  return r;
}

TEST(Backend, RoutesAndCountsByMode) {
  auto store = std::make_shared<FakeStore>();
  Backend rw;
  rw.SetReadWrite(store);
  EXPECT_EQ(rw.Mode(), BackendMode::kRW);
  store->fail_stores = 1;
  EXPECT_FALSE(rw.Store(base::Background(), Rec("a")));
  EXPECT_TRUE(rw.Store(base::Background(), Rec("b")));
  EXPECT_TRUE(rw.Store(base::Background(), Rec("c")));
  auto sub = rw.Subscribe(base::Background(), [](Device_State) {});
  ASSERT_FALSE(sub);
  EXPECT_EQ(sub.error().Text(), "device.Backend.Subscribe unavailable");
  EXPECT_TRUE(rw.Range(base::Background(), [](Device_State) {}));
  BackendStats s = rw.Stats();
  EXPECT_EQ(s.rw_store_count().pending(), 0u);
  EXPECT_EQ(s.rw_store_count().success(), 2u);
  EXPECT_EQ(s.rw_store_count().failure(), 1u);
  EXPECT_EQ(s.rw_subscribe_count(), 1u);
  EXPECT_EQ(s.rw_range_count().success(), 1u);
  EXPECT_TRUE(s.has_ro_subscribe_count());

  Backend ro;
  ro.SetReadOnly(store);
  EXPECT_EQ(ro.Mode(), BackendMode::kRO);
  size_t before = store->Stores();
  auto st = ro.Store(base::Background(), Rec("x"));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "device.Backend.Store unavailable");
  EXPECT_EQ(store->Stores(), before);
  auto del = ro.Delete(base::Background(), "x");
  ASSERT_FALSE(del);
  EXPECT_EQ(del.error().Text(), "device.Backend.Delete unavailable");
  EXPECT_EQ(ro.Stats().ro_store_count(), 1u);
  EXPECT_EQ(ro.Stats().ro_delete_count(), 1u);

  // Stats is a copy.
  BackendStats copy = ro.Stats();
  copy.set_ro_store_count(99);
  EXPECT_EQ(ro.Stats().ro_store_count(), 1u);
}

TEST(Backend, InvalidStates) {
  for (int faces = 0; faces < 2; ++faces) {
    Backend b;
    if (faces == 1) {
      auto store = std::make_shared<FakeStore>();
      b.SetReadWrite(store);
      b.SetReadOnly(store);
    }
    EXPECT_EQ(String(b.Mode()), "0");
    auto st = b.Run(base::Background());
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Text(), "device.Backend invalid state");
    auto range = b.Range(base::Background(), [](Device_State) {});
    ASSERT_FALSE(range);
    EXPECT_EQ(range.error().Text(), "device.Backend.Range unavailable");
    EXPECT_EQ(b.Stats().rw_range_count().failure(), 0u);
  }
}

TEST(Backend, SwitchesAndSignals) {
  auto store = std::make_shared<FakeStore>();
  Backend b;
  b.SetReadWrite(store);
  auto [ctx, cancel] = base::WithCancel(base::Background());
  base::Status result;
  std::thread run([&, ctx = ctx] { result = b.Run(ctx); });
  ModeWatch first = b.Watch();
  EXPECT_EQ(first.mode, BackendMode::kRW);
  ASSERT_TRUE(store->ro.Send(store));
  ASSERT_TRUE(first.changed.Recv().error().Is(base::ErrorKind::kClosed));
  EXPECT_TRUE(first.scope.Done());
  EXPECT_EQ(b.Mode(), BackendMode::kRO);
  ModeWatch second = b.Watch();
  EXPECT_EQ(second.mode, BackendMode::kRO);
  EXPECT_FALSE(second.changed.Closed());
  EXPECT_FALSE(second.scope.Done());
  ASSERT_TRUE(store->rw.Send(store));
  ASSERT_TRUE(second.changed.Recv().error().Is(base::ErrorKind::kClosed));
  EXPECT_EQ(b.Mode(), BackendMode::kRW);
  cancel();
  run.join();
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().Is(base::ErrorKind::kCanceled));
  EXPECT_EQ(b.Stats().ro_transition_count(), 1u);
  EXPECT_EQ(b.Stats().rw_transition_count(), 1u);
}

TEST(Backend, NoneFaceEndsRun) {
  auto store = std::make_shared<FakeStore>();
  Backend b;
  b.SetReadWrite(store);
  std::thread send([&] { (void)store->ro.Send(nullptr); });
  auto st = b.Run(base::Background());
  send.join();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "device.Backend invalid state");
}

}  // namespace
}  // namespace tsydevices::device
