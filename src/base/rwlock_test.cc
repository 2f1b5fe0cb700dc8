#include "base/rwlock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace base {
namespace {

using namespace std::chrono_literals;

// Readers that keep the lock held by at least one of them at every moment must not keep a
// writer out: once the writer waits, new readers queue behind it.
TEST(RWLock, ReadersDoNotStarveAWriter) {
  RWLock mu;
  std::atomic<bool> stop{false};
  std::atomic<int> reads{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 4; ++i) {
    readers.emplace_back([&] {
      for (int n = 0; n < 100000 && !stop.load(); ++n) {
        mu.lock_shared();
        ++reads;
        std::this_thread::sleep_for(1ms);
        mu.unlock_shared();
      }
    });
  }
  while (reads.load() < 8) std::this_thread::sleep_for(1ms);
  auto start = Clock::now();
  auto writer = std::async(std::launch::async, [&] {
    mu.lock();
    auto waited = Clock::now() - start;
    mu.unlock();
    return waited;
  });
  bool got = writer.wait_for(500ms) == std::future_status::ready;
  stop = true;
  for (auto& t : readers) t.join();
  ASSERT_TRUE(got) << "writer starved by readers";
  EXPECT_LT(writer.get(), 100ms);
}

// When a writer lets go, readers that queued behind it get in before the next writer.
TEST(RWLock, QueuedReadersGoBeforeTheNextWriter) {
  RWLock mu;
  std::mutex order_mu;
  std::vector<std::string> order;
  auto note = [&](std::string s) {
    std::lock_guard lock(order_mu);
    order.push_back(std::move(s));
  };
  mu.lock();
  std::atomic<bool> reader_started{false};
  std::thread reader([&] {
    reader_started = true;
    mu.lock_shared();
    note("reader");
    mu.unlock_shared();
  });
  while (!reader_started.load()) std::this_thread::yield();
  std::this_thread::sleep_for(10ms);
  std::thread writer([&] {
    mu.lock();
    note("writer");
    mu.unlock();
  });
  std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(mu.try_lock_shared());
  mu.unlock();
  reader.join();
  writer.join();
  EXPECT_EQ(order, (std::vector<std::string>{"reader", "writer"}));
}

TEST(RWLock, ReleasedByAnotherThread) {
  RWLock mu;
  mu.lock();
  std::thread([&] { mu.unlock(); }).join();
  ASSERT_TRUE(mu.try_lock_shared());
  EXPECT_FALSE(mu.try_lock());
  ASSERT_TRUE(mu.try_lock_shared());
  std::thread([&] {
    mu.unlock_shared();
    mu.unlock_shared();
  }).join();
  EXPECT_TRUE(mu.try_lock());
  mu.unlock();
}

// A writer whose context ends gives up at once, and the readers that were held back only for
// it get in; a reader that gives up leaves no count behind.
TEST(RWLock, ContextEndsWaits) {
  RWLock mu;
  mu.lock_shared();
  auto [ctx, cancel] = WithCancel(Background());
  auto writer = std::async(std::launch::async, [&, ctx = ctx] { return mu.Lock(ctx); });
  // Once the writer waits, new readers are held back.
  for (int i = 0; i < 2000 && mu.try_lock_shared(); ++i) {
    mu.unlock_shared();
    std::this_thread::sleep_for(1ms);
  }
  auto reader = std::async(std::launch::async, [&] {
    mu.lock_shared();
    mu.unlock_shared();
  });
  std::this_thread::sleep_for(10ms);
  EXPECT_EQ(reader.wait_for(0ms), std::future_status::timeout) << "reader passed a waiting writer";
  cancel();
  ASSERT_EQ(writer.wait_for(1s), std::future_status::ready);
  Status s = writer.get();
  ASSERT_FALSE(s.has_value());
  EXPECT_TRUE(s.error().Is(ErrorKind::kCanceled));
  EXPECT_EQ(reader.wait_for(1s), std::future_status::ready) << "reader stuck behind a gone writer";
  mu.unlock_shared();

  mu.lock();
  auto start = Clock::now();
  auto [dctx, dcancel] = WithTimeout(Background(), 20ms);
  Status r = mu.RLock(dctx);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(ErrorKind::kDeadlineExceeded));
  EXPECT_GE(Clock::now() - start, 20ms);
  mu.unlock();
  EXPECT_TRUE(mu.try_lock()) << "the reader that gave up still counts";
  mu.unlock();
}

// Writers exclude everyone; readers see only whole updates.
TEST(RWLock, ExclusionUnderContention) {
  RWLock mu;
  int64_t a = 0, b = 0;
  std::atomic<bool> torn{false};
  std::vector<std::thread> threads;
  for (int w = 0; w < 3; ++w) {
    threads.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        mu.lock();
        ++a;
        std::this_thread::yield();
        ++b;
        mu.unlock();
      }
    });
  }
  for (int r = 0; r < 3; ++r) {
    threads.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        if (i % 2) {
          mu.lock_shared();
        } else {
          while (!mu.try_lock_shared()) std::this_thread::yield();
        }
        if (a != b) torn = true;
        mu.unlock_shared();
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_FALSE(torn.load());
  EXPECT_EQ(a, 6000);
  EXPECT_EQ(b, 6000);
}

TEST(RWLockDeathTest, UnlockWithoutLockEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        RWLock mu;
        mu.unlock();
      },
      "not locked for writing");
  EXPECT_DEATH(
      {
        RWLock mu;
        mu.unlock_shared();
      },
      "not locked for reading");
}

}  // namespace
}  // namespace base
