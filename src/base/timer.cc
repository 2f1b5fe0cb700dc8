#include "base/timer.h"

#include <condition_variable>
#include <cstdlib>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "base/thread.h"

namespace base {
namespace {

// One thread waits for the earliest deadline; entries are ordered by (time, id) so equal
// deadlines run in the order they were set. The thread starts with the first timer and is
// stopped and joined at exit, so that it is not still starting or running a function while the
// process tears down.
class TimerService {
 public:
  static TimerService& Get() {
    // Never destroyed: after-functions may be set from static destructors (after the stop at
    // exit they are kept and never run).
    static TimerService* service = new TimerService();
    return *service;
  }

  uint64_t Add(TimePoint when, std::function<void()> fn) {
    std::lock_guard lock(mu_);
    uint64_t id = ++next_id_;
    bool earliest = queue_.empty() || when < queue_.begin()->first.first;
    queue_.emplace(Key{when, id}, std::move(fn));
    index_.emplace(id, when);
    if (!thread_.joinable() && !stopped_) {
      // A thread the system refuses now is asked for again by the next Add; until then the
      // entries wait.
      if (auto t = StartThread("timer service", [this] { Run(); })) thread_ = std::move(*t);
    }
    if (earliest) cv_.notify_one();
    return id;
  }

  bool Remove(uint64_t id) {
    std::lock_guard lock(mu_);
    auto it = index_.find(id);
    if (it == index_.end()) return false;
    queue_.erase(Key{it->second, id});
    index_.erase(it);
    return true;
  }

  // Ends the thread after the function it may be running, and joins it (unless exit was called
  // from a timer function, on the thread itself).
  void Stop() {
    std::thread thread;
    {
      std::lock_guard lock(mu_);
      stopped_ = true;
      if (thread_.get_id() == std::this_thread::get_id()) return;
      thread = std::move(thread_);
    }
    cv_.notify_one();
    if (thread.joinable()) thread.join();
  }

 private:
  using Key = std::pair<TimePoint, uint64_t>;

  void Run() {
    std::unique_lock lock(mu_);
    for (;;) {
      if (stopped_) return;
      if (queue_.empty()) {
        cv_.wait(lock);
        continue;
      }
      auto it = queue_.begin();
      // A copy: the entry may be removed while the lock is released in the wait.
      TimePoint when = it->first.first;
      if (Clock::now() < when) {
        cv_.wait_until(lock, when);
        continue;
      }
      std::function<void()> fn = std::move(it->second);
      index_.erase(it->first.second);
      queue_.erase(it);
      lock.unlock();
      fn();
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::map<Key, std::function<void()>> queue_;     // guarded by mu_
  std::unordered_map<uint64_t, TimePoint> index_;  // guarded by mu_
  uint64_t next_id_ = 0;                           // guarded by mu_
  std::thread thread_;                             // guarded by mu_
  bool stopped_ = false;                           // guarded by mu_
};

// Registered before main, so that the stop comes after the exit handlers that programs and
// libraries register later: those may still set timers and wait for them.
[[maybe_unused]] const bool kStopsAtExit = (std::atexit([] { TimerService::Get().Stop(); }), true);

class RealTimeSource final : public TimeSource {
 public:
  TimePoint Now() override { return Clock::now(); }
  SysTime WallNow() override { return std::chrono::system_clock::now(); }
  Timer AtFunc(TimePoint when, std::function<void()> fn) override {
    return Timer(this, TimerService::Get().Add(when, std::move(fn)));
  }

 protected:
  bool StopTimer(uint64_t id) override { return TimerService::Get().Remove(id); }
};

}  // namespace

bool Timer::Stop() {
  if (id_ == 0 || source_ == nullptr) return false;
  return source_->StopTimer(id_);
}

TimeSource& RealTime() {
  static RealTimeSource* source = new RealTimeSource();  // never destroyed, as the service
  return *source;
}

Timer AfterFunc(Duration delay, std::function<void()> fn) {
  return RealTime().AtFunc(Clock::now() + delay, std::move(fn));
}

Timer AtFunc(TimePoint when, std::function<void()> fn) {
  return RealTime().AtFunc(when, std::move(fn));
}

void StopTimerThread() { TimerService::Get().Stop(); }

}  // namespace base
