#include "httpserve/task.h"

#include <gtest/gtest.h>

#include <future>
#include <string>
#include <thread>
#include <vector>

namespace httpserve::internal {
namespace {

// A task that stops twice goes on where it stopped on whatever thread resumes it, with its
// locals intact; each after-function runs on the resuming thread once the task has left it.
TEST(TaskTest, SuspendsAndGoesOnOnAnotherThread) {
  std::vector<std::string> log;
  std::vector<std::thread::id> ran_on;
  Task* self = nullptr;
  Task t([&] {
    self = Task::Current();
    std::string local = "kept";
    ran_on.push_back(std::this_thread::get_id());
    Task::Current()->Suspend(
        [&] { log.push_back(Task::Current() == nullptr ? "after 1 outside" : "after 1 inside"); });
    ran_on.push_back(std::this_thread::get_id());
    log.push_back(local);
    Task::Current()->Suspend([&] { log.push_back("after 2"); });
    ran_on.push_back(std::this_thread::get_id());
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
  EXPECT_NE(ran_on[2], ran_on[1]);
}

// The after-function may hand the task to another thread at once: that thread resumes it while
// the first is still returning from Resume.
TEST(TaskTest, AfterFunctionHandsTheTaskOver) {
  int steps = 0;
  std::future<bool> other;
  Task t([&] {
    for (int i = 0; i < 100; ++i) {
      ++steps;
      Task::Current()->Suspend(
          [&] { other = std::async(std::launch::async, [&] { return t.Resume(); }); });
    }
  });
  bool ended = t.Resume();
  // Each resume started the next one from its after-function; wait for the chain to end.
  for (int i = 0; i < 200 && !ended; ++i) {
    std::future<bool> f = std::move(other);
    ended = f.get();
  }
  EXPECT_TRUE(ended);
  EXPECT_EQ(steps, 100);
}

}  // namespace
}  // namespace httpserve::internal
