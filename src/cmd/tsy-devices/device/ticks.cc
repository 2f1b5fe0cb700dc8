#include "cmd/tsy-devices/device/ticks.h"

namespace device {

Ticks::Ticks(base::TimeSource& clock, base::Duration period)
    : clock_(clock), period_(period), next_(clock.Now() + period) {}

bool Ticks::Wait(const base::Context& ctx) {
  if (ctx.Done()) return false;
  if (clock_.Now() < next_ && base::WaitUntil(ctx, clock_, next_)) return false;
  // This tick is taken; the next one is the first point of the grid after now.
  base::Duration late = clock_.Now() - next_;
  next_ += period_ * (late / period_ + 1);
  return true;
}

}  // namespace device
