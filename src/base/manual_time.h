// ManualTime: a TimeSource that moves only when its test moves it, so that code driven by
// delays, periods and hold times is tested without sleeping.
//
// Functions set on it run on the thread that calls Advance, in the order of their times (equal
// times in the order they were set), each with the clock set to its own time. A function whose
// time has already come when it is set runs at the next Advance (Advance(0) runs it), never on
// the setting thread, so that a caller holding its own lock cannot deadlock with it.
//
// Thread safety: every member may be called from any thread; Advance calls are serialised.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <unordered_map>
#include <utility>

#include "base/timer.h"

namespace base {

class ManualTime final : public TimeSource {
 public:
  // Starts at an arbitrary monotonic time and at the given wall-clock time.
  explicit ManualTime(SysTime wall = SysTime(std::chrono::seconds(1700000000)));

  TimePoint Now() override;
  SysTime WallNow() override;
  Timer AtFunc(TimePoint when, std::function<void()> fn) override;

  // Moves the time on by d, running every function that falls due on the way.
  void Advance(Duration d);
  // The number of functions waiting to run.
  size_t Pending();
  // Waits (in real time, at most limit) until at least n functions are waiting: lets a test
  // know that the code under test has set its timer before it advances. False on time-out.
  bool AwaitPending(size_t n, Duration limit = std::chrono::seconds(30));

 protected:
  bool StopTimer(uint64_t id) override;

 private:
  using Key = std::pair<TimePoint, uint64_t>;
  std::mutex mu_;
  std::condition_variable changed_;
  std::mutex advance_mu_;
  TimePoint now_;  // guarded by mu_
  SysTime wall_;
  TimePoint start_;
  uint64_t next_id_ = 0;                           // guarded by mu_
  std::map<Key, std::function<void()>> queue_;     // guarded by mu_
  std::unordered_map<uint64_t, TimePoint> index_;  // guarded by mu_
};

}  // namespace base
