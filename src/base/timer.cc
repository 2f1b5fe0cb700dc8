#include "base/timer.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "base/thread.h"

namespace base {
namespace {

// One thread waits for the earliest deadline; entries are ordered by (time, id) so equal
// deadlines run in the order they were set.
class TimerService {
 public:
  static TimerService& Get() {
    // Never destroyed: after-functions may be set from static destructors.
    static TimerService* service = new TimerService();
    return *service;
  }

  uint64_t Add(TimePoint when, std::function<void()> fn) {
    std::lock_guard lock(mu_);
    uint64_t id = ++next_id_;
    bool earliest = queue_.empty() || when < queue_.begin()->first.first;
    queue_.emplace(Key{when, id}, std::move(fn));
    index_.emplace(id, when);
    if (!thread_started_) {
      // A thread the system refuses now is asked for again by the next Add; until then the
      // entries wait.
      if (auto t = StartThread("timer service", [this] { Run(); })) {
        t->detach();
        thread_started_ = true;
      }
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

 private:
  using Key = std::pair<TimePoint, uint64_t>;

  void Run() {
    std::unique_lock lock(mu_);
    for (;;) {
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
  std::map<Key, std::function<void()>> queue_;
  std::unordered_map<uint64_t, TimePoint> index_;
  uint64_t next_id_ = 0;
  bool thread_started_ = false;
};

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

}  // namespace base
