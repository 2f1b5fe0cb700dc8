// The process's one timer service: functions run once after a delay, on the timer thread.
//
// Thread safety: all calls may be made from any thread. Functions run on the single timer
// thread, one at a time, so they must be short and must not block (notify, cancel, send with
// a try).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

namespace base {

using Clock = std::chrono::steady_clock;
using Duration = Clock::duration;
using TimePoint = Clock::time_point;

// A pending after-function. Destroying the handle does not stop it; Stop does.
class Timer {
 public:
  Timer() = default;
  // Prevents the function from running if it has not started yet. True if it was stopped
  // before running; false if it already ran, is running, or was stopped before.
  bool Stop();
  explicit operator bool() const { return id_ != 0; }

 private:
  friend Timer AfterFunc(Duration, std::function<void()>);
  friend Timer AtFunc(TimePoint, std::function<void()>);
  explicit Timer(uint64_t id) : id_(id) {}
  uint64_t id_ = 0;
};

// Runs fn on the timer thread once the delay has passed (at once for a delay <= 0).
Timer AfterFunc(Duration delay, std::function<void()> fn);
// Runs fn on the timer thread once the time point is reached.
Timer AtFunc(TimePoint when, std::function<void()> fn);

}  // namespace base
