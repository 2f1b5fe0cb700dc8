#include "cmd/tsy-devices/device/strand.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "base/chan.h"
#include "base/context.h"

namespace tsydevices::device {
namespace {

TEST(Strand, ManyStrandsFewThreadsOrderKept) {
  constexpr int kStrands = 2000, kPosts = 50;
  static constexpr int kTotal = kStrands * kPosts;
  Executor ex(4);
  struct Counter {
    std::shared_ptr<Strand> strand;
    int next = 0;  // touched only by the strand's functions
    bool ordered = true;
    std::atomic<int> running{0};
    bool overlapped = false;
  };
  std::vector<Counter> counters(kStrands);
  std::atomic<int> done{0};
  base::Chan<int> all;  // closed by the last function
  for (auto& c : counters) c.strand = std::make_shared<Strand>(ex);
  std::vector<std::thread> posters;
  for (int t = 0; t < 2; ++t) {
    posters.emplace_back([&, t] {
      for (int s = t; s < kStrands; s += 2) {
        auto& c = counters[s];
        for (int i = 0; i < kPosts; ++i) {
          c.strand->Post([&c, i, &done, all] {
            if (c.running.fetch_add(1) != 0) c.overlapped = true;
            if (c.next != i) c.ordered = false;
            c.next = i + 1;
            c.running.fetch_sub(1);
            if (done.fetch_add(1) + 1 == kTotal) all.Close();
          });
        }
      }
    });
  }
  for (auto& p : posters) p.join();
  auto [ctx, cancel] = base::WithTimeout(base::Background(), std::chrono::seconds(60));
  (void)all.Recv(ctx);
  cancel();
  ASSERT_EQ(done.load(), kStrands * kPosts);
  for (const auto& c : counters) {
    EXPECT_TRUE(c.ordered);
    EXPECT_FALSE(c.overlapped);
    EXPECT_EQ(c.next, kPosts);
  }
  EXPECT_LE(ex.Threads(), 4);
}

// Threads() once it reached want, waiting at most 30 s.
int AwaitThreads(Executor& ex, int want) {
  for (int i = 0; i < 3000 && ex.Threads() != want; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return ex.Threads();
}

TEST(Strand, IdleThreadsEndAfterTheWaveAndComeBackForTheNext) {
  Executor ex(4, std::chrono::milliseconds(20));
  for (int wave = 0; wave < 2; ++wave) {
    SCOPED_TRACE(wave);
    // Four strands whose functions hold each other up, so that four threads are needed.
    base::Chan<int> gate;
    std::atomic<int> in{0};
    std::vector<std::shared_ptr<Strand>> strands;
    for (int i = 0; i < 4; ++i) {
      strands.push_back(std::make_shared<Strand>(ex));
      strands.back()->Post([&in, gate] {
        ++in;
        (void)gate.Recv();
      });
    }
    for (int i = 0; i < 3000 && in.load() < 4; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(in.load(), 4);
    EXPECT_EQ(ex.Threads(), 4);
    gate.Close();
    EXPECT_EQ(AwaitThreads(ex, 0), 0) << "threads without work end after the linger";
  }
}

// A strand queued while the only idle thread has been woken for another strand, but has not yet
// taken it, gets a thread of its own: it does not wait behind that strand's function (a store
// write queued behind a deletion's completion that waits for a lock).
TEST(Strand, AStrandQueuedWhileTheIdleThreadIsWokenGetsAThreadOfItsOwn) {
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    Executor ex(2, std::chrono::hours(1));
    // One thread, back at its wait.
    base::Chan<int> warm;
    std::make_shared<Strand>(ex)->Post([warm] { warm.Close(); });
    auto [ctx, cancel] = base::WithTimeout(base::Background(), std::chrono::seconds(20));
    (void)warm.Recv(ctx);
    ASSERT_TRUE(warm.Closed());
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // The first strand holds its thread; the second is posted at once after it.
    base::Chan<int> release, ran;
    std::make_shared<Strand>(ex)->Post([release] { (void)release.Recv(); });
    std::make_shared<Strand>(ex)->Post([ran] { ran.Close(); });
    (void)ran.Recv(ctx);
    bool alongside = ran.Closed();
    release.Close();
    cancel();
    ASSERT_TRUE(alongside) << "the second strand waited for the first one's thread";
    EXPECT_EQ(ex.Threads(), 2);
  }
}

TEST(Strand, PostFromInsideRunsLater) {
  Executor ex(1);
  auto s = std::make_shared<Strand>(ex);
  std::vector<int> order;
  base::Chan<int> finished;
  s->Post([&] {
    s->Post([&] {
      order.push_back(2);
      finished.Close();
    });
    order.push_back(1);
  });
  auto [ctx, cancel] = base::WithTimeout(base::Background(), std::chrono::seconds(60));
  (void)finished.Recv(ctx);
  cancel();
  ASSERT_TRUE(finished.Closed());
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
}

}  // namespace
}  // namespace tsydevices::device
