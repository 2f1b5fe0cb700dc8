#include "cmd/tsy-devices/job/slots.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "base/chan.h"

namespace tsydevices::job {
namespace {

// What each asking work was called back with, in the order of the calls back.
struct Calls {
  std::mutex mu;
  std::vector<std::string> got;
  Slots::GrantedFunc For(std::string name) {
    return [this, name](base::Status st) {
      std::lock_guard lock(mu);
      got.push_back(name + (st ? ":ok" : ":" + st.error().Text()));
    };
  }
  std::vector<std::string> Take() {
    std::lock_guard lock(mu);
    return std::exchange(got, {});
  }
};

TEST(Slots, WorksBeyondTheSizeWaitInOrderAndScopesThatEndLeaveTheLine) {
  Slots slots;
  Calls calls;
  auto [gone, cancelGone] = base::WithCancel(base::Background());
  for (const char* name : {"a", "b", "c"}) slots.Acquire(base::Background(), 2, calls.For(name));
  slots.Acquire(gone, 2, calls.For("d"));
  slots.Acquire(base::Background(), 2, calls.For("e"));
  EXPECT_EQ(calls.Take(), (std::vector<std::string>{"a:ok", "b:ok"}));
  EXPECT_EQ(slots.Taken(), 2);
  // d's scope ends while it waits: called back with its end, it takes no slot.
  cancelGone();
  EXPECT_EQ(calls.Take(), (std::vector<std::string>{"d:context canceled"}));
  slots.Release();
  EXPECT_EQ(calls.Take(), (std::vector<std::string>{"c:ok"}));
  slots.Release();
  EXPECT_EQ(calls.Take(), (std::vector<std::string>{"e:ok"}));
  EXPECT_EQ(slots.Taken(), 2);
  slots.Release();
  slots.Release();
  EXPECT_EQ(slots.Taken(), 0);
  // A scope that has ended already is answered at once.
  slots.Acquire(gone, 2, calls.For("f"));
  EXPECT_EQ(calls.Take(), (std::vector<std::string>{"f:context canceled"}));
  EXPECT_EQ(slots.Taken(), 0);
}

TEST(Slots, ManyWorksFromManyThreadsNeverHoldMoreThanTheSize) {
  Slots slots;
  std::atomic<int> running{0}, most{0}, finished{0};
  constexpr int kWorks = 400;
  // The works end on other threads, as calls' completions do.
  base::Chan<int> ends(kWorks);
  std::vector<std::thread> completers;
  for (int t = 0; t < 4; ++t) {
    completers.emplace_back([&] {
      while (ends.Recv()) {
        --running;
        ++finished;
        slots.Release();
      }
    });
  }
  std::vector<std::thread> askers;
  for (int t = 0; t < 8; ++t) {
    askers.emplace_back([&] {
      for (int i = 0; i < kWorks / 8; ++i) {
        slots.Acquire(base::Background(), 3, [&](base::Status st) {
          EXPECT_TRUE(st);
          int now = ++running;
          int seen = most.load();
          while (now > seen && !most.compare_exchange_weak(seen, now)) {
          }
          ends.TrySend(1);
        });
      }
    });
  }
  for (auto& t : askers) t.join();
  for (int i = 0; i < 2000 && finished.load() < kWorks; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ends.Close();
  for (auto& t : completers) t.join();
  EXPECT_EQ(finished.load(), kWorks);
  EXPECT_LE(most.load(), 3);
  EXPECT_EQ(slots.Taken(), 0);
}

}  // namespace
}  // namespace tsydevices::job
