#include "brask/workers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "base/chan.h"

namespace brask {
namespace {

using namespace std::chrono_literals;

// Polls cond every millisecond for at most limit.
template <typename F>
bool Eventually(F cond, std::chrono::milliseconds limit = 2000ms) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (cond()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return cond();
}

TEST(WorkersTest, WaitOnAnUnusedPoolReturnsAtOnce) {
  Workers w;
  w.Wait();
  EXPECT_EQ(w.Count(), 0);
}

TEST(WorkersTest, RunsAtMostSizeAtATimeInQueueOrder) {
  Workers w;
  constexpr int kCalls = 6;
  std::mutex mu;
  std::vector<int> started;
  std::atomic<int> active{0}, max_active{0}, max_count{0};
  base::Chan<bool> release(0);
  // Handed in from one thread, so the queue's order is the order of the calls; Call is Submit
  // and a wait for its queue.
  std::vector<base::Chan<base::Result<std::any>>> results;
  for (int i = 0; i < kCalls; ++i) {
    results.push_back(w.Submit(2, [&, i]() -> base::Result<std::any> {
      {
        std::lock_guard lock(mu);
        started.push_back(i);
      }
      int now = ++active;
      if (now > max_active) max_active = now;
      release.Recv();  // one release per function
      --active;
      return i;
    }));
  }
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard lock(mu);
    return started.size() == 2u;
  }));
  for (int i = 0; i < kCalls; ++i) {
    int c = w.Count();
    if (c > max_count) max_count = c;
    ASSERT_TRUE(release.Send(true).has_value());
    // The freed slot takes the next call of the queue before another slot is freed, so the
    // calls after the first two start one at a time, whatever the machine's load.
    if (i + 2 < kCalls) {
      ASSERT_TRUE(Eventually([&] {
        std::lock_guard lock(mu);
        return started.size() == static_cast<size_t>(i + 3);
      }));
    }
  }
  for (int i = 0; i < kCalls; ++i) {
    auto r = results[i].Recv();
    ASSERT_TRUE(r.has_value() && r->has_value()) << i;
    EXPECT_EQ(std::any_cast<int>(**r), i);
  }
  w.Wait();
  EXPECT_EQ(w.Count(), 0);
  EXPECT_EQ(max_active.load(), 2);
  EXPECT_LE(max_count.load(), 2);
  // The first two start together, on two threads: either may note its start first.
  std::sort(started.begin(), started.begin() + 2);
  EXPECT_EQ(started, (std::vector<int>{0, 1, 2, 3, 4, 5}));
}

TEST(WorkersTest, LoweredSizeTakesEffectAsWorkersFinish) {
  Workers w;
  base::Chan<bool> release(0);
  std::atomic<int> running{0};
  auto blocking = [&]() -> base::Result<std::any> {
    ++running;
    release.Recv();
    --running;
    return std::any();
  };
  std::vector<std::thread> callers;
  for (int i = 0; i < 3; ++i) callers.emplace_back([&] { (void)w.Call(3, blocking); });
  ASSERT_TRUE(Eventually([&] { return running.load() == 3; }));
  EXPECT_EQ(w.Count(), 3);
  // Three more items at size 1: the surplus workers end as they finish, one worker is left.
  for (int i = 0; i < 3; ++i) callers.emplace_back([&] { (void)w.Call(1, blocking); });
  std::this_thread::sleep_for(20ms);  // lets them queue
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(release.Send(true).has_value());
  ASSERT_TRUE(Eventually([&] { return running.load() == 1; }));
  EXPECT_TRUE(Eventually([&] { return w.Count() == 1; })) << w.Count() << " workers at size 1";
  std::this_thread::sleep_for(10ms);
  EXPECT_EQ(running.load(), 1) << "more than one function ran at size 1";
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(release.Send(true).has_value());
  for (auto& t : callers) t.join();
  w.Wait();
  EXPECT_EQ(w.Count(), 0);
}

