// Serial: an executor that runs one call's steps one at a time, in the order they were given,
// each where its event lands: at once on the thread that gives it when no step of the call is
// running, or else queued and run, before the call goes idle, by the thread running a step then.
// Nothing is posted to a pool: an event of the RPC framework (on the framework's thread), of a
// socket or of a timer (on the executor's) runs the call's next step without a thread hop, and
// one that finds the call busy costs a queue entry, not a wake-up.
//
// Like a strand, it keeps a call's state free of locks; unlike a strand, a step may run on any
// thread that gives the call an event, so a step must not block (the rule for the executor's
// handlers anyway), and what must be released on the executor's threads (such as the last
// reference to an RPC channel, which the framework must not free on its own thread) is handed to
// the executor explicitly (ReleaseOnPool).
//
//   asyncio::Serial serial(asyncio::Shared().context());
//   boost::asio::post(serial, [] { /* runs now if serial is idle, else after its step */ });
//   Local::socket sock(serial);  // the socket's completions are serial's steps too
//
// A step given while a step runs (from the step itself or from another thread) runs after it,
// in order, and never inside it: post, dispatch and defer all mean the same here.
//
// Thread safety: copies share the same queue; every member may be called from any thread.
#pragma once

#include <boost/asio/execution.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>

namespace asyncio {

class Serial {
 public:
  explicit Serial(boost::asio::io_context& io) : q_(std::make_shared<Queue>(io)) {}

  // Runs f now when idle, else queues it (see the top of this file).
  template <typename F>
  void execute(F&& f) const {
    q_->Run(std::move_only_function<void()>(std::forward<F>(f)));
  }

  boost::asio::execution_context& query(boost::asio::execution::context_t) const noexcept {
    return q_->io;
  }
  static constexpr boost::asio::execution::blocking_t query(
      boost::asio::execution::blocking_t) noexcept {
    return boost::asio::execution::blocking.possibly;
  }
  // A step given from inside a step is queued, never run inside it: as close to never-blocking
  // as the queue allows, which is what post and the I/O objects ask of an executor.
  Serial require(boost::asio::execution::blocking_t::never_t) const { return *this; }
  Serial require(boost::asio::execution::blocking_t::possibly_t) const { return *this; }

  friend bool operator==(const Serial& a, const Serial& b) noexcept { return a.q_ == b.q_; }
  friend bool operator!=(const Serial& a, const Serial& b) noexcept { return a.q_ != b.q_; }

 private:
  struct Queue {
    explicit Queue(boost::asio::io_context& c) : io(c) {}
    void Run(std::move_only_function<void()> f) {
      {
        std::lock_guard lock(mu);
        if (busy) {
          waiting.push_back(std::move(f));
          return;
        }
        busy = true;
      }
      for (;;) {
        f();
        f = nullptr;  // what the step held goes before the next one runs
        std::lock_guard lock(mu);
        if (waiting.empty()) {
          busy = false;
          return;
        }
        f = std::move(waiting.front());
        waiting.pop_front();
      }
    }
    boost::asio::io_context& io;
    std::mutex mu;
    bool busy = false;                                    // guarded by mu
    std::deque<std::move_only_function<void()>> waiting;  // guarded by mu
  };
  std::shared_ptr<Queue> q_;
};

// Lets p go on one of the shared executor's threads: at once when this is one, else a short
// while later (kReleaseDelay), together with every reference given meanwhile, through one timer
// of the executor: a timer that is armed wakes no thread, so the references of a busy or a quiet
// process cost one wake-up per delay, not one per call. For what may hold the last reference to
// an RPC channel, which must not be freed on the framework's own thread, when a step runs there.
// With the executor stopped the references go at once (the process is ending).
inline constexpr std::chrono::milliseconds kReleaseDelay{10};
void ReleaseOnPool(std::shared_ptr<void> p);

}  // namespace asyncio
