#include "base/taskgroup.h"

#include "base/thread.h"

namespace base {

TaskGroup::TaskGroup(const Context& parent) {
  auto [ctx, cancel] = WithCancel(parent);
  ctx_ = std::move(ctx);
  cancel_ = std::move(cancel);
}

TaskGroup::~TaskGroup() {
  Cancel();
  (void)Wait();
}

void TaskGroup::Go(std::string name, Task fn) {
  std::unique_lock lock(mu_);
  ++running_;
  auto t = StartThread("task " + name, [this, name, fn = std::move(fn)]() mutable {
    Status s = fn(ctx_);
    Finished(std::move(name), std::move(s));
  });
  if (t) {
    threads_.push_back(std::move(*t));
    return;
  }
  // A task that cannot start ends at once with that error, and so ends the scope like any
  // other task that ends.
  lock.unlock();
  Finished(std::move(name), Err(t.error()));
}

void TaskGroup::Finished(std::string name, Status status) {
  {
    std::lock_guard lock(mu_);
    outcomes_.push_back(Outcome{std::move(name), std::move(status)});
    --running_;
    if (running_ == 0) cv_.notify_all();
  }
  cancel_();
}

void TaskGroup::Cancel() { cancel_(); }

Status TaskGroup::Wait() {
  for (;;) {
    std::vector<std::thread> threads;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [this] { return running_ == 0; });
      threads.swap(threads_);
      if (threads.empty()) {
        for (const Outcome& o : outcomes_) {
          if (!o.status && !o.status.error().Is(ErrorKind::kCanceled)) return o.status;
        }
        return Ok();
      }
    }
    for (auto& t : threads) t.join();
  }
}

std::optional<std::string> TaskGroup::First() const {
  std::lock_guard lock(mu_);
  if (outcomes_.empty()) return std::nullopt;
  return outcomes_.front().name;
}

std::vector<TaskGroup::Outcome> TaskGroup::Outcomes() const {
  std::lock_guard lock(mu_);
  return outcomes_;
}

std::optional<Status> TaskGroup::StatusOf(std::string_view name) const {
  std::lock_guard lock(mu_);
  for (const Outcome& o : outcomes_) {
    if (o.name == name) return o.status;
  }
  return std::nullopt;
}

}  // namespace base
