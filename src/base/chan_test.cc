#include "base/chan.h"

#include "base/timing_testutil.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace base {
namespace {

using namespace std::chrono_literals;

// Waits (bounded) until pred holds.
template <typename P>
bool Eventually(P pred, Duration limit = 2s) {
  auto end = Clock::now() + limit;
  while (!pred()) {
    if (Clock::now() > end) return false;
    std::this_thread::sleep_for(100us);
  }
  return true;
}

// How one side of a rendezvous takes part: a plain call or a Select case.
enum class Via { kPlain, kSelect };

Status SendVia(Via via, const Chan<std::string>& ch, std::string v) {
  if (via == Via::kPlain) return ch.Send(Background(), std::move(v));
  Status out = Err("case not run");
  Select({SendCase(ch, std::move(v), [&](Status s) { out = s; })});
  return out;
}

Result<std::string> RecvVia(Via via, const Chan<std::string>& ch) {
  if (via == Via::kPlain) return ch.Recv(Background());
  Result<std::string> out = Err("case not run");
  Chan<int> never;
  Select({RecvCase(never), RecvCase(ch, [&](std::optional<std::string> v) {
            if (v) {
              out = *v;
            } else {
              out = Err(ClosedChannel());
            }
          })});
  return out;
}

struct RendezvousCase {
  Via sender;
  Via receiver;
  bool sender_first;
};

class Rendezvous : public testing::TestWithParam<RendezvousCase> {};

// A send on an unbuffered channel completes only once a receiver has taken the value, whichever
// side arrives first and whether either side is a Select.
TEST_P(Rendezvous, SendCompletesOnlyWhenTaken) {
  const RendezvousCase tc = GetParam();
  Chan<std::string> ch;
  std::atomic<bool> sent{false};
  std::atomic<bool> receiving{false};
  std::promise<Result<std::string>> got;
  std::thread sender, receiver;
  auto start_sender = [&] {
    sender = std::thread([&] {
      ASSERT_TRUE(SendVia(tc.sender, ch, "hello").has_value());
      // The receiver must already be in its receive when the send completes.
      EXPECT_TRUE(receiving.load());
      sent = true;
    });
  };
  auto start_receiver = [&] {
    receiver = std::thread([&] {
      receiving = true;
      got.set_value(RecvVia(tc.receiver, ch));
    });
  };
  if (tc.sender_first) {
    start_sender();
    std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(sent.load()) << "send completed with no receiver";
    start_receiver();
  } else {
    start_receiver();
    std::this_thread::sleep_for(20ms);
    start_sender();
  }
  auto v = got.get_future().get();
  sender.join();
  receiver.join();
  ASSERT_TRUE(v.has_value()) << v.error().Text();
  EXPECT_EQ(*v, "hello");
  EXPECT_TRUE(sent.load());
  EXPECT_EQ(ch.Len(), 0u);
  EXPECT_FALSE(ch.TrySend("nobody is waiting now"));
}

INSTANTIATE_TEST_SUITE_P(AllPairings, Rendezvous,
                         testing::Values(RendezvousCase{Via::kPlain, Via::kPlain, true},
                                         RendezvousCase{Via::kPlain, Via::kPlain, false},
                                         RendezvousCase{Via::kPlain, Via::kSelect, true},
                                         RendezvousCase{Via::kPlain, Via::kSelect, false},
                                         RendezvousCase{Via::kSelect, Via::kPlain, true},
                                         RendezvousCase{Via::kSelect, Via::kPlain, false},
                                         RendezvousCase{Via::kSelect, Via::kSelect, true},
                                         RendezvousCase{Via::kSelect, Via::kSelect, false}));

TEST(Chan, TryOperationsOnRendezvousNeedAPartner) {
  Chan<int> ch;
  EXPECT_EQ(ch.Cap(), 0u);
  EXPECT_FALSE(ch.TrySend(1));
  EXPECT_FALSE(ch.TryRecv().has_value());
  std::thread t([&] { EXPECT_TRUE(ch.Send(Background(), 7).has_value()); });
  std::optional<int> v;
  ASSERT_TRUE(Eventually([&] { return (v = ch.TryRecv()).has_value(); }));
  EXPECT_EQ(*v, 7);
  t.join();
}

TEST(Chan, BufferedKeepsOrderAndBlocksWhenFull) {
  Chan<int> ch(2);
  EXPECT_EQ(ch.Cap(), 2u);
  EXPECT_TRUE(ch.TrySend(1));
  EXPECT_TRUE(ch.Send(Background(), 2).has_value());
  EXPECT_EQ(ch.Len(), 2u);
  EXPECT_FALSE(ch.TrySend(99));
  std::atomic<bool> third_in{false};
  std::thread t([&] {
    EXPECT_TRUE(ch.Send(Background(), 3).has_value());
    third_in = true;
  });
  std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(third_in.load());
  EXPECT_EQ(*ch.Recv(), 1);  // frees a place: the blocked sender moves in behind 2
  t.join();
  EXPECT_EQ(ch.Len(), 2u);
  EXPECT_EQ(*ch.TryRecv(), 2);
  EXPECT_EQ(*ch.Recv(Background()), 3);
  EXPECT_FALSE(ch.TryRecv().has_value());
}

TEST(Chan, CloseDrainsBufferThenFails) {
  Chan<int> ch(3);
  ASSERT_TRUE(ch.TrySend(1));
  ASSERT_TRUE(ch.TrySend(2));
  ch.Close();
  ch.Close();  // again: harmless
  EXPECT_TRUE(ch.Closed());
  auto s = ch.Send(Background(), 3);
  ASSERT_FALSE(s.has_value());
  EXPECT_TRUE(s.error().Is(ErrorKind::kClosed));
  EXPECT_FALSE(ch.TrySend(3));
  EXPECT_EQ(*ch.Recv(), 1);
  EXPECT_EQ(*ch.TryRecv(), 2);
  auto r = ch.Recv();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(ErrorKind::kClosed));
  EXPECT_FALSE(ch.TryRecv().has_value());
  std::optional<int> got = 5;
  EXPECT_EQ(Select({RecvCase(ch, [&](std::optional<int> v) { got = v; })}), 0);
  EXPECT_FALSE(got.has_value());
}

