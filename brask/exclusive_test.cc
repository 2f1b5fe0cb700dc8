#include "brask/exclusive.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "asyncio/procstat.h"
#include "base/manual_time.h"
#include "brask/runner.h"

namespace brask {
namespace {

using namespace std::chrono_literals;

// Threads of this process now.
int ThreadCount() { return static_cast<int>(asyncio::ThreadCount()); }

// A gate that works wait on until the test opens it.
struct Gate {
  base::Chan<bool> ch{0};
  void Open() { ch.Close(); }
  // True if opened within the limit.
  bool Wait(base::Duration limit = 5s) const {
    auto [ctx, cancel] = base::WithTimeout(base::Background(), limit);
    auto r = ch.Recv(ctx);
    cancel();
    return !r && r.error().Is(base::ErrorKind::kClosed);
  }
};

// Receives a call's one outcome and checks that the queue is closed after it.
ExclusiveOutcome Take(const base::Chan<ExclusiveOutcome>& q) {
  auto [ctx, cancel] = base::WithTimeout(base::Background(), 5s);
  auto o = q.Recv(ctx);
  EXPECT_TRUE(o.has_value()) << "no outcome";
  auto after = q.Recv(ctx);
  EXPECT_FALSE(after.has_value());
  if (!after) {
    EXPECT_TRUE(after.error().Is(base::ErrorKind::kClosed)) << "queue not closed";
  }
  cancel();
  return o ? *o : ExclusiveOutcome{};
}

int AsInt(const ExclusiveOutcome& o) {
  auto* v = std::any_cast<int>(&o.Result);
  return v ? *v : -2;
}

// Waits until no brask function runs any more: whatever the calls so far set off has happened.
void Settle() { ASSERT_TRUE(Shutdown(base::Background())); }

TEST(ExclusiveTest, CallsWithinTheDelayCoalesceAndTheLatestWorkRuns) {
  base::ManualTime time;
  Exclusive ex(&time);
  std::atomic<int> runs{0};
  std::atomic<int64_t> began_ns{0};
  auto work = [&](int id) {
    return [&, id]() -> base::Result<std::any> {
      runs++;
      began_ns = time.Now().time_since_epoch().count();
      return id;
    };
  };
  const base::TimePoint start = time.Now();
  auto first = ex.CallAfterAsync("k", work(1), 1s);
  time.Advance(500ms);
  auto second = ex.CallAfterAsync("k", work(2), 1s);
  EXPECT_EQ(time.Pending(), 1u) << "the joined call set a delay of its own";
  time.Advance(499ms);
  EXPECT_EQ(time.Pending(), 1u) << "the delay ended early";
  EXPECT_EQ(runs.load(), 0);
  time.Advance(1ms);

  ExclusiveOutcome a = Take(first);
  ExclusiveOutcome b = Take(second);
  EXPECT_EQ(runs.load(), 1);
  EXPECT_EQ(AsInt(a), 2);
  EXPECT_EQ(AsInt(b), 2);
  // The delay counts from the first call, not from the second.
  EXPECT_EQ(base::TimePoint(base::Duration(began_ns.load())) - start, 1s);
}

TEST(ExclusiveTest, CallDuringARunJoinsTheNextRunWhichWaitsForTheWorkToReturn) {
  Exclusive ex;
  Gate release, first_running;
  std::atomic<int> active{0}, max_active{0}, runs{0};
  auto work = [&](int id, bool block) {
    return [&, id, block]() -> base::Result<std::any> {
      int now = ++active;
      if (now > max_active) max_active = now;
      runs++;
      if (block) {
        first_running.Open();
        release.Wait();
      }
      --active;
      return id;
    };
  };
  auto first = ex.CallAsync("k", work(1, true));
  ASSERT_TRUE(first_running.Wait());
  auto second = ex.CallAsync("k", work(2, false));
  auto third = ex.CallAsync("k", work(3, false));
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(runs.load(), 1) << "a successor began while the first work ran";
  release.Open();

  EXPECT_EQ(AsInt(Take(first)), 1);
  EXPECT_EQ(AsInt(Take(second)), 3);  // second and third joined one run; the latest work won
  EXPECT_EQ(AsInt(Take(third)), 3);
  EXPECT_EQ(runs.load(), 2);
  EXPECT_EQ(max_active.load(), 1);
}

TEST(ExclusiveTest, KeysAreComparedByTypeAndValue) {
  Exclusive ex;
  Gate a_running, release;
  auto blocker = [&]() -> base::Result<std::any> {
    a_running.Open();
    release.Wait();
    return 0;
  };
  auto quick = []() -> base::Result<std::any> { return 7; };
  auto a = ex.CallAsync(std::string("1"), blocker);
  ASSERT_TRUE(a_running.Wait());
  // Other keys run at once although key "1" is busy; an int 1 is not the text "1".
  for (Key other : {Key(1), Key("2"), Key()}) {
    auto [ctx, cancel] = base::WithTimeout(base::Background(), 2s);
    auto o = ex.CallAsync(other, quick).Recv(ctx);
    cancel();
    ASSERT_TRUE(o.has_value()) << other.Text() << " waited for key \"1\"";
    EXPECT_EQ(AsInt(*o), 7);
  }
  // A C string and a std::string are one key: this call waits for the blocked run.
  auto same = ex.CallAsync("1", quick);
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(same.Len(), 0u);
  release.Open();
  EXPECT_EQ(AsInt(Take(a)), 0);
  EXPECT_EQ(AsInt(Take(same)), 7);
}

TEST(ExclusiveTest, EarlyResolveDeliversAtOnceButTheKeyStaysBusyUntilTheWorkReturns) {
  Exclusive ex;
  Gate release;
  std::mutex mu;
  std::vector<std::string> trace;
  auto note = [&](const char* what) {
    std::lock_guard lock(mu);
    trace.push_back(what);
  };
  auto q = ex.CallWithOptions({KeyOption("k"), WorkOption([&](ResolveFunc resolve) {
                                 resolve(1, std::nullopt);
                                 release.Wait();
                                 note("first returned");
                               })});
  ASSERT_TRUE(q.has_value());
  // The outcome arrives while the work still waits at the gate.
  ExclusiveOutcome o = Take(*q);
  EXPECT_EQ(AsInt(o), 1);

  auto second = ex.CallAsync("k", [&]() -> base::Result<std::any> {
    note("second began");
    return 2;
  });
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(second.Len(), 0u) << "the next run began while the work ran";
  release.Open();
  EXPECT_EQ(AsInt(Take(second)), 2);
  std::lock_guard lock(mu);
  EXPECT_EQ(trace, (std::vector<std::string>{"first returned", "second began"}));
}

TEST(ExclusiveTest, WorkThatReturnsWithoutResolvingFailsEveryJoinedCall) {
  base::ManualTime time;
  Exclusive ex(&time);
  std::vector<base::Chan<ExclusiveOutcome>> qs;
  for (int i = 0; i < 3; ++i) {
    qs.push_back(
        *ex.CallWithOptions({KeyOption("k"), WaitOption(30ms), WorkOption([](ResolveFunc) {})}));
  }
  time.Advance(30ms);
  for (auto& q : qs) {
    ExclusiveOutcome o = Take(q);
    ASSERT_TRUE(o.Error.has_value());
    EXPECT_EQ(o.Error->Text(), "brask.Exclusive resolve not called");
    EXPECT_FALSE(o.Result.has_value());
  }
}

TEST(ExclusiveTest, OnlyTheFirstResolveCounts) {
  base::ManualTime time;
  Exclusive ex(&time);
  std::vector<base::Chan<ExclusiveOutcome>> qs;
  for (int i = 0; i < 2; ++i) {
    qs.push_back(
        *ex.CallWithOptions({KeyOption("k"), WaitOption(20ms), WorkOption([](ResolveFunc resolve) {
                               resolve(1, base::Error("first"));
                               resolve(2, std::nullopt);
                               resolve(3, base::Error("third"));
                             })}));
  }
  time.Advance(20ms);
  for (auto& q : qs) {
    ExclusiveOutcome o = Take(q);  // exactly one value, then closed
    EXPECT_EQ(AsInt(o), 1);
    ASSERT_TRUE(o.Error.has_value());
    EXPECT_EQ(o.Error->Text(), "first");
  }
}

TEST(ExclusiveTest, ErrorsOfTheWorkArriveUnchanged) {
  Exclusive ex;
  auto r = ex.Call("k", []() -> base::Result<std::any> {
    return base::Err("scan failed", base::ErrorKind::kNotFound);
  });
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "scan failed");
  EXPECT_TRUE(r.error().Is(base::ErrorKind::kNotFound));
}

TEST(ExclusiveTest, StartOnlyCallsWithinTheDelayMakeOneRunOfTheLastWork) {
  base::ManualTime time;
  Exclusive ex(&time);
  base::Chan<int> ran(10);
  for (int id = 1; id <= 3; ++id) {
    ex.StartAfter(
        "k",
        [ran, id]() -> base::Result<std::any> {
          ran.TrySend(id);
          return std::any();
        },
        40ms);
    time.Advance(5ms);
  }
  time.Advance(24ms);  // 39 ms after the first call
  EXPECT_EQ(time.Pending(), 1u);
  time.Advance(1ms);
  auto [ctx, cancel] = base::WithTimeout(base::Background(), 2s);
  auto got = ran.Recv(ctx);
  cancel();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, 3);
  Settle();
  EXPECT_EQ(ran.Len(), 0u) << "more than one run";
  EXPECT_EQ(time.Pending(), 0u) << "another run is waiting for its delay";
}

