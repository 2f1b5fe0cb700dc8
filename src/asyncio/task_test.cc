#include "asyncio/task.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace asyncio {
namespace {

// The thread's id, asked afresh: a thread id read inline may be kept by the compiler across a
// call, which a task that moved to another thread would then see.
[[gnu::noinline]] std::thread::id ThisThread() {
  asm volatile("" ::: "memory");
  return std::this_thread::get_id();
}

// A task that stops twice goes on where it stopped on whatever thread resumes it, with its
// locals intact; each after-function runs on the resuming thread once the task has left it.
TEST(TaskTest, SuspendsAndGoesOnOnAnotherThread) {
  std::vector<std::string> log;
  std::vector<std::thread::id> ran_on;
  Task* self = nullptr;
  Task t([&] {
    self = Task::Current();
    std::string local = "kept";
    ran_on.push_back(ThisThread());
    Task::Current()->Suspend(
        [&] { log.push_back(Task::Current() == nullptr ? "after 1 outside" : "after 1 inside"); });
    ran_on.push_back(ThisThread());
    log.push_back(local);
    Task::Current()->Suspend([&] { log.push_back("after 2"); });
    ran_on.push_back(ThisThread());
  });
  EXPECT_FALSE(t.Resume());
  EXPECT_EQ(self, &t);
  EXPECT_EQ(Task::Current(), nullptr);
  std::thread([&] { EXPECT_FALSE(t.Resume()); }).join();
  std::thread([&] { EXPECT_TRUE(t.Resume()); }).join();
  EXPECT_EQ(log, (std::vector<std::string>{"after 1 outside", "kept", "after 2"}));
  ASSERT_EQ(ran_on.size(), 3u);
  EXPECT_EQ(ran_on[0], std::this_thread::get_id());
  EXPECT_NE(ran_on[1], ran_on[0]);
  EXPECT_NE(ran_on[2], ran_on[0]);  // (two threads one after the other may share an id)
}

// The after-function may hand the task to another thread at once: that thread resumes it while
// the first is still returning from Resume.
TEST(TaskTest, AfterFunctionHandsTheTaskOver) {
  int steps = 0;
  std::mutex mu;
  std::vector<std::thread> threads;
  std::atomic<bool> ended{false};
  Task t([&] {
    for (int i = 0; i < 100; ++i) {
      ++steps;
      Task::Current()->Suspend([&] {
        std::lock_guard lock(mu);
        threads.emplace_back([&] {
          if (t.Resume()) ended = true;
        });
      });
    }
  });
  if (t.Resume()) ended = true;
  for (int i = 0; i < 2000 && !ended; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_TRUE(ended);
  std::lock_guard lock(mu);
  for (auto& th : threads) th.join();
  EXPECT_EQ(steps, 100);
  EXPECT_EQ(threads.size(), 100u);
}

}  // namespace
}  // namespace asyncio
