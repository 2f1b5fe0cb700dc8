// Timers on an executor: a function that runs once, on a given executor or strand, after a delay
// or at a time point of the steady clock (base::Clock), unless it is stopped first.
//
// Unlike base::Timer (the process's timer thread), the function runs on the executor that was
// given (so on a strand it is ordered with that strand's other handlers and needs no lock for
// the strand's state), and the handle owns the timer: destroying the handle stops it. A timer of
// a stopped executor never fires.
//
//   asyncio::Timer idle = asyncio::After(strand, 30s, [this] { CloseIdle(); });
//   ...
//   idle.Stop();  // or let the handle go
//
// Thread safety: After and At may be called from any thread. A Timer handle belongs to one
// owner; Stop may be called from any thread, the function's own included. Stop waits while the
// function runs on another thread, so state the function uses may be freed once Stop returns (do
// not call it while holding a lock that the function takes). The handle must not outlive the
// executor it was made on (the shared executor lives as long as the process).
#pragma once

#include <functional>
#include <memory>

#include "asyncio/executor.h"
#include "base/timer.h"

namespace asyncio {

class Timer {
 public:
  // No timer.
  Timer() = default;
  // Stop().
  ~Timer();
  Timer(Timer&& other) noexcept = default;
  // Stops the timer this handle held, then takes other's.
  Timer& operator=(Timer&& other) noexcept;
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;

  // Prevents the function from running if it has not started. True if it was stopped before
  // running; false if it ran, is running (Stop waits for its end unless called from the function
  // itself) or was stopped before.
  bool Stop();
  explicit operator bool() const { return state_ != nullptr; }

  struct State;

 private:
  friend Timer At(const AnyExecutor&, base::TimePoint, std::function<void()>);
  explicit Timer(std::shared_ptr<State> s) : state_(std::move(s)) {}
  std::shared_ptr<State> state_;
};

// Runs fn on ex (an executor or a strand) once the time point is reached (as soon as possible
// if it has passed).
[[nodiscard]] Timer At(const AnyExecutor& ex, base::TimePoint when, std::function<void()> fn);
// Runs fn on ex once the delay has passed (as soon as possible for a delay <= 0).
[[nodiscard]] Timer After(const AnyExecutor& ex, base::Duration delay, std::function<void()> fn);
[[nodiscard]] inline Timer After(Executor& ex, base::Duration delay, std::function<void()> fn) {
  return After(ex.get_executor(), delay, std::move(fn));
}

}  // namespace asyncio
