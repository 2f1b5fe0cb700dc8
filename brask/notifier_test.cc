#include "brask/notifier.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "base/timing_testutil.h"
#include "brask/runner.h"

namespace brask {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

template <typename F>
bool Eventually(F cond, std::chrono::milliseconds limit = 2000ms) {
  auto until = Clock::now() + limit;
  while (Clock::now() < until) {
    if (cond()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return cond();
}

// Waits until no brask function runs any more, so that removals queued so far are done.
void Settle() { ASSERT_TRUE(Shutdown(base::Background())); }

// Receives one value within the limit.
template <typename T>
std::optional<T> RecvWithin(const base::Chan<T>& ch, base::Duration limit = 2s) {
  auto [ctx, cancel] = base::WithTimeout(base::Background(), limit);
  auto r = ch.Recv(ctx);
  cancel();
  if (!r) return std::nullopt;
  return std::move(*r);
}

// A publish on a thread of its own, so that the test can see when it has returned.
class AsyncPublish {
 public:
  template <typename V>
  AsyncPublish(Notifier& n, Key key, V value)
      : t_([this, &n, key, value] {
          n.Publish(key, value);
          done_ = true;
        }) {}
  ~AsyncPublish() { t_.join(); }
  bool Done() const { return done_; }
  bool DoneWithin(std::chrono::milliseconds limit) const {
    return Eventually([this] { return Done(); }, limit);
  }

 private:
  std::atomic<bool> done_{false};
  std::thread t_;
};

struct Heartbeat {
  std::string host;
};
struct Deleted {};

TEST(NotifierTest, PublishWaitsUntilEverySubscriberHasTakenTheValue) {
  Notifier n;
  base::Chan<int> a(0), b(0);
  n.Subscribe("k", a);
  n.Subscribe("k", b);
  AsyncPublish pub(n, "k", 7);
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(pub.Done());
  EXPECT_EQ(RecvWithin(b), 7);  // the second subscriber first
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(pub.Done()) << "returned before every subscriber took the value";
  EXPECT_EQ(RecvWithin(a), 7);
  EXPECT_TRUE(pub.DoneWithin(1000ms));
}

TEST(NotifierTest, OnlyQueuesWhoseElementTypeTakesTheValueReceiveIt) {
  Notifier n;
  // Buffered queues, so that the publish completes without readers.
  base::Chan<Heartbeat> same(1);
  base::Chan<std::any> any(1);
  base::Chan<std::variant<Deleted, Heartbeat>> variant(1);
  base::Chan<std::string> text(0);  // unbuffered and unread: a publish waiting for it hangs
  base::Chan<std::variant<Deleted, int>> other_variant(0);
  n.Subscribe("h", same);
  n.Subscribe("h", any);
  n.Subscribe("h", variant);
  n.Subscribe("h", text);
  n.Subscribe("h", other_variant);
  {
    AsyncPublish pub(n, "h", Heartbeat{"node-1"});
    ASSERT_TRUE(pub.DoneWithin(1000ms)) << "waited for a queue of another type";
  }
  ASSERT_EQ(same.Len(), 1u);
  EXPECT_EQ(same.TryRecv()->host, "node-1");
  auto a = any.TryRecv();
  ASSERT_TRUE(a.has_value());
  ASSERT_NE(std::any_cast<Heartbeat>(&*a), nullptr);
  EXPECT_EQ(std::any_cast<Heartbeat>(*a).host, "node-1");
  auto v = variant.TryRecv();
  ASSERT_TRUE(v.has_value());
  ASSERT_TRUE(std::holds_alternative<Heartbeat>(*v));
  EXPECT_EQ(std::get<Heartbeat>(*v).host, "node-1");
  EXPECT_FALSE(text.TryRecv().has_value());
  EXPECT_FALSE(other_variant.TryRecv().has_value());
}

TEST(NotifierTest, PublishGivesUpWhenItsScopeEnds) {
  Notifier n;
  base::Chan<int> never_read(0);
  n.Subscribe("k", never_read);
  // The clock starts before the scope: the first timer may start the timer thread, which is
  // slow under sanitizers, and the deadline counts from the scope's creation.
  EXPECT_TRUE(base::OnTimeInOneOf(3, [&] {
    Clock::time_point start = Clock::now();
    auto [ctx, cancel] = base::WithTimeout(base::Background(), 40ms);
    n.PublishContext(ctx, "k", 1);
    cancel();
    Clock::duration took = Clock::now() - start;
    EXPECT_GE(Ms(took), 39);
    return base::Within("the publish", took, 500ms);
  }));
  // A publish whose scope has ended already does nothing.
  auto [ended, end] = base::WithCancel(base::Background());
  end();
  base::Chan<int> buffered(1);
  n.Subscribe("b", buffered);
  n.PublishContext(ended, "b", 2);
  EXPECT_EQ(buffered.Len(), 0u);
}

TEST(NotifierTest, SubscriberLeavingMidPublishReleasesIt) {
  Notifier n;
  base::Chan<int> leaving(0), staying(0);
  base::CancelFunc leave = n.SubscribeCancel(std::nullopt, "k", leaving);
  n.Subscribe("k", staying);
  AsyncPublish pub(n, "k", 3);
  EXPECT_EQ(RecvWithin(staying), 3);
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(pub.Done()) << "did not wait for the subscriber that never read";
  leave();
  EXPECT_TRUE(pub.DoneWithin(1000ms));
  EXPECT_FALSE(leaving.TryRecv().has_value());
}

TEST(NotifierTest, EndedSubscriptionIsRemovedAndNoLongerHoldsPublishes) {
  Notifier n;
  base::Chan<int> q(0);
  auto [parent, end_parent] = base::WithCancel(base::Background());
  n.SubscribeCancel(parent, "k", q);
  end_parent();  // the parent's end ends the subscription's scope too
  {
    AsyncPublish pub(n, "k", 1);
    EXPECT_TRUE(pub.DoneWithin(1000ms));
  }
  // Once removed, the same queue can be subscribed under the key again (a duplicate would
  // stop the process).
  Settle();
  base::Chan<int> buffered_view = q;
  n.Subscribe("k", buffered_view);
  AsyncPublish pub(n, "k", 2);
  EXPECT_EQ(RecvWithin(q), 2);
  EXPECT_TRUE(pub.DoneWithin(1000ms));
}

TEST(NotifierTest, EndOfAnOldScopeLeavesANewerSubscriptionAlone) {
  Notifier n;
  base::Chan<int> q(1);
  base::CancelFunc old_scope = n.SubscribeCancel(std::nullopt, "k", q);
  n.Unsubscribe("k", q);
  n.Subscribe("k", q);
  old_scope();
  Settle();
  n.Publish("k", 5);
  EXPECT_EQ(q.TryRecv(), 5);
  n.Unsubscribe("k", q);  // still there: this does not stop the process
}

TEST(NotifierTest, OneQueueUnderTwoKeysReceivesFromBoth) {
  Notifier n;
  base::Chan<int> q(2);
  n.Subscribe("a", q);
  n.Subscribe(Key(1), q);
  n.Publish("a", 10);
  n.Publish(1, 11);
  n.Publish("1", 12);  // another key: the text "1" is not the number 1
  EXPECT_EQ(q.TryRecv(), 10);
  EXPECT_EQ(q.TryRecv(), 11);
  EXPECT_FALSE(q.TryRecv().has_value());
  n.Unsubscribe("a", q);
  n.Publish("a", 13);
  EXPECT_FALSE(q.TryRecv().has_value());
  n.Unsubscribe(1, q);
}

TEST(NotifierTest, PublishWithoutSubscribersReturnsAtOnce) {
  Notifier n;
  n.Publish("nobody", 1);
  base::Chan<int> q(0);
  n.Subscribe("k", q);
  n.Unsubscribe("k", q);
  AsyncPublish pub(n, "k", 2);
  EXPECT_TRUE(pub.DoneWithin(1000ms));
}

TEST(NotifierTest, ClosedQueueDoesNotHoldAPublish) {
  Notifier n;
  base::Chan<int> closed(0), open(1);
  n.Subscribe("k", closed);
  n.Subscribe("k", open);
  closed.Close();
  AsyncPublish pub(n, "k", 4);
  EXPECT_TRUE(pub.DoneWithin(1000ms));
  EXPECT_EQ(open.TryRecv(), 4);
}

TEST(NotifierTest, StreamOfPublishesCannotStarveASubscribe) {
  Notifier n;
  base::Chan<int> slow(0);
  n.Subscribe("busy", slow);
  std::atomic<bool> stop{false};
  // The reader takes a value every 2 ms, so the publishers queue up behind each other and
  // at almost every moment one of them holds the lock for reading.
  std::thread reader([&] {
    for (int i = 0; i < 2000 && !stop; ++i) {
      auto [ctx, cancel] = base::WithTimeout(base::Background(), 50ms);
      (void)slow.Recv(ctx);
      cancel();
      std::this_thread::sleep_for(2ms);
    }
  });
  std::vector<std::thread> publishers;
  for (int p = 0; p < 4; ++p) {
    publishers.emplace_back([&] {
      for (int i = 0; i < 1000 && !stop; ++i) {
        auto [ctx, cancel] = base::WithTimeout(base::Background(), 200ms);
        n.PublishContext(ctx, "busy", i);
        cancel();
      }
    });
  }
  std::this_thread::sleep_for(30ms);
  base::Chan<int> other(1);
  Clock::time_point start = Clock::now();
  n.Subscribe("other", other);
  double took = Ms(Clock::now() - start);
  stop = true;
  for (auto& t : publishers) t.join();
  reader.join();
  EXPECT_LT(took, 500) << "the subscribe waited behind a stream of publishes";
}

TEST(NotifierTest, FunctionSubscribersTakeTheirValuesWithoutHoldingThePublish) {
  Notifier n;
  std::vector<std::string> got;  // written on the publishing thread only
  int a = 0, b = 0;              // identities
  n.SubscribeFuncContext<Heartbeat>(std::nullopt, "h", &a,
                                    [&](const Heartbeat& h) { got.push_back("a:" + h.host); });
  auto [scope, end] = base::WithCancel(base::Background());
  n.SubscribeFuncContext<std::variant<Deleted, Heartbeat>>(scope, "h", &b, [&](const auto& v) {
    got.push_back(std::holds_alternative<Heartbeat>(v) ? "b:heartbeat" : "b:deleted");
  });
  n.SubscribeFuncContext<int>(std::nullopt, "h", &got, [&](int) { got.push_back("int"); });
  base::Chan<Heartbeat> queue(1);  // a queue beside them still gets its value
  n.Subscribe("h", queue);

  n.Publish("h", Heartbeat{"node-1"});  // returns: nothing waits for a reader
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"a:node-1", "b:heartbeat"}));
  EXPECT_EQ(queue.TryRecv()->host, "node-1");