TEST(ExclusiveTest, StartOnlyCallsDuringARunScheduleOneSuccessor) {
  Exclusive ex;
  Gate running, release;
  base::Chan<int> ran(10);
  auto q = ex.CallAsync("k", [&]() -> base::Result<std::any> {
    running.Open();
    release.Wait();
    return 0;
  });
  ASSERT_TRUE(running.Wait());
  for (int id = 1; id <= 3; ++id) {
    ex.Start("k", [ran, id]() -> base::Result<std::any> {
      ran.TrySend(id);
      return std::any();
    });
  }
  EXPECT_EQ(ran.Len(), 0u);
  release.Open();
  EXPECT_EQ(AsInt(Take(q)), 0);
  auto [ctx, cancel] = base::WithTimeout(base::Background(), 2s);
  auto got = ran.Recv(ctx);
  cancel();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, 3);
  Settle();
  EXPECT_EQ(ran.Len(), 0u) << "more than one successor run";
}

TEST(ExclusiveTest, ANewRunAfterTheKeyWentIdleCountsItsDelayAfresh) {
  base::ManualTime time;
  Exclusive ex(&time);
  auto quick = []() -> base::Result<std::any> { return 1; };
  auto first = ex.CallAfterAsync("k", quick, 30ms);
  time.Advance(30ms);
  ASSERT_EQ(AsInt(Take(first)), 1);
  Settle();  // the key is idle again
  time.Advance(40ms);
  auto second = ex.CallAfterAsync("k", quick, 30ms);
  time.Advance(29ms);
  EXPECT_EQ(time.Pending(), 1u) << "the delay was counted from the earlier run";
  time.Advance(1ms);
  ASSERT_EQ(AsInt(Take(second)), 1);
}

