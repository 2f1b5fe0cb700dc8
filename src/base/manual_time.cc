#include "base/manual_time.h"

namespace base {

ManualTime::ManualTime(SysTime wall)
    : now_(TimePoint() + std::chrono::hours(24)), wall_(wall), start_(now_) {}

TimePoint ManualTime::Now() {
  std::lock_guard lock(mu_);
  return now_;
}

SysTime ManualTime::WallNow() {
  std::lock_guard lock(mu_);
  return wall_ + std::chrono::duration_cast<SysTime::duration>(now_ - start_);
}

Timer ManualTime::AtFunc(TimePoint when, std::function<void()> fn) {
  std::lock_guard lock(mu_);
  uint64_t id = ++next_id_;
  queue_.emplace(Key{when, id}, std::move(fn));
  index_.emplace(id, when);
  changed_.notify_all();
  return Timer(this, id);
}

bool ManualTime::StopTimer(uint64_t id) {
  std::lock_guard lock(mu_);
  auto it = index_.find(id);
  if (it == index_.end()) return false;
  queue_.erase(Key{it->second, id});
  index_.erase(it);
  changed_.notify_all();
  return true;
}

void ManualTime::Advance(Duration d) {
  std::lock_guard serial(advance_mu_);
  std::unique_lock lock(mu_);
  const TimePoint target = now_ + (d > Duration::zero() ? d : Duration::zero());
  for (;;) {
    auto it = queue_.begin();
    if (it == queue_.end() || it->first.first > target) break;
    if (it->first.first > now_) now_ = it->first.first;
    std::function<void()> fn = std::move(it->second);
    index_.erase(it->first.second);
    queue_.erase(it);
    changed_.notify_all();
    lock.unlock();
    fn();
    lock.lock();
  }
  now_ = target;
}

size_t ManualTime::Pending() {
  std::lock_guard lock(mu_);
  return queue_.size();
}

bool ManualTime::AwaitPending(size_t n, Duration limit) {
  std::unique_lock lock(mu_);
  return changed_.wait_for(lock, limit, [&] { return queue_.size() >= n; });
}

}  // namespace base
