// Ticks: the ticks of a period on a time source, for a loop that works on every tick. The first
// tick comes one period after the start and the ticks stay on that grid; ticks that pass while
// the loop is busy collapse into one, taken at once (as base::Ticker's one-place channel gives
// them). Wait blocks the calling task, so tests move a base::ManualTime on instead of sleeping.
//
// Thread safety: one task uses a Ticks.
#pragma once

#include "base/context.h"
#include "base/timer.h"

namespace device {

class Ticks {
 public:
  // period must be greater than zero.
  Ticks(base::TimeSource& clock, base::Duration period);

  // Waits for the next tick; false when ctx has ended or ends first.
  bool Wait(const base::Context& ctx);

 private:
  base::TimeSource& clock_;
  base::Duration period_;
  base::TimePoint next_;
};

}  // namespace device
