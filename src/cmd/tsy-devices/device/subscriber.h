// Subscriber: turns a store's search into the two reading operations of a store face: Range
// (every record once) and Subscribe (poll every Rate of Clock for the records changed since the
// start of the last successful search, as Now gave it). Searches of one Subscriber never overlap.
//
// Thread safety: Range and Subscribe may be called from different tasks; the search and its
// callback run under the Subscriber's mutex.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>

#include "base/context.h"
#include "base/error.h"
#include "base/timer.h"
#include "cmd/tsy-devices/device/backend.h"

namespace tsydevices::device {

class Subscriber {
 public:
  using Time = std::chrono::system_clock::time_point;
  // A zero point in time (Time{}) asks for every record, any other for the records changed
  // after it.
  using SearchFunc = std::function<base::Status(const base::Context&, Time, const RecordFunc&)>;

  SearchFunc Search;
  base::Duration Rate{};  // must be greater than zero for Subscribe
  std::function<Time()> Now;
  base::TimeSource* Clock = nullptr;  // where the polling waits; null: the real time

  base::Status Range(const base::Context& ctx, const RecordFunc& fn);
  base::Status Subscribe(const base::Context& ctx, const RecordFunc& fn);

 private:
  base::Status SearchOnce(const base::Context& ctx, bool all, const RecordFunc& fn);

  std::mutex mu_;
  Time after_{};
};

}  // namespace tsydevices::device
