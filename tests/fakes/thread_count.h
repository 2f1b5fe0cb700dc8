// Thread counts of the test process, for tests that check that a component's threads end with
// it: take the baseline, use and close the component, then await the count.
#pragma once

#include <dirent.h>

#include <chrono>
#include <cstddef>
#include <cstring>
#include <thread>

namespace fakes {

// The number of threads of this process (the entries of /proc/self/task).
inline size_t ThreadCount() {
  DIR* d = opendir("/proc/self/task");
  if (!d) return 0;
  size_t n = 0;
  while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
  closedir(d);
  return n;
}

// The count to come back to: taken after one thread was started and joined, so that threads
// a runtime starts with the first one (ThreadSanitizer's) are counted already.
inline size_t BaselineThreadCount() {
  std::thread([] {}).join();
  return ThreadCount();
}

// Waits until the process has at most n threads, looking every 10 ms for at most limit (a
// thread that was joined may linger in /proc for a moment); returns the last count.
inline size_t AwaitThreadCount(size_t n,
                               std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  auto until = std::chrono::steady_clock::now() + limit;
  size_t count = ThreadCount();
  while (count > n && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    count = ThreadCount();
  }
  return count;
}

}  // namespace fakes
