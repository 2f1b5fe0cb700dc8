// Ticker: sends the time on a one-place channel every period, from the process's one timer
// thread (or from a TimeSource such as ManualTime, when one is given). The first tick comes one
// period after the start; a tick that finds the channel full is dropped, so a slow reader sees
// at most one stale tick and the ticks stay on their grid.
//
// Thread safety: all calls may be made from any thread. C() may be read by several tasks.
#pragma once

#include <memory>

#include "base/chan.h"
#include "base/context.h"
#include "base/timer.h"

namespace base {

class Ticker {
 public:
  // Starts ticking; period must be greater than zero.
  explicit Ticker(Duration period);
  // Ticks on the given time source (the real one when time is null); it must outlive the
  // ticker.
  Ticker(Duration period, TimeSource* time);
  ~Ticker();  // stops
  Ticker(Ticker&&) noexcept;
  Ticker& operator=(Ticker&&) noexcept;
  Ticker(const Ticker&) = delete;
  Ticker& operator=(const Ticker&) = delete;

  // The channel the ticks arrive on (capacity 1). It is never closed.
  Chan<TimePoint> C() const { return c_; }
  // No tick is sent after Stop returns; one already waiting in C stays there.
  void Stop();
  // Stops and starts again with this period; the next tick comes one period from now.
  void Reset(Duration period);

  struct State;

 private:
  Chan<TimePoint> c_;
  std::shared_ptr<State> state_;
};

// Ticks: the same grid for a loop that blocks between its rounds: Wait returns at the next tick.
// The first tick comes one period after the start; ticks that pass while the loop is busy
// collapse into one, taken at once by the next Wait, as a Ticker's one-place channel gives them.
// No timer is set while the loop is busy, only while it waits, so a test on a manual time
// source sees a pending timer exactly when the loop has come back to Wait.
//
// Thread safety: one task uses a Ticks.
class Ticks {
 public:
  // period must be greater than zero; time must outlive the Ticks.
  Ticks(TimeSource& time, Duration period);

  // Waits for the next tick; false when ctx has ended or ends first.
  bool Wait(const Context& ctx);

 private:
  TimeSource& time_;
  const Duration period_;
  TimePoint next_;
};

}  // namespace base
