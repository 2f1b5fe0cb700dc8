// Executor: one Boost.Asio io_context run by a fixed pool of threads, the base of every path that
// serves many connections or items at once (the HTTP tunnel, proxies, file servers, gRPC
// reactor helpers). Work on it must not block: it waits by registering a completion (a socket
// operation, a timer, a Context bridge) and returns. Code that must block belongs on a CallPool
// (asyncio/callpool.h) instead.
//
// Ordering: handlers posted to the executor run on any pool thread, in no guaranteed order and
// possibly at the same time. A Strand (MakeStrand) runs its handlers one at a time in the order
// they were posted; use one strand per connection or exchange and keep that exchange's state on
// it, so the state needs no lock.
//
// The process's shared executor. Programs use one executor for everything asynchronous:
//   - at start, before anything uses it: StartShared(threads) (size from the program's
//     configuration; DefaultThreads() when it has none);
//   - everywhere: Shared() for the executor, Shared().MakeStrand() for a strand;
//   - at the end, after everything that uses it has stopped (servers shut down, clients
//     closed): StopShared(), which stops the loop and joins its threads.
// Shared() before any StartShared makes one of the default size, so libraries and tests work
// without set-up. After StopShared, Shared() returns the stopped executor (nothing posted to it
// runs) until StartShared makes a new one; references to a stopped executor stay valid for the
// life of the process. Test programs may make executors of their own with Executor::New.
//
// Stopping: Stop stops the loop at once: handlers still queued (pending timers, operations in
// progress) never run; they are destroyed with the executor. So stop an executor only once
// nothing needs its work any more, and destroy the objects made on it (sockets, timers, strands)
// before the executor itself (the shared one is never destroyed).
//
// A handler must not throw: an exception that leaves a handler ends the process (status 2) with
// its text.
//
// Thread safety: every member may be called from any thread, except that Stop (and destruction)
// must not run on one of the executor's own threads. StartShared, Shared and StopShared may be
// called from any thread.
#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "base/error.h"

namespace asyncio {

// The executor type of handlers, timers and sockets: an executor's own (Executor::get_executor)
// or a strand's.
using AnyExecutor = boost::asio::any_io_executor;
// Runs its handlers one at a time, in the order they were posted, on the executor's threads.
using Strand = boost::asio::strand<boost::asio::io_context::executor_type>;

// max(2, the number of hardware threads).
size_t DefaultThreads();
// max(2, half the hardware threads): for a program whose RPC framework runs most of its steps
// on the framework's own threads (half the hardware threads too), where the executor has only
// its sockets' events. A full-size pool's idle threads wake one another for every event that
// finds the others busy: in tsy-proxy that was a sixth of its context switches.
size_t ThreadsBesideRpc();

class Executor {
 public:
  // Starts a pool of `threads` threads (at least one) running a new io_context. Fails, with
  // nothing left running, when a thread cannot be started.
  static base::Result<std::unique_ptr<Executor>> New(size_t threads = DefaultThreads());

  // Stop().
  ~Executor();
  Executor(const Executor&) = delete;
  Executor& operator=(const Executor&) = delete;

  // The io_context, for the Asio objects (sockets, acceptors, Beast streams) made on it.
  boost::asio::io_context& context() { return io_; }
  boost::asio::io_context::executor_type get_executor() { return io_.get_executor(); }
  // A new strand on this executor.
  Strand MakeStrand() { return boost::asio::make_strand(io_); }

  // Runs fn (a callable without arguments) on one of the pool's threads. False once Stop has
  // begun: fn is then destroyed without running. A function posted while Stop runs may be
  // accepted and never run.
  template <typename Fn>
  bool Post(Fn&& fn) {
    if (stopped_.load(std::memory_order_acquire)) return false;
    boost::asio::post(io_, std::forward<Fn>(fn));
    return true;
  }

  // True on one of this executor's threads.
  bool InPool() const { return io_.get_executor().running_in_this_thread(); }
  // The number of threads the pool was started with.
  size_t threads() const { return size_; }
  // True once Stop has begun.
  bool Stopped() const { return stopped_.load(std::memory_order_acquire); }

  // Stops the loop and joins every thread; queued handlers never run. Idempotent: a second call
  // waits until the first has joined. Called on one of the pool's own threads it ends the
  // process (status 2): a thread cannot join itself.
  void Stop();

 private:
  explicit Executor(size_t threads);
  void Loop();

  mutable boost::asio::io_context io_;  // mutable: running_in_this_thread needs an executor
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
  std::atomic<bool> stopped_{false};
  size_t size_;
  std::mutex stop_mu_;                // serialises Stop
  std::vector<std::thread> threads_;  // guarded by stop_mu_
};

// Starts the process's shared executor with this many threads. Fails when it is running
// already (started, or made by an earlier Shared()) or when its threads cannot be started.
base::Status StartShared(size_t threads = DefaultThreads());
// The process's shared executor (see the top of this file).
Executor& Shared();
// Stops the shared executor and joins its threads. Idempotent; harmless when none was made.
void StopShared();

}  // namespace asyncio
