#include "asyncio/serial.h"

#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <future>
#include <thread>
#include <vector>

#include "asyncio/executor.h"
#include "asyncio/timer.h"
#include "asyncio/wait_testutil.h"

namespace asyncio {
namespace {

using namespace std::chrono_literals;

// Steps given from many threads at once (the pool's and others) never overlap, and each
// thread's steps run in the order it gave them. The state they touch has no lock: a step run
// beside another would be a data race (ThreadSanitizer's build reports it).
TEST(Serial, StepsFromManyThreadsRunOneAtATimeInTheirOrder) {
  auto ex = Executor::New(4);
  ASSERT_TRUE(ex.has_value()) << ex.error().Text();
  Serial serial((*ex)->context());
  constexpr int kThreads = 4, kSteps = 2000;
  int inside = 0, overlaps = 0, ran = 0;
  std::vector<int> last(2 * kThreads, -1);
  int out_of_order = 0;
  auto step = [&](int who, int i) {
    if (inside++ != 0) ++overlaps;
    if (last[who] != i - 1) ++out_of_order;
    last[who] = i;
    ++ran;
    --inside;
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kSteps; ++i) boost::asio::post(serial, [&, t, i] { step(t, i); });
    });
    // The pool's threads give steps too, as socket and timer completions do.
    EXPECT_TRUE((*ex)->Post([&, t] {
      for (int i = 0; i < kSteps; ++i)
        boost::asio::post(serial, [&, t, i] { step(kThreads + t, i); });
    }));
  }
  for (auto& th : threads) th.join();
  // Behind every step given so far.
  EXPECT_TRUE(testutil::Eventually([&] {
    std::promise<int> p;
    auto f = p.get_future();
    boost::asio::post(serial, [&] { p.set_value(ran); });
    return f.get() == 2 * kThreads * kSteps;
  }));
  EXPECT_EQ(overlaps, 0);
  EXPECT_EQ(out_of_order, 0);
}

// An idle serial runs a step on the giving thread at once; a step given inside a step runs
// after it, on the same thread, before the first returns to its giver.
TEST(Serial, AnIdleSerialRunsTheStepWhereItIsGivenAndQueuesNestedOnes) {
  auto ex = Executor::New(2);
  ASSERT_TRUE(ex.has_value()) << ex.error().Text();
  Serial serial((*ex)->context());
  std::vector<std::string> order;
  std::thread::id nested_on;
  boost::asio::post(serial, [&] {
    order.push_back("outer begins");
    boost::asio::post(serial, [&] {
      nested_on = std::this_thread::get_id();
      order.push_back("nested");
    });
    boost::asio::dispatch(serial, [&] { order.push_back("dispatched"); });
    order.push_back("outer ends");
  });
  order.push_back("given");
  EXPECT_EQ(order, (std::vector<std::string>{"outer begins", "outer ends", "nested", "dispatched",
                                             "given"}));
  EXPECT_EQ(nested_on, std::this_thread::get_id());
}

// The I/O objects take it as their executor: a timer's completion is one of its steps.
TEST(Serial, ATimersCompletionIsAStep) {
  auto ex = Executor::New(2);
  ASSERT_TRUE(ex.has_value()) << ex.error().Text();
  Serial serial((*ex)->context());
  std::promise<bool> fired;
  bool busy = false;
  Timer t = After(AnyExecutor(serial), 1ms, [&] { fired.set_value(!busy); });
  // A step that holds the serial: the timer's step waits for it.
  boost::asio::post(serial, [&] {
    busy = true;
    std::this_thread::sleep_for(20ms);
    busy = false;
  });
  EXPECT_TRUE(fired.get_future().get());
}

// References given from threads outside the pool go on the pool's threads, every one of them
// (also those given while a batch waits); on a pool thread they go at once.
TEST(Serial, ReleaseOnPoolLetsGoOnThePoolsThreads) {
  // The shared executor's own test may have left it stopped.
  if (Shared().Stopped()) {
    ASSERT_TRUE(StartShared(2).has_value());
  }
  struct Held {
    std::promise<bool> released;  // on a pool thread
    ~Held() { released.set_value(Shared().InPool()); }
  };
  std::vector<std::future<bool>> released;
  std::vector<std::thread> threads;
  std::mutex mu;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 50; ++i) {
        auto h = std::make_shared<Held>();
        {
          std::lock_guard lock(mu);
          released.push_back(h->released.get_future());
        }
        ReleaseOnPool(std::move(h));
      }
    });
  }
  for (auto& th : threads) th.join();
  for (auto& f : released) EXPECT_TRUE(f.get());

  std::promise<std::pair<bool, bool>> on_pool;  // released inside the call, on the pool
  EXPECT_TRUE(Shared().Post([&] {
    auto h = std::make_shared<Held>();
    auto f = h->released.get_future();
    ReleaseOnPool(std::move(h));
    const bool now = f.wait_for(0s) == std::future_status::ready;
    on_pool.set_value({now, now && f.get()});
  }));
  EXPECT_EQ(on_pool.get_future().get(), std::make_pair(true, true));
}

}  // namespace
}  // namespace asyncio