TEST(ExclusiveTest, SuccessorDelayCountsFromItsFirstCall) {
  base::ManualTime time;
  Exclusive ex(&time);
  Gate running, release;
  auto first = ex.CallAsync("k", [&]() -> base::Result<std::any> {
    running.Open();
    release.Wait();
    return 1;
  });
  ASSERT_TRUE(running.Wait());
  auto second = ex.CallAfterAsync(
      "k", []() -> base::Result<std::any> { return 2; }, 50ms);
  time.Advance(49ms);
  release.Open();
  EXPECT_EQ(AsInt(Take(first)), 1);
  // Released 1 ms before the successor's delay ends: it waits for that 1 ms only.
  ASSERT_TRUE(time.AwaitPending(1));
  EXPECT_EQ(second.Len(), 0u);
  time.Advance(1ms);
  EXPECT_EQ(AsInt(Take(second)), 2);

  // A delay that is over before the key is free: the successor begins on the release.
  Gate running2, release2;
  auto third = ex.CallAsync("k", [&]() -> base::Result<std::any> {
    running2.Open();
    release2.Wait();
    return 3;
  });
  ASSERT_TRUE(running2.Wait());
  auto fourth = ex.CallAfterAsync(
      "k", []() -> base::Result<std::any> { return 4; }, 50ms);
  time.Advance(70ms);
  release2.Open();
  EXPECT_EQ(AsInt(Take(third)), 3);
  EXPECT_EQ(AsInt(Take(fourth)), 4);  // no time moved on since the release
}