TEST(WorkersTest, ResultsAndErrorsReachTheCallerUnchanged) {
  Workers w;
  auto ok = w.Call(1, []() -> base::Result<std::any> { return std::string("x"); });
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(std::any_cast<std::string>(*ok), "x");
  auto bad = w.Wrap(2, []() -> base::Result<std::any> {
    return base::Err("scan failed", base::ErrorKind::kDeadlineExceeded);
  });
  for (int i = 0; i < 2; ++i) {
    auto r = bad();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Text(), "scan failed");
    EXPECT_TRUE(r.error().Is(base::ErrorKind::kDeadlineExceeded));
  }
  w.Wait();
  EXPECT_EQ(w.Count(), 0);  // no worker is left once idle
}

TEST(WorkersTest, SubmitReturnsAtOnceAndResultsArriveInQueueOrder) {
  Workers w;
  base::Chan<bool> release(0);
  std::mutex mu;
  std::vector<int> order;  // as the results arrived
  auto fn = [&](int i) {
    return [&, i]() -> base::Result<std::any> {
      (void)release.Recv();
      if (i == 2) return base::Err("two failed");
      return i;
    };
  };
  // Five submissions at size 1 while the first one blocks: none of them waits for a worker.
  std::vector<base::Chan<base::Result<std::any>>> queues;
  base::Chan<bool> delivered(10);
  for (int i = 0; i < 5; ++i) {
    if (i % 2 == 0) {
      queues.push_back(w.Submit(1, fn(i)));
    } else {
      w.Submit(1, fn(i), [&, i](base::Result<std::any> r) {
        EXPECT_EQ(r ? std::any_cast<int>(*r) : -1, i);
        std::lock_guard lock(mu);
        order.push_back(i);
        delivered.TrySend(true);
      });
    }
  }
  EXPECT_TRUE(Eventually([&] { return w.Count() == 1; }));
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(release.Send(true).has_value());
  auto first = queues[0].Recv();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(std::any_cast<int>(**first), 0);
  EXPECT_FALSE(queues[0].Recv().has_value()) << "the queue is closed after its result";
  auto second = queues[1].Recv();
  ASSERT_TRUE(second.has_value());
  ASSERT_FALSE(second->has_value());
  EXPECT_EQ(second->error().Text(), "two failed");
  EXPECT_TRUE(queues[2].Recv().has_value());
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(delivered.Recv().has_value());
  w.Wait();
  std::lock_guard lock(mu);
  EXPECT_EQ(order, (std::vector<int>{1, 3}));
}

TEST(WorkersDeathTest, MisuseStopsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto value = []() -> base::Result<std::any> { return 1; };
  struct Case {
    const char* name;
    std::function<void(Workers&)> call;
    const char* text;
  };
  const std::vector<Case> cases = {
      {"call size 0", [&](Workers& w) { (void)w.Call(0, value); }, "brask\\.Workers count <= 0"},
      {"call negative size", [&](Workers& w) { (void)w.Call(-1, value); },
       "brask\\.Workers count <= 0"},
      {"call without value", [](Workers& w) { (void)w.Call(1, nullptr); },
       "brask\\.Workers nil value"},
      // Wrap checks when it is called, before its function ever runs.
      {"wrap size 0", [&](Workers& w) { (void)w.Wrap(0, value); }, "brask\\.Workers count <= 0"},
      {"wrap without value", [](Workers& w) { (void)w.Wrap(2, nullptr); },
       "brask\\.Workers nil value"},
      {"submit size 0", [&](Workers& w) { (void)w.Submit(0, value); },
       "brask\\.Workers count <= 0"},
      {"submit without receiver", [&](Workers& w) { w.Submit(1, value, nullptr); },
       "brask\\.Workers nil value"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EXIT(
        {
          Workers w;
          c.call(w);
        },
        testing::ExitedWithCode(2), std::string("^") + c.text + "\n$");
  }
}

}  // namespace
}  // namespace brask
