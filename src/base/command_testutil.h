// Test helpers for the tests of child processes: writers that collect or refuse a child's
// output, and looks at processes through /proc and the kernel's child list.
//
// Thread safety: Buffer may be written and read from any thread; the functions keep no state.
#pragma once

#include <signal.h>
#include <sys/wait.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

#include "base/io.h"

namespace base::testutil {

// Collects what is written; can wait (boundedly) for a text to appear.
class Buffer final : public Writer {
 public:
  Result<size_t> Write(const char* buf, size_t n) override {
    std::lock_guard lock(mu_);
    data_.append(buf, n);
    cv_.notify_all();
    return n;
  }
  std::string Data() {
    std::lock_guard lock(mu_);
    return data_;
  }
  void Clear() {
    std::lock_guard lock(mu_);
    data_.clear();
  }
  bool WaitFor(const std::string& text) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(30),
                        [&] { return data_.find(text) != std::string::npos; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::string data_;  // guarded by mu_
};

class FailingWriter final : public Writer {
 public:
  Result<size_t> Write(const char*, size_t) override { return Err(Error("sink is full")); }
};

// The process state letter of pid from /proc ('Z' for a zombie), or 0 when it is gone.
inline char ProcState(const std::string& pid) {
  std::ifstream f("/proc/" + pid + "/stat");
  std::string line;
  if (!std::getline(f, line)) return 0;
  auto close = line.rfind(')');
  return close == std::string::npos || close + 2 >= line.size() ? 0 : line[close + 2];
}

// True once pid is gone or a zombie of whoever adopted it (checked for up to 10 s).
inline bool EventuallyDead(const std::string& pid) {
  char state = ProcState(pid);
  for (int i = 0; i < 1000 && state != 0 && state != 'Z'; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    state = ProcState(pid);
  }
  return state == 0 || state == 'Z';
}

// True when this process has no child at all, running or waiting to be reaped.
inline bool NoChildren() {
  siginfo_t info{};
  return ::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) != 0 && errno == ECHILD;
}

}  // namespace base::testutil