  end();  // an ended scope is skipped
  got.clear();
  n.Publish("h", Deleted{});
  EXPECT_TRUE(got.empty());
  n.UnsubscribeFunc("h", &a);
  n.Publish("h", Heartbeat{"node-2"});
  EXPECT_TRUE(got.empty());
  EXPECT_EQ(queue.TryRecv()->host, "node-2");
  n.UnsubscribeFunc("h", &b);
  n.UnsubscribeFunc("h", &got);
  n.Unsubscribe("h", queue);
}

TEST(NotifierTest, EndingAScopeAfterTheNotifierIsGoneIsHarmless) {
  base::Chan<int> q(0);
  auto [parent, end_parent] = base::WithCancel(base::Background());
  base::CancelFunc cancel;
  {
    Notifier n;
    cancel = n.SubscribeCancel(parent, "k", q);
    n.SubscribeCancel(parent, "j", q);
  }
  cancel();
  end_parent();
  Settle();
}

TEST(NotifierDeathTest, MisuseStopsTheProcessWithItsText) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        Notifier n;
        base::Chan<int> q(0);
        n.Subscribe("host-1", q);
        n.Subscribe("host-1", q);
      },
      testing::ExitedWithCode(2),
      "^brask\\.Notifier subscription already exists: key=host-1 target=0x[0-9a-f]+\n$");
  EXPECT_EXIT(
      {
        Notifier n;
        base::Chan<int> q(0);
        n.Unsubscribe(42, q);
      },
      testing::ExitedWithCode(2),
      "^brask\\.Notifier subscription not found: key=42 target=0x[0-9a-f]+\n$");
  // A scope that has ended subscribes nothing, so unsubscribing finds nothing.
  EXPECT_EXIT(
      {
        Notifier n;
        base::Chan<int> q(0);
        auto scope = base::WithCancel(base::Background());
        scope.second();
        n.SubscribeContext(scope.first, "k", q);
        n.Unsubscribe("k", q);
      },
      testing::ExitedWithCode(2), "^brask\\.Notifier subscription not found: key=k ");
  // A subscription of SubscribeCancel is gone once its scope ends.
  EXPECT_EXIT(
      {
        Notifier n;
        base::Chan<int> q(0);
        base::CancelFunc cancel = n.SubscribeCancel(std::nullopt, "k", q);
        cancel();
        Settle();
        n.Unsubscribe("k", q);
      },
      testing::ExitedWithCode(2), "^brask\\.Notifier subscription not found: key=k ");
}

}  // namespace
}  // namespace brask