TEST(ExclusiveTest, WrappersApplyInOrderTheLastOutermost) {
  Exclusive ex;
  std::mutex mu;
  std::string trace;
  auto wrapper = [&](std::string name) {
    return WrapperOption([&, name](WorkFunc inner) -> WorkFunc {
      return [&, name, inner](ResolveFunc resolve) {
        {
          std::lock_guard lock(mu);
          trace += name + ">";
        }
        inner(resolve);
      };
    });
  };
  auto q = ex.CallWithOptions(
      {KeyOption("k"), wrapper("a"), wrapper("b"), ExclusiveValue([&]() -> base::Result<std::any> {
         std::lock_guard lock(mu);
         trace += "work";
         return 5;
       })});
  EXPECT_EQ(AsInt(Take(*q)), 5);
  std::lock_guard lock(mu);
  EXPECT_EQ(trace, "b>a>work");
}

TEST(ExclusiveTest, WaitingCallsHoldNoThreads) {
  base::ManualTime time;
  Exclusive ex(&time);
  constexpr int kKeys = 1000, kJoiners = 5;
  constexpr auto kDelay = 400ms;
  int before = ThreadCount();
  std::vector<base::Chan<ExclusiveOutcome>> qs;
  qs.reserve(kKeys * kJoiners);
  for (int j = 0; j < kJoiners; ++j) {
    for (int k = 0; k < kKeys; ++k) {
      qs.push_back(ex.CallAfterAsync(
          k, [k]() -> base::Result<std::any> { return k; }, kDelay));
      if (k % 100 == 99) {
        EXPECT_LE(ThreadCount(), before + 2) << "threads grew while every call was waiting";
      }
    }
  }
  EXPECT_EQ(time.Pending(), static_cast<size_t>(kKeys)) << "one delay per key";
  time.Advance(kDelay);
  for (size_t i = 0; i < qs.size(); ++i) {
    EXPECT_EQ(AsInt(Take(qs[i])), static_cast<int>(i % kKeys));
  }
}