// Close wakes every blocked party: receivers, senders, and Selects waiting on either side.
TEST(Chan, CloseWakesEveryWaiter) {
  Chan<int> recv_side;  // everyone here waits to receive
  Chan<int> send_side;  // everyone here waits to send
  constexpr int kEach = 4;
  std::atomic<int> closed_seen{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kEach; ++i) {
    threads.emplace_back([&] {
      auto r = recv_side.Recv(Background());
      if (!r && r.error().Is(ErrorKind::kClosed)) ++closed_seen;
    });
    threads.emplace_back([&, i] {
      auto s = send_side.Send(Background(), i);
      if (!s && s.error().Is(ErrorKind::kClosed)) ++closed_seen;
    });
    threads.emplace_back([&] {
      Select({RecvCase(recv_side, [&](std::optional<int> v) {
        if (!v) ++closed_seen;
      })});
    });
    threads.emplace_back([&, i] {
      Select({SendCase(send_side, i, [&](Status s) {
        if (!s && s.error().Is(ErrorKind::kClosed)) ++closed_seen;
      })});
    });
  }
  std::this_thread::sleep_for(20ms);
  recv_side.Close();
  send_side.Close();
  EXPECT_TRUE(Eventually([&] { return closed_seen.load() == 4 * kEach; }))
      << "still blocked after close: " << 4 * kEach - closed_seen.load();
  for (auto& t : threads) t.join();
  EXPECT_EQ(closed_seen.load(), 4 * kEach);
}

TEST(Chan, SendCaseWithoutStatusRunsOnlyWhenSent) {
  Chan<int> ch(1);
  bool ran = false;
  EXPECT_EQ(Select({SendCase(ch, 1, [&] { ran = true; })}), 0);
  EXPECT_TRUE(ran);
  ch.Close();
  ran = false;
  EXPECT_EQ(Select({SendCase(ch, 2, [&] { ran = true; })}), 0);
  EXPECT_FALSE(ran);
}

// A blocked operation ends promptly with the context's error when the context is cancelled,
// and leaves nothing behind in the channel.
TEST(Chan, CancelWakesBlockedOperations) {
  using Op = std::function<std::optional<Error>(const Context&, Chan<int>&)>;
  const std::vector<std::pair<std::string, Op>> ops = {
      {"send",
       [](const Context& ctx, Chan<int>& ch) -> std::optional<Error> {
         auto s = ch.Send(ctx, 1);
         if (s) return std::nullopt;
         return s.error();
       }},
      {"recv",
       [](const Context& ctx, Chan<int>& ch) -> std::optional<Error> {
         auto r = ch.Recv(ctx);
         if (r) return std::nullopt;
         return r.error();
       }},
      {"select",
       [](const Context& ctx, Chan<int>& ch) -> std::optional<Error> {
         std::optional<Error> e;
         Chan<int> other(1);
         Select({RecvCase(ch), SendCase(ch, 5), RecvCase(other),
                 DoneCase(ctx, [&] { e = ctx.Err(); })});
         return e;
       }},
  };
  for (const auto& [name, op] : ops) {
    SCOPED_TRACE(name);
    Chan<int> ch;
    auto [ctx, cancel] = WithCancel(Background());
    auto fut = std::async(std::launch::async, [&, op = op] { return op(ctx, ch); });
    std::this_thread::sleep_for(10ms);
    ASSERT_EQ(fut.wait_for(0ms), std::future_status::timeout);
    auto cancelled_at = Clock::now();
    cancel();
    ASSERT_EQ(fut.wait_for(2s), std::future_status::ready);
    EXPECT_LT(Clock::now() - cancelled_at, 500ms);
    auto e = fut.get();
    ASSERT_TRUE(e.has_value());
    EXPECT_TRUE(e->Is(ErrorKind::kCanceled));
    // The abandoned wait is gone: nobody is there to pair with.
    EXPECT_FALSE(ch.TrySend(1));
    EXPECT_FALSE(ch.TryRecv().has_value());
    // An already ended context fails at once, even when the channel could proceed.
    Chan<int> ready(1);
    EXPECT_TRUE(ready.TrySend(3));
    auto r = ready.Recv(ctx);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().Is(ErrorKind::kCanceled));
  }
}

