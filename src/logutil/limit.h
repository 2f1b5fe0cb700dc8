// The rate-limited link: counts the messages of each category (call site) against a table of
// windows, at most so many messages per window, and once a window is full keeps the category
// silent until enough of its recent messages have left the window. The message that fills a
// window is still written, preceded by one warning "throttling log message category" written
// through the link's own logger (never offered to a link, so never itself limited). Dropped
// messages are not counted.
//
// Thread safety: all links derived from one Limit share its limiter, whose state is guarded
// by one lock held only while its maps are read and changed, never while an entry is written.
// A clean-up task on the shared timer thread sweeps every 10 s while any counts are held.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>

#include "base/timer.h"
#include "logutil/categorizer.h"
#include "logutil/logger.h"

namespace logutil {

// At most `count` messages of one category within any span of `duration`, for every entry.
using Windows = std::map<std::chrono::nanoseconds, int64_t>;

// The tables of the two rate-limited programs.
const Windows& DevicesWindows();  // 1m: 30, 5m: 50, 10m: 65, 25m: 88, 50m: 100
const Windows& RemoteWindows();   // the same and 1s: 3

// Seams for tests; the defaults are the system clock and the shared timer.
struct LimitOptions {
  // The current time in nanoseconds since the Unix epoch.
  std::function<int64_t()> now;
  // Runs fn once after the delay.
  std::function<void(base::Duration delay, std::function<void()> fn)> after;
};

// A link over a new limiter with this table; warnings go to logger (give it the chain's
// base). Deriving the link keeps logger as it is, shares the limiter and derives the
// categorizer.
ChainLoggerPtr Limit(FieldLoggerPtr logger, Windows windows, CategorizerPtr categorizer,
                     LimitOptions options = {});

// The logger of a rate-limited program: a chain over base (the platform logger) whose one link
// limits each call site by this table; debug messages are never counted. The link's warnings
// go to base.
FieldLoggerPtr LimitedChain(FieldLoggerPtr base, Windows windows, LimitOptions options = {});

}  // namespace logutil
