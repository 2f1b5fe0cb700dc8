// Internal to the package: a function that runs at most once and that its owner may cancel
// (shared by Timer and DoneHandle), and what the two pools (Executor, CallPool) share: the
// start and join of their threads, the guard around the code they run, and the process's shared
// instance of each.
//
// Thread safety: OnceCall's Run and Cancel may be called from any thread. Cancel waits while the
// function runs on another thread; called from the function itself it returns at once.
// StartThreads and every member of SharedSlot may be called from any thread.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/process.h"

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
  State state_ = State::kPending;  // guarded by mu_
  std::thread::id runner_;         // guarded by mu_
  std::function<void()> fn_;       // guarded by mu_
};

// Starts n threads running body into threads and returns once every one of them is running
// (so that none is still half-made when the process ends: LeakSanitizer reports the thread
// library's start-up allocations of such a thread). When a thread cannot be started it returns
// the error, naming what (e.g. "executor thread 3 of 8"), with the threads started so far in
// threads: the caller stops and joins them.
base::Status StartThreads(size_t n, const std::string& what, const std::function<void()>& body,
                          std::vector<std::thread>& threads);

// Joins every joinable thread of threads, then empties it.
void JoinThreads(std::vector<std::thread>& threads);

// Runs fn. An exception that leaves it ends the process (status 2) with "asyncio: <what> threw",
// followed by ": " and the exception's text where it is a std::exception.
template <typename Fn>
void RunGuarded(const char* what, Fn&& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    base::Invariant(std::string("asyncio: ") + what + " threw: " + e.what());
  } catch (...) {
    base::Invariant(std::string("asyncio: ") + what + " threw");
  }
}

// The process's shared T (Executor, CallPool): the current one, made on first use or by Start,
// and every one ever made, never destroyed, so that references handed out stay valid.
template <typename T>
class SharedSlot {
 public:
  // what names T in Start's error ("executor": "asyncio: the shared executor is running
  // already").
  explicit SharedSlot(std::string what) : what_(std::move(what)) {}

  // Makes the current one with make (a callable answering base::Result<std::unique_ptr<T>>).
  // Fails when the current one is running, or with make's error.
  template <typename Make>
  base::Status Start(Make make) {
    std::lock_guard lock(mu_);
    if (current_ != nullptr && !current_->Stopped()) {
      return base::Err("asyncio: the shared " + what_ + " is running already");
    }
    auto made = make();
    if (!made) return base::Err(made.error());
    Keep(std::move(*made));
    return base::Ok();
  }

  // The current one, made with make when there is none yet; make's error ends the process.
  template <typename Make>
  T& Get(Make make) {
    std::lock_guard lock(mu_);
    if (current_ == nullptr) {
      auto made = make();
      if (!made) base::Invariant(made.error().Text());
      Keep(std::move(*made));
    }
    return *current_;
  }

  // Stops the current one, if any. Outside the lock: a function of it that calls Get while its
  // threads are joined must not wait for this thread.
  void Stop() {
    T* current;
    {
      std::lock_guard lock(mu_);
      current = current_;
    }
    if (current != nullptr) current->Stop();
  }

 private:
  void Keep(std::unique_ptr<T> t) {
    current_ = t.get();
    made_.push_back(std::move(t));
  }

  const std::string what_;
  std::mutex mu_;
  T* current_ = nullptr;                  // guarded by mu_
  std::vector<std::unique_ptr<T>> made_;  // guarded by mu_
};

}  // namespace asyncio::internal