// Asynchronous works: the key stays busy until done, whichever thread calls it, and no thread
// is held meanwhile; a work done before it returns goes on with its successor in a loop.
TEST(ExclusiveTest, AsyncWorksHoldTheirKeysUntilDoneWithoutThreads) {
  Exclusive ex;
  constexpr int kKeys = 500;
  std::mutex mu;
  std::vector<DoneFunc> dones(kKeys);
  auto holding = [&](int k) {
    return AsyncWorkOption([&, k](ResolveFunc resolve, DoneFunc done) {
      resolve(k, std::nullopt);
      std::lock_guard lock(mu);
      dones[k] = std::move(done);
    });
  };
  std::atomic<int> second_runs{0};
  auto at_once = [&](int k) {
    return AsyncWorkOption([&, k](ResolveFunc resolve, DoneFunc done) {
      ++second_runs;
      if (k % 2 == 0) resolve(-k, std::nullopt);  // odd keys end without resolving
      done();
      done();  // only the first counts
    });
  };
  // ThreadSanitizer starts a thread of its own with the first thread a program starts.
  std::thread([] {}).join();
  int before = ThreadCount();
  std::vector<base::Chan<ExclusiveOutcome>> first, second;
  for (int k = 0; k < kKeys; ++k) first.push_back(*ex.CallWithOptions({KeyOption(k), holding(k)}));
  for (int k = 0; k < kKeys; ++k) second.push_back(*ex.CallWithOptions({KeyOption(k), at_once(k)}));
  for (int k = 0; k < kKeys; ++k) EXPECT_EQ(AsInt(Take(first[k])), k);
  EXPECT_LE(ThreadCount(), before + 1) << "threads grew while the keys were held";
  EXPECT_EQ(second_runs.load(), 0) << "a successor began before its key was done";

  // Done from other threads: each key's successor runs there and ends at once.
  std::vector<std::thread> enders;
  for (int t = 0; t < 4; ++t) {
    enders.emplace_back([&, t] {
      for (int k = t; k < kKeys; k += 4) {
        DoneFunc d;
        {
          std::lock_guard lock(mu);
          d = dones[k];
        }
        d();
      }
    });
  }
  for (auto& t : enders) t.join();
  for (int k = 0; k < kKeys; ++k) {
    ExclusiveOutcome o = Take(second[k]);
    if (k % 2 == 0) {
      EXPECT_EQ(AsInt(o), -k);
    } else {
      ASSERT_TRUE(o.Error.has_value());
      EXPECT_EQ(o.Error->Text(), "brask.Exclusive resolve not called");
    }
  }
  EXPECT_EQ(second_runs.load(), kKeys);
  // Every key is idle again: a new call runs at once, on the calling thread.
  auto again = ex.CallWithOptions({KeyOption(0), at_once(0)});
  EXPECT_EQ(again->Len(), 1u);
}

// A hold after the work, as an asynchronous wrapper over a plain value: the value runs on a
// thread of its own, its callers get the outcome at once, and the key stays busy until the
// wrapper's timer ends the hold.
TEST(ExclusiveTest, AsyncWrapperHoldsTheKeyOnATimerAfterAPlainWork) {
  base::ManualTime time;
  Exclusive ex(&time);
  auto hold = AsyncWrapperOption([&](AsyncWorkFunc inner) -> AsyncWorkFunc {
    return [&, inner](ResolveFunc resolve, DoneFunc done) {
      inner(resolve, [&, done] { time.AfterFunc(1s, done); });
    };
  });
  std::atomic<int> runs{0};
  auto value = [&](int id) {
    return ExclusiveValue([&, id]() -> base::Result<std::any> {
      ++runs;
      return id;
    });
  };
  auto first = ex.CallWithOptions({KeyOption("k"), hold, value(1)});
  EXPECT_EQ(AsInt(Take(*first)), 1);
  auto second = ex.CallWithOptions({KeyOption("k"), hold, value(2)});
  ASSERT_TRUE(time.AwaitPending(1));  // the first run's hold
  time.Advance(999ms);
  EXPECT_EQ(second->Len(), 0u) << "the hold ended early";
  EXPECT_EQ(runs.load(), 1);
  time.Advance(1ms);
  EXPECT_EQ(AsInt(Take(*second)), 2);
  ASSERT_TRUE(time.AwaitPending(1));
  time.Advance(1s);
}

