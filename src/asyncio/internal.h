// Internal to the package: a function that runs at most once and that its owner may cancel
// (shared by Timer and DoneHandle), and the start of a pool's threads (Executor, CallPool).
//
// Thread safety: OnceCall's Run and Cancel may be called from any thread. Cancel waits while the
// function runs on another thread; called from the function itself it returns at once.
// StartThreads may be called from any thread.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"

namespace asyncio::internal {

class OnceCall {
 public:
  explicit OnceCall(std::function<void()> fn) : fn_(std::move(fn)) {}
  OnceCall(const OnceCall&) = delete;
  OnceCall& operator=(const OnceCall&) = delete;

  // Runs the function unless it has run or was cancelled.
  void Run();
  // Prevents the function from running. True if it had not started; false if it has run, is
  // running (this waits for its end unless called from the function itself) or was cancelled
  // before.
  bool Cancel();

 private:
  enum class State { kPending, kRunning, kDone, kCancelled };
  std::mutex mu_;
  std::condition_variable cv_;
  State state_ = State::kPending;
  std::thread::id runner_;
  std::function<void()> fn_;
};

// Starts n threads running body into threads and returns once every one of them is running
// (so that none is still half-made when the process ends: LeakSanitizer reports the thread
// library's start-up allocations of such a thread). When a thread cannot be started it returns
// the error, naming what (e.g. "executor thread 3 of 8"), with the threads started so far in
// threads: the caller stops and joins them.
base::Status StartThreads(size_t n, const std::string& what, const std::function<void()>& body,
                          std::vector<std::thread>& threads);

}  // namespace asyncio::internal