// A deadline wakes a blocked receive or Select on time: never early, and late by less than a
// tick.
TEST(Chan, DeadlineEndsWaitOnTime) {
  constexpr auto kWait = 30ms;
  constexpr auto kTick = 15ms;
  Chan<int> ch;
  EXPECT_TRUE(OnTimeInOneOf(3, [&] {
    auto start = Clock::now();
    auto [ctx, cancel] = WithTimeout(Background(), kWait);
    auto r = ch.Recv(ctx);
    auto took = Clock::now() - start;
    EXPECT_TRUE(!r && r.error().Is(ErrorKind::kDeadlineExceeded));
    EXPECT_GE(took, kWait);
    return Within("Recv", took, kWait + kTick);
  }));
  EXPECT_TRUE(OnTimeInOneOf(3, [&] {
    auto start = Clock::now();
    bool timed_out = false;
    EXPECT_EQ(Select({RecvCase(ch), TimeoutCase(kWait, [&] { timed_out = true; })}), 1);
    auto took = Clock::now() - start;
    EXPECT_TRUE(timed_out);
    EXPECT_GE(took, kWait);
    return Within("Select", took, kWait + kTick);
  }));
}

// With several cases ready every time, each is chosen about as often as the others.
TEST(Select, ReadyCasesShareTheChoice) {
  Chan<int> a(1), b(1);
  auto [done_ctx, cancel] = WithCancel(Background());
  cancel();
  constexpr int kRounds = 3000;
  int counts[4] = {};
  for (int i = 0; i < kRounds; ++i) {
    a.TrySend(1);
    b.TrySend(2);
    int idx = Select({RecvCase(a), RecvCase(b), DoneCase(done_ctx), SendCase(Chan<int>(1), 0)});
    ASSERT_GE(idx, 0);
    ASSERT_LT(idx, 4);
    ++counts[idx];
  }
  for (int c : counts) {
    EXPECT_GT(c, kRounds / 4 - kRounds / 10);
    EXPECT_LT(c, kRounds / 4 + kRounds / 10);
  }
}

TEST(Select, DefaultOnlyWhenNothingIsReady) {
  Chan<int> ch(1);
  bool defaulted = false;
  EXPECT_EQ(Select({RecvCase(ch), DefaultCase([&] { defaulted = true; })}), 1);
  EXPECT_TRUE(defaulted);
  ch.TrySend(4);
  int got = 0;
  EXPECT_EQ(Select({DefaultCase(), RecvCase(ch, [&](std::optional<int> v) { got = *v; })}), 1);
  EXPECT_EQ(got, 4);
  EXPECT_EQ(Select(std::span<const SelectCase>()), -1);
}

// Many producers and consumers through Selects over several rendezvous and buffered channels:
// every value arrives exactly once.
TEST(Select, NoValueLostOrDuplicatedUnderContention) {
  std::vector<Chan<int>> chans = {Chan<int>(0), Chan<int>(0), Chan<int>(3), Chan<int>(1)};
  constexpr int kProducers = 4;
  constexpr int kPerProducer = 2000;
  constexpr int kConsumers = 3;
  std::vector<std::atomic<int>> seen(kProducers * kPerProducer);
  auto [ctx, cancel] = WithCancel(Background());
  std::vector<std::thread> producers, consumers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&, p] {
      for (int i = 0; i < kPerProducer; ++i) {
        int v = p * kPerProducer + i;
        if (i % 3 == 0) {
          ASSERT_TRUE(chans[i % chans.size()].Send(ctx, v).has_value());
          continue;
        }
        bool sent = false;
        std::vector<SelectCase> cases;
        for (auto& ch : chans) cases.push_back(SendCase(ch, v, [&] { sent = true; }));
        Select(cases);
        ASSERT_TRUE(sent);
      }
    });
  }
  for (int c = 0; c < kConsumers; ++c) {
    consumers.emplace_back([&, c] {
      for (;;) {
        if (c == 0) {
          // One consumer uses plain receives with a context on one channel at a time.
          auto r = chans[0].Recv(ctx);
          if (!r) return;
          ++seen[*r];
          continue;
        }
        bool stop = false;
        std::vector<SelectCase> cases;
        for (auto& ch : chans) {
          cases.push_back(RecvCase(ch, [&](std::optional<int> v) { ++seen[*v]; }));
        }
        cases.push_back(DoneCase(ctx, [&] { stop = true; }));
        Select(cases);
        if (stop) return;
      }
    });
  }
  for (auto& t : producers) t.join();
  ASSERT_TRUE(Eventually([&] {
    for (auto& ch : chans) {
      if (ch.Len() != 0) return false;
    }
    return true;
  }));
  cancel();
  for (auto& t : consumers) t.join();
  for (size_t i = 0; i < seen.size(); ++i) ASSERT_EQ(seen[i].load(), 1) << "value " << i;
}

}  // namespace
}  // namespace base
