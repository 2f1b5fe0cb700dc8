// The process's one timer service: functions run once after a delay, on the timer thread.
//
// TimeSource is the seam for components whose timing tests want to control: the real source
// reads the steady and the system clocks and sets timers on the timer thread; ManualTime
// (base/manual_time.h) is moved on by its test. Components take a TimeSource* in their
// configuration, the real one when none is given.
//
// Thread safety: all calls may be made from any thread. Functions run on the single timer
// thread (or, for a manual source, on the thread that moves it on), one at a time, so they
// must be short and must not block (notify, cancel, send with a try).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

namespace base {

using Clock = std::chrono::steady_clock;
using Duration = Clock::duration;
using TimePoint = Clock::time_point;
using SysTime = std::chrono::system_clock::time_point;

class TimeSource;

// A pending after-function. Destroying the handle does not stop it; Stop does.
class Timer {
 public:
  Timer() = default;
  Timer(TimeSource* source, uint64_t id) : source_(source), id_(id) {}
  // Prevents the function from running if it has not started yet. True if it was stopped
  // before running; false if it already ran, is running, or was stopped before.
  bool Stop();
  explicit operator bool() const { return id_ != 0; }

 private:
  TimeSource* source_ = nullptr;
  uint64_t id_ = 0;
};

// Where a component reads the time and sets its timers.
class TimeSource {
 public:
  virtual ~TimeSource() = default;
  // The monotonic time.
  virtual TimePoint Now() = 0;
  // The wall-clock time (for Unix time stamps).
  virtual SysTime WallNow() = 0;
  // Runs fn once the time point is reached (at once, on the timer's thread, if it has passed).
  virtual Timer AtFunc(TimePoint when, std::function<void()> fn) = 0;
  Timer AfterFunc(Duration delay, std::function<void()> fn) {
    return AtFunc(Now() + delay, std::move(fn));
  }

 protected:
  friend class Timer;
  // Removes a pending function; true if it had not run.
  virtual bool StopTimer(uint64_t id) = 0;
};

// The real clocks and the process's timer thread.
TimeSource& RealTime();
// source, or the real time when source is null.
inline TimeSource& TimeOf(TimeSource* source) { return source ? *source : RealTime(); }

// Runs fn on the timer thread once the delay has passed (at once for a delay <= 0).
Timer AfterFunc(Duration delay, std::function<void()> fn);
// Runs fn on the timer thread once the time point is reached.
Timer AtFunc(TimePoint when, std::function<void()> fn);

// Ends the timer thread after the function it may be running and joins it, as the process's
// exit does; functions set from then on are kept and never run. For a program whose way out is
// bounded (progutil::Program::BoundStop), so that the thread is not joined at exit, where
// nothing bounds the join.
void StopTimerThread();

}  // namespace base
