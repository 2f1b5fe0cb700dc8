#include "cmd/tsy-devices/device/strand.h"

#include <algorithm>
#include <thread>

#include "base/thread.h"

namespace tsydevices::device {

Executor::Executor(int threads, std::chrono::milliseconds linger)
    : max_(std::max(threads, 1)), linger_(linger) {}

Executor::~Executor() {
  // The list is taken under the lock: a worker's Schedule meanwhile reaps (joins and removes)
  // only what is still listed, so no thread is joined twice or skipped by the walk below.
  std::vector<std::thread*> threads;
  {
    std::lock_guard lock(mu_);
    stop_ = true;
    threads.swap(started_);
    ended_.clear();
  }
  cv_.notify_all();
  for (auto* t : threads) {
    t->join();
    delete t;
  }
}

int Executor::Threads() {
  std::lock_guard lock(mu_);
  return threads_;
}

void Executor::Post(std::function<void()> fn) {
  std::make_shared<Strand>(*this)->Post(std::move(fn));
}

void Executor::ReapLocked() {
  for (std::thread::id id : ended_) {
    auto it = std::find_if(started_.begin(), started_.end(),
                           [id](std::thread* t) { return t->get_id() == id; });
    if (it == started_.end()) continue;
    // The thread only returns after it listed itself, with nothing left to do under the lock.
    (*it)->join();
    delete *it;
    started_.erase(it);
  }
  ended_.clear();
}

void Executor::Schedule(std::shared_ptr<Strand> s) {
  std::lock_guard lock(mu_);
  ReapLocked();
  ready_.push_back(std::move(s));
  if (idle_ > 0) {
    // Under the lock: once a worker can take the strand, its work may end the executor's
    // owner, and with it the executor (a schedule from another executor's thread, such as a
    // store's completion, must not touch it then).
    cv_.notify_one();
    // A worker woken for a strand queued earlier counts as idle until it has taken it: only
    // the idle workers beyond the strands already queued are free for this one.
    if (static_cast<size_t>(idle_) >= ready_.size()) return;
  }
  // Once stopping, the running threads drain the queue and no thread is added.
  // A thread the system refuses is asked for again by the next Schedule; the strand waits in
  // the queue for a running thread meanwhile.
  if (threads_ < max_ && !stop_) {
    if (auto t = base::StartThread("device executor", [this] { Work(); })) {
      ++threads_;
      started_.push_back(new std::thread(std::move(*t)));
    }
  }
}

void Executor::Work() {
  std::unique_lock lock(mu_);
  for (;;) {
    while (ready_.empty() && !stop_) {
      ++idle_;
      bool woken = cv_.wait_for(lock, linger_, [this] { return !ready_.empty() || stop_; });
      --idle_;
      if (!woken) {
        // No work for a while: end, to be joined by the next schedule or the destruction.
        --threads_;
        ended_.push_back(std::this_thread::get_id());
        return;
      }
    }
    if (ready_.empty()) return;
    std::shared_ptr<Strand> s = std::move(ready_.front());
    ready_.pop_front();
    lock.unlock();
    s->RunSome();
    s.reset();
    lock.lock();
  }
}

void Strand::Post(std::function<void()> fn) {
  {
    std::lock_guard lock(mu_);
    queue_.push_back(std::move(fn));
    if (scheduled_) return;
    scheduled_ = true;
  }
  ex_.Schedule(shared_from_this());
}

void Strand::RunSome() {
  for (int i = 0; i < 64; ++i) {
    std::function<void()> fn;
    {
      std::lock_guard lock(mu_);
      if (queue_.empty()) {
        scheduled_ = false;
        return;
      }
      fn = queue_.take_front();
    }
    fn();
  }
  {
    std::lock_guard lock(mu_);
    if (queue_.empty()) {
      scheduled_ = false;
      return;
    }
  }
  ex_.Schedule(shared_from_this());
}

}  // namespace tsydevices::device
