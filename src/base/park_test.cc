#include "base/park.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "base/chan.h"

namespace base {
namespace {

using namespace std::chrono_literals;

// Stands in for a task runtime: counts the waits it is given and lets the thread wait for them.
struct CountingParker : Parker {
  std::atomic<int> parked{0};
  void Park(ArmFunc arm) override {
    ++parked;
    ParkerScope none(nullptr);
    base::Park(std::move(arm));
  }
};

TEST(Park, WithoutAParkerTheThreadWaitsForTheWake) {
  EXPECT_EQ(CurrentParker(), nullptr);
  std::promise<WakeFunc> handed;
  std::thread waker([&] { handed.get_future().get()(); });
  Park([&](WakeFunc wake) { handed.set_value(std::move(wake)); });
  waker.join();
  // A wake from inside arm ends the wait at once.
  Park([](WakeFunc wake) { wake(); });
}

TEST(Park, ScopesNest) {
  CountingParker a, b;
  {
    ParkerScope sa(&a);
    {
      ParkerScope sb(&b);
      EXPECT_EQ(CurrentParker(), &b);
    }
    EXPECT_EQ(CurrentParker(), &a);
  }
  EXPECT_EQ(CurrentParker(), nullptr);
}

// A channel's blocked receive, send and Select park with the thread's parker; the counterpart
// on another thread wakes them.
TEST(Park, BlockedChannelWaitsPark) {
  CountingParker parker;
  Chan<int> ch;
  auto parked = [&](int n) {
    for (int i = 0; i < 10000 && parker.parked < n; ++i) std::this_thread::sleep_for(1ms);
    return parker.parked >= n;
  };
  std::thread peer([&] {
    ASSERT_TRUE(parked(1));
    EXPECT_TRUE(ch.Send(Background(), 1));
    ASSERT_TRUE(parked(2));
    EXPECT_EQ(ch.Recv(Background()).value(), 2);
    ASSERT_TRUE(parked(3));
    EXPECT_TRUE(ch.Send(Background(), 3));
  });
  {
    ParkerScope scope(&parker);
    EXPECT_EQ(ch.Recv(Background()).value(), 1);
    EXPECT_TRUE(ch.Send(Background(), 2));
    int got = 0;
    Select({RecvCase(ch, [&](std::optional<int> v) { got = v.value_or(-1); })});
    EXPECT_EQ(got, 3);
  }
  peer.join();
  EXPECT_EQ(parker.parked, 3);
}

// A parked wait ends with its context like any other.
TEST(Park, ParkedWaitsEndWithTheirContext) {
  CountingParker parker;
  Chan<int> ch;
  auto [ctx, cancel] = WithCancel(Background());
  std::thread canceller([&, cancel = cancel] {
    for (int i = 0; i < 10000 && parker.parked < 1; ++i) std::this_thread::sleep_for(1ms);
    cancel();
  });
  {
    ParkerScope scope(&parker);
    auto r = ch.Recv(ctx);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().Is(ErrorKind::kCanceled));
  }
  canceller.join();
  EXPECT_EQ(parker.parked, 1);
}

}  // namespace
}  // namespace base
