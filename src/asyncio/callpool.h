// CallPool: a fixed number of threads for code that must block (a synchronous RPC handler, a
// file-system call, a library without an asynchronous interface), fed from one FIFO queue with
// a cap. Where the executor (asyncio/executor.h) must never block, a call pool may; what bounds
// it is its size: at most `threads` functions run at once, at most `queue` wait, and a
// submission past that is refused at once (TrySubmit returns false) instead of making a thread
// or waiting. The caller turns a refusal into its own answer (an RPC answers
// RESOURCE_EXHAUSTED).
//
// The process's shared call pool, which the RPC servers run their blocking handlers on
// (rpcutil/pool_server.h):
//   - at start: StartSharedCallPool(threads, queue) (sizes from the program's configuration);
//   - at the end, after the RPC server has been shut down (so no call is running or waiting):
//     StopSharedCallPool(), which joins its threads.
// SharedCallPool() before any StartSharedCallPool makes one of the default sizes, so libraries
// and tests work without set-up. After StopSharedCallPool, SharedCallPool() returns the stopped
// pool (it refuses everything) until StartSharedCallPool makes a new one; references to a stopped
// pool stay valid for the life of the process. Tests may make pools of their own.
//
// Stopping: Stop refuses new functions, lets the queued ones run, and joins the threads once the
// queue is empty and every function has returned: every accepted function runs exactly once. A
// function that never returns keeps Stop waiting, so functions must end when their Context does.
//
// A function must not throw: an exception that leaves one ends the process (status 2).
//
// Thread safety: every member may be called from any thread, the pool's functions included,
// except Stop (and destruction), which must not run on one of the pool's threads.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "base/error.h"

namespace asyncio {

class CallPool {
 public:
  using Fn = std::move_only_function<void()>;

  // max(8, 2 x the number of hardware threads).
  static size_t DefaultThreads();
  // 10,000 waiting functions.
  static constexpr size_t kDefaultQueue = 10000;

  // Starts `threads` threads (at least one) with room for `queue` waiting functions. Fails,
  // with nothing left running, when a thread cannot be started.
  static base::Result<std::unique_ptr<CallPool>> New(size_t threads = DefaultThreads(),
                                                     size_t queue = kDefaultQueue);
  // Stop().
  ~CallPool();
  CallPool(const CallPool&) = delete;
  CallPool& operator=(const CallPool&) = delete;

  // Queues fn to run on one of the pool's threads, after the functions queued before it. False,
  // with fn destroyed unrun, when `queue` functions are waiting already or Stop has begun.
  [[nodiscard]] bool TrySubmit(Fn fn);
  // Runs fn at once on an idle thread of the pool, one that no function queued before it will
  // take: it never waits in the queue. False, with fn destroyed unrun, when every thread is
  // running or taken by a waiting function, or Stop has begun; the caller then runs the work on
  // a thread it has. A caller on one of the pool's threads may so wait for work it gives the
  // pool without waiting on a thread that itself waits.
  [[nodiscard]] bool TryStart(Fn fn);

  size_t threads() const { return size_; }
  size_t cap() const { return cap_; }
  // Functions waiting for a thread.
  size_t Queued() const;
  // Functions running now.
  size_t Running() const;
  // True once Stop has begun.
  bool Stopped() const;
  // True on one of this pool's threads.
  bool InPool() const;

  // Refuses new functions, runs the queued ones and joins every thread. Idempotent: a second
  // call waits until the first has joined. Called on one of the pool's threads it ends the
  // process (status 2).
  void Stop();

 private:
  CallPool(size_t threads, size_t queue) : size_(threads == 0 ? 1 : threads), cap_(queue) {}
  void Loop();

  const size_t size_;
  const size_t cap_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Fn> queue_;              // guarded by mu_
  size_t running_ = 0;                // guarded by mu_
  bool stopping_ = false;             // guarded by mu_
  std::mutex stop_mu_;                // serialises Stop
  std::vector<std::thread> threads_;  // guarded by stop_mu_
};

// Starts the process's shared call pool. Fails when it is running already (started, or made by
// an earlier SharedCallPool()) or when its threads cannot be started.
base::Status StartSharedCallPool(size_t threads = CallPool::DefaultThreads(),
                                 size_t queue = CallPool::kDefaultQueue);
// The process's shared call pool (see the top of this file).
CallPool& SharedCallPool();
// Stops the shared call pool (runs what is queued, joins its threads). Idempotent; harmless when
// none was made.
void StopSharedCallPool();

}  // namespace asyncio
