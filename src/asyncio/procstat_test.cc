#include "asyncio/procstat.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <latch>
#include <thread>
#include <vector>

namespace asyncio {
namespace {

// This process's figures, and another's by its pid: a forked child has one thread whatever
// this process runs.
TEST(ProcStat, ReadsThisProcessAndAnotherByPid) {
  std::latch done(1);
  std::vector<std::jthread> threads;
  for (int i = 0; i < 3; ++i) threads.emplace_back([&] { done.wait(); });
  EXPECT_GE(ThreadCount(), 4u);
  EXPECT_GT(RssBytes(), 0u);
  EXPECT_GT(StackBytes(), 0u);

  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::pause();
    ::_exit(0);
  }
  EXPECT_EQ(ThreadCount(child), 1u);
  const size_t rss = RssBytes(child);
  EXPECT_GT(rss, 0u);
  EXPECT_GE(PeakRssBytes(child), rss);
  EXPECT_GT(StackBytes(child), 0u);
  ::kill(child, SIGKILL);
  ASSERT_EQ(::waitpid(child, nullptr, 0), child);
  // A process that is gone has no figures.
  EXPECT_EQ(ThreadCount(child), 0u);
  EXPECT_EQ(RssBytes(child), 0u);
  done.count_down();
}

}  // namespace
}  // namespace asyncio
