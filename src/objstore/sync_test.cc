#include "objstore/sync.h"

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/park.h"
#include "objstore/memstore_test.h"

namespace objstore {
namespace {

using namespace std::chrono_literals;

// How long a call is given to show that it is blocked.
constexpr auto kBlocked = 50ms;
constexpr auto kDone = 5s;

class SyncTest : public ::testing::Test {
 protected:
  void SetUp() override {
    mem_ = std::make_shared<testing::MemStore>();
    mem_->data = {{"k", "v1"}, {"other", "o"}};
    store_ = Sync(mem_);
  }

  ObjectPtr MustLoad(std::string_view key) {
    auto o = store_->Load(base::Background(), key);
    EXPECT_TRUE(o && *o);
    return o ? std::move(*o) : nullptr;
  }

  // Stores text under key on a thread of its own.
  std::future<base::Status> StoreAsync(std::string key, std::string text,
                                       base::Context ctx = base::Background()) {
    return std::async(std::launch::async, [this, key, text, ctx] {
      base::StringReader r(text);
      return store_->Store(ctx, key, &r);
    });
  }

  std::shared_ptr<testing::MemStore> mem_;
  std::shared_ptr<Interface> store_;
};

TEST_F(SyncTest, StoreWaitsUntilTheLoadedObjectIsClosedOnAnotherThread) {
  ObjectPtr o = MustLoad("k");
  auto store = StoreAsync("k", "v2");
  EXPECT_EQ(store.wait_for(kBlocked), std::future_status::timeout);
  EXPECT_EQ(mem_->stores, 0);
  // Reading goes on while the store waits.
  EXPECT_EQ(base::ReadAll(*o).value(), "v1");

  std::thread closer([&] { EXPECT_TRUE(o->Close().has_value()); });
  closer.join();
  ASSERT_EQ(store.wait_for(kDone), std::future_status::ready);
  EXPECT_TRUE(store.get().has_value());
  EXPECT_EQ(mem_->data["k"], "v2");
}

TEST_F(SyncTest, DestroyingAnUnclosedObjectReleasesTheLock) {
  ObjectPtr o = MustLoad("k");
  auto store = StoreAsync("k", "v2");
  EXPECT_EQ(store.wait_for(kBlocked), std::future_status::timeout);
  o.reset();
  ASSERT_EQ(store.wait_for(kDone), std::future_status::ready);
  EXPECT_TRUE(store.get().has_value());
}

TEST_F(SyncTest, LoadsShareTheLockAndClosingTwiceReleasesOnce) {
  ObjectPtr a = MustLoad("k");
  ObjectPtr b = MustLoad("k");  // a second reader does not wait
  auto store = StoreAsync("k", "v2");
  EXPECT_TRUE(a->Close().has_value());
  (void)a->Close();
  EXPECT_EQ(store.wait_for(kBlocked), std::future_status::timeout) << "b is still open";
  EXPECT_TRUE(b->Close().has_value());
  ASSERT_EQ(store.wait_for(kDone), std::future_status::ready);
}

TEST_F(SyncTest, AWaitingStoreGoesBeforeNewLoads) {
  std::vector<std::string> order;
  std::mutex order_mu;
  mem_->hook = [&](const base::Context&, std::string_view, base::Reader*) {
    std::lock_guard lock(order_mu);
    order.push_back("store");
    return base::Ok();
  };
  ObjectPtr o = MustLoad("k");
  auto store = StoreAsync("k", "v2");
  EXPECT_EQ(store.wait_for(kBlocked), std::future_status::timeout);
  auto load = std::async(std::launch::async, [&] {
    auto l = store_->Load(base::Background(), "k");
    std::string got = base::ReadAll(**l).value();
    {
      std::lock_guard lock(order_mu);
      order.push_back("load " + got);
    }
    return (*l)->Close();
  });
  EXPECT_EQ(load.wait_for(kBlocked), std::future_status::timeout);
  EXPECT_TRUE(o->Close().has_value());
  ASSERT_EQ(store.wait_for(kDone), std::future_status::ready);
  ASSERT_EQ(load.wait_for(kDone), std::future_status::ready);
  EXPECT_EQ(order, (std::vector<std::string>{"store", "load v2"}));
}

TEST_F(SyncTest, OtherKeysDoNotWait) {
  ObjectPtr o = MustLoad("k");
  auto store = StoreAsync("other", "o2");
  ASSERT_EQ(store.wait_for(kDone), std::future_status::ready);
  EXPECT_TRUE(store.get().has_value());
  ObjectPtr other = MustLoad("other");
  EXPECT_TRUE(other->Close().has_value());
  EXPECT_TRUE(o->Close().has_value());
}

TEST_F(SyncTest, AWaitEndsWithTheContextAndLeavesTheKeyUsable) {
  ObjectPtr o = MustLoad("k");
  auto [ctx, cancel] = base::WithTimeout(base::Background(), 20ms);
  auto store = StoreAsync("k", "v2", ctx);
  ASSERT_EQ(store.wait_for(kDone), std::future_status::ready);
  auto s = store.get();
  ASSERT_FALSE(s.has_value());
  EXPECT_TRUE(s.error().Is(base::ErrorKind::kDeadlineExceeded));
  EXPECT_EQ(mem_->stores, 0);
  EXPECT_TRUE(o->Close().has_value());
  auto again = StoreAsync("k", "v3");
  ASSERT_EQ(again.wait_for(kDone), std::future_status::ready);
  EXPECT_TRUE(again.get().has_value());
  EXPECT_EQ(mem_->data["k"], "v3");
}

// Loads held back only for a store whose wait ends go in at once, beside the open object.
TEST_F(SyncTest, LoadsQueuedBehindAStoreThatGivesUpGoIn) {
  ObjectPtr o = MustLoad("k");
  auto [ctx, cancel] = base::WithCancel(base::Background());
  auto store = StoreAsync("k", "v2", ctx);
  EXPECT_EQ(store.wait_for(kBlocked), std::future_status::timeout);
  auto load = std::async(std::launch::async, [&] {
    auto l = store_->Load(base::Background(), "k");
    std::string got = base::ReadAll(**l).value();
    (void)(*l)->Close();
    return got;
  });
  EXPECT_EQ(load.wait_for(kBlocked), std::future_status::timeout) << "behind the store";
  cancel();
  ASSERT_EQ(store.wait_for(kDone), std::future_status::ready);
  EXPECT_TRUE(store.get().error().Is(base::ErrorKind::kCanceled));
  ASSERT_EQ(load.wait_for(kDone), std::future_status::ready);
  EXPECT_EQ(load.get(), "v1");
  EXPECT_TRUE(o->Close().has_value());
}

// A wait for a key's lock parks with the thread's parker (base/park.h), and the one that lets
// the lock go wakes it.
TEST_F(SyncTest, AWaitParksAndTheReleaseWakesIt) {
  struct CountingParker : base::Parker {
    std::atomic<int> parked{0};
    void Park(base::ArmFunc arm) override {
      ++parked;
      base::ParkerScope none(nullptr);
      base::Park(std::move(arm));  // stands in for a task leaving its thread
    }
  };
  CountingParker parker;
  ObjectPtr o = MustLoad("k");
  auto store = std::async(std::launch::async, [&] {
    base::ParkerScope scope(&parker);
    base::StringReader r("v2");
    return store_->Store(base::Background(), "k", &r);
  });
  for (int i = 0; i < 10000 && parker.parked < 1; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(parker.parked, 1);
  EXPECT_EQ(store.wait_for(kBlocked), std::future_status::timeout);
  EXPECT_TRUE(o->Close().has_value());
  ASSERT_EQ(store.wait_for(kDone), std::future_status::ready);
  EXPECT_TRUE(store.get().has_value());
  EXPECT_EQ(mem_->data["k"], "v2");
}

TEST_F(SyncTest, NotFoundAndErrorsReleaseAtOnce) {
  auto missing = store_->Load(base::Background(), "missing");
  ASSERT_TRUE(missing.has_value());
  EXPECT_EQ(*missing, nullptr);
  auto store = StoreAsync("missing", "x");
  ASSERT_EQ(store.wait_for(kDone), std::future_status::ready);

  mem_->load_error = base::Error("down");
  auto failed = store_->Load(base::Background(), "k");
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().Text(), "down");
  auto store2 = StoreAsync("k", "x");
  ASSERT_EQ(store2.wait_for(kDone), std::future_status::ready);
}

// Without waiting, a key a store holds (or waits for) fails at once and is left as it was;
// loads share the lock as ever, and other keys load.
TEST_F(SyncTest, LoadsWithoutWaitingFailAtOnceWhereTheyWouldWait) {
  const base::Context now = WithoutWaiting(base::Background());
  ObjectPtr shared = MustLoad("k");
  auto also = store_->Load(now, "k");
  ASSERT_TRUE(also && *also);
  EXPECT_TRUE((*also)->Close().has_value());

  auto store = StoreAsync("k", "v2");
  EXPECT_EQ(store.wait_for(kBlocked), std::future_status::timeout);
  for (int i = 0; i < 3; ++i) {  // the waiting store goes first, as for any load
    auto refused = store_->Load(now, "k");
    ASSERT_FALSE(refused.has_value());
    EXPECT_TRUE(IsWouldWait(refused.error())) << refused.error().Text();
  }
  auto other = store_->Load(now, "other");
  ASSERT_TRUE(other && *other);
  EXPECT_TRUE((*other)->Close().has_value());
  EXPECT_TRUE(shared->Close().has_value());
  ASSERT_EQ(store.wait_for(kDone), std::future_status::ready);
  EXPECT_TRUE(store.get().has_value());
  auto after = store_->Load(now, "k");
  ASSERT_TRUE(after && *after);
  EXPECT_EQ(base::ReadAll(**after).value(), "v2");
  EXPECT_FALSE(IsWouldWait(base::Error("objstore.Sync lock of k would wait")));
}

TEST(SyncDeathTest, NilStoreStopsTheProcess) {
  EXPECT_EXIT(Sync(nullptr), ::testing::ExitedWithCode(2), "objstore.Sync nil store");
}

}  // namespace
}  // namespace objstore
