// Ticker: sends the time on a one-place channel every period, from the process's one timer
// thread (or from a TimeSource such as ManualTime, when one is given). The first tick comes one
// period after the start; a tick that finds the channel full is dropped, so a slow reader sees
// at most one stale tick and the ticks stay on their grid.
//
// Thread safety: all calls may be made from any thread. C() may be read by several tasks.
#pragma once

#include <memory>

#include "base/chan.h"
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

}  // namespace base