TEST(ExclusiveTest, WrappersOfBothKindsApplyInOrder) {
  Exclusive ex;
  std::mutex mu;
  std::string trace;
  auto note = [&](const std::string& what) {
    std::lock_guard lock(mu);
    trace += what;
  };
  auto plain = [&](std::string name) {
    return WrapperOption([&, name](WorkFunc inner) -> WorkFunc {
      return [&, name, inner](ResolveFunc resolve) {
        note(name + ">");
        inner(resolve);
        note("<" + name);
      };
    });
  };
  auto async = [&](std::string name) {
    return AsyncWrapperOption([&, name](AsyncWorkFunc inner) -> AsyncWorkFunc {
      return [&, name, inner](ResolveFunc resolve, DoneFunc done) {
        note(name + ">");
        inner(resolve, [&, name, done] {
          note("<" + name);
          done();
        });
      };
    });
  };
  // A plain wrapper around an asynchronous work waits for it to be done.
  std::thread finisher;
  auto q = ex.CallWithOptions({KeyOption("k"), async("a"), plain("b"), async("c"),
                               AsyncWorkOption([&](ResolveFunc resolve, DoneFunc done) {
                                 note("work");
                                 finisher = std::thread([resolve, done] {
                                   resolve(5, std::nullopt);
                                   done();
                                 });
                               })});
  EXPECT_EQ(AsInt(Take(*q)), 5);
  auto next = ex.CallAsync("k", []() -> base::Result<std::any> { return 6; });
  EXPECT_EQ(AsInt(Take(next)), 6);  // begins only once every wrapper is done
  finisher.join();
  std::lock_guard lock(mu);
  EXPECT_EQ(trace, "c>b>a>work<a<b<c");
}

TEST(ExclusiveTest, PendingRunsOutliveTheExclusive) {
  base::ManualTime time;
  std::optional<base::Chan<ExclusiveOutcome>> delayed, successor;
  Gate running, release;
  {
    Exclusive ex(&time);
    delayed = ex.CallAfterAsync(
        "a", []() -> base::Result<std::any> { return 1; }, 20ms);
    (void)ex.CallAsync("b", [&]() -> base::Result<std::any> {
      running.Open();
      release.Wait();
      return 2;
    });
    ASSERT_TRUE(running.Wait());
    successor = ex.CallAsync("b", []() -> base::Result<std::any> { return 3; });
  }
  time.Advance(20ms);
  release.Open();
  EXPECT_EQ(AsInt(Take(*delayed)), 1);
  EXPECT_EQ(AsInt(Take(*successor)), 3);
}

TEST(ExclusiveDeathTest, CallWithoutWorkStopsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    const char* name;
    std::vector<ExclusiveOption> options;
  };
  const std::vector<Case> cases = {
      {"no work", {KeyOption("k")}},
      {"empty value", {KeyOption("k"), ExclusiveValue(nullptr)}},
      {"empty work", {KeyOption("k"), WorkOption(nullptr)}},
      {"wrapper dropping the work",
       {KeyOption("k"), ExclusiveValue([]() -> base::Result<std::any> { return 1; }),
        WrapperOption([](WorkFunc) { return WorkFunc(); })}},
      {"start-only without work", {KeyOption("k"), StartOption(true)}},
      {"empty async work", {KeyOption("k"), AsyncWorkOption(nullptr)}},
      {"async wrapper dropping the work",
       {KeyOption("k"), ExclusiveValue([]() -> base::Result<std::any> { return 1; }),
        AsyncWrapperOption([](AsyncWorkFunc) { return AsyncWorkFunc(); })}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EXIT(
        {
          Exclusive ex;
          ex.CallWithOptions(c.options);
        },
        testing::ExitedWithCode(2), "^brask\\.Exclusive receiver and value must be non-nil\n$");
  }
  EXPECT_EXIT(
      {
        Exclusive ex;
        ex.Call("k", nullptr);
      },
      testing::ExitedWithCode(2), "^brask\\.Exclusive receiver and value must be non-nil\n$");
}

}  // namespace
}  // namespace brask
