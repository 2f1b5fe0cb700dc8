#include "cmd/tsy-devices/device/subscriber.h"

#include "base/ticker.h"

namespace tsydevices::device {

base::Status Subscriber::SearchOnce(const base::Context& ctx, bool all, const RecordFunc& fn) {
  std::lock_guard lock(mu_);
  Time t = Now();
  base::Status st = Search(ctx, all ? Time{} : after_, fn);
  if (!st) return st;
  after_ = t;
  return base::Ok();
}

base::Status Subscriber::Range(const base::Context& ctx, const RecordFunc& fn) {
  return SearchOnce(ctx, true, fn);
}

base::Status Subscriber::Subscribe(const base::Context& ctx, const RecordFunc& fn) {
  base::Ticks ticks(base::TimeOf(Clock), Rate);
  for (;;) {
    if (ctx.Done()) return base::Err(*ctx.Err());
    if (auto st = SearchOnce(ctx, false, fn); !st) return st;
    if (!ticks.Wait(ctx)) return base::Err(*ctx.Err());
  }
}

}  // namespace tsydevices::device
