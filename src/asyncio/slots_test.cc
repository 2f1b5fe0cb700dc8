#include "asyncio/slots.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "asyncio/wait_testutil.h"
#include "base/chan.h"

namespace asyncio {
namespace {

using namespace std::chrono_literals;
using testutil::Eventually;

// Callers of one Slots: what each one was given, in the order they were given it.
class SlotsTest : public testutil::ExecutorTest {
 protected:
  void SetUp() override {
    ExecutorTest::SetUp();
    slots_ = Slots::New(2, ex_.get());
  }
  void TearDown() override {
    // Nothing runs on the executor once the case is over; the slots still held go after it.
    ex_->Stop();
    std::lock_guard lock(mu_);
    held_.clear();
  }

  // Asks for a slot as caller `who`; a slot given is kept until Drop(who).
  void Ask(int who, const base::Context& ctx = base::Background()) {
    slots_->Acquire(ctx, [this, who](base::Result<Slots::Slot> r) {
      std::lock_guard lock(mu_);
      if (r) {
        served_.push_back(who);
        held_[who] = std::move(*r);
      } else {
        refused_[who] = r.error().Text();
      }
    });
  }
  void Drop(int who) {
    Slots::Slot s;
    {
      std::lock_guard lock(mu_);
      s = std::move(held_[who]);
      held_.erase(who);
    }
  }
  std::vector<int> Served() {
    std::lock_guard lock(mu_);
    return served_;
  }
  std::optional<std::string> Refused(int who) {
    std::lock_guard lock(mu_);
    auto it = refused_.find(who);
    if (it == refused_.end()) return std::nullopt;
    return it->second;
  }
  bool ServedAre(std::vector<int> want) {
    return Eventually([&] { return Served() == want; });
  }

  std::shared_ptr<Slots> slots_;
  std::mutex mu_;
  std::vector<int> served_;             // guarded by mu_
  std::map<int, Slots::Slot> held_;     // guarded by mu_
  std::map<int, std::string> refused_;  // guarded by mu_
};

TEST_F(SlotsTest, AtMostTheBoundRunAndTheOthersFollowInTheOrderOfAsking) {
  for (int who = 0; who < 6; ++who) Ask(who);
  EXPECT_EQ(Served(), (std::vector<int>{0, 1}));
  EXPECT_EQ(slots_->Waiting(), 4u);
  Drop(1);
  ASSERT_TRUE(ServedAre({0, 1, 2}));
  Drop(0);
  ASSERT_TRUE(ServedAre({0, 1, 2, 3}));
  Drop(2);
  ASSERT_TRUE(ServedAre({0, 1, 2, 3, 4}));
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(Served().size(), 5u);
  EXPECT_EQ(slots_->InUse(), 2u);
  // A copy of a slot holds it too: only the last one's going frees it.
  Slots::Slot copy;
  {
    std::lock_guard lock(mu_);
    copy = held_[3];
  }
  Drop(3);
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(Served().size(), 5u);
  copy.Release();
  ASSERT_TRUE(ServedAre({0, 1, 2, 3, 4, 5}));
  Drop(4);
  Drop(5);
  EXPECT_TRUE(Eventually([&] { return slots_->InUse() == 0; }));
  EXPECT_EQ(slots_->Waiting(), 0u);
}

TEST_F(SlotsTest, AWaiterWhoseContextEndsLeavesWithItsErrorAndTakesNoSlot) {
  Ask(0);
  Ask(1);
  auto [cancelled, cancel] = base::WithCancel(base::Background());
  Ask(2, cancelled);
  auto [timed, tcancel] = base::WithTimeout(base::Background(), 50ms);
  Ask(3, timed);
  Ask(4);
  cancel();
  EXPECT_TRUE(Eventually([&] { return Refused(2).has_value() && Refused(3).has_value(); }));
  EXPECT_EQ(Refused(2), "context canceled");
  EXPECT_EQ(Refused(3), "context deadline exceeded");
  EXPECT_EQ(slots_->Waiting(), 1u);
  // The freed slot passes the two that left.
  Drop(0);
  ASSERT_TRUE(ServedAre({0, 1, 4}));
  // A caller whose context has ended is refused at once.
  Ask(5, cancelled);
  EXPECT_EQ(Refused(5), "context canceled");
  tcancel();
}

// Many callers asking from many threads, their slots given back from other threads (as calls'
// completions do): never more than the bound hold a slot at once, and every caller is served.
TEST(Slots, ManyCallersFromManyThreadsNeverHoldMoreThanTheBound) {
  auto made = Executor::New(2);
  ASSERT_TRUE(made.has_value());
  auto slots = Slots::New(3, made->get());
  constexpr int kCallers = 400;
  std::atomic<int> holding{0}, most{0}, finished{0};
  base::Chan<Slots::Slot> ends(kCallers);
  std::vector<std::thread> completers;
  for (int t = 0; t < 4; ++t) {
    completers.emplace_back([&] {
      while (auto slot = ends.Recv()) {
        --holding;
        ++finished;
        slot->Release();
      }
    });
  }
  std::vector<std::thread> askers;
  for (int t = 0; t < 8; ++t) {
    askers.emplace_back([&] {
      for (int i = 0; i < kCallers / 8; ++i) {
        slots->Acquire(base::Background(), [&](base::Result<Slots::Slot> r) {
          EXPECT_TRUE(r.has_value());
          if (!r) return;
          int now = ++holding;
          for (int seen = most.load(); now > seen && !most.compare_exchange_weak(seen, now);) {
          }
          EXPECT_TRUE(ends.TrySend(std::move(*r)));
        });
      }
    });
  }
  for (auto& t : askers) t.join();
  EXPECT_TRUE(Eventually([&] { return finished.load() == kCallers; }, 20s));
  ends.Close();
  for (auto& t : completers) t.join();
  (*made)->Stop();
  EXPECT_EQ(finished.load(), kCallers);
  EXPECT_LE(most.load(), 3);
  EXPECT_EQ(slots->InUse(), 0u);
  EXPECT_EQ(slots->Waiting(), 0u);
}

// How deep this thread is in the calls that free a slot.
thread_local int freeing = 0;

TEST_F(SlotsTest, ASlotThatComesFreeIsHandedOnOnTheExecutorNeverInsideTheRelease) {
  Ask(0);
  Ask(1);
  std::atomic<int> nested{0}, in_pool{0}, ran{0};
  for (int i = 0; i < 3; ++i) {
    slots_->Acquire(base::Background(), [&, this](base::Result<Slots::Slot> r) {
      if (freeing > 0) ++nested;
      if (ex_->InPool()) ++in_pool;
      ++ran;
      // Freed at once: the next waiter must not run inside this call either.
      ++freeing;
      r->Release();
      --freeing;
    });
  }
  ++freeing;
  Drop(0);
  --freeing;
  EXPECT_TRUE(Eventually([&] { return ran == 3; }));
  EXPECT_EQ(nested, 0);
  EXPECT_EQ(in_pool, 3);
}

}  // namespace
}  // namespace asyncio
