#include "asyncio/callpool.h"

#include "asyncio/internal.h"
#include "base/process.h"

namespace asyncio {

namespace {
thread_local const CallPool* current_pool = nullptr;
}  // namespace

size_t CallPool::DefaultThreads() {
  const size_t hw = std::thread::hardware_concurrency();
  return 2 * hw > 8 ? 2 * hw : 8;
}

base::Result<std::unique_ptr<CallPool>> CallPool::New(size_t threads, size_t queue) {
  std::unique_ptr<CallPool> pool(new CallPool(threads, queue));
  auto st = internal::StartThreads(
      pool->size_, "call pool", [p = pool.get()] { p->Loop(); }, pool->threads_);
  if (!st) {
    pool->Stop();
    return base::Err(st.error());
  }
  return pool;
}

CallPool::~CallPool() { Stop(); }

bool CallPool::TrySubmit(Fn fn) {
  {
    std::lock_guard lock(mu_);
    if (stopping_ || queue_.size() >= cap_) return false;
    queue_.push_back(std::move(fn));
  }
  cv_.notify_one();
  return true;
}

bool CallPool::TryStart(Fn fn) {
  {
    std::lock_guard lock(mu_);
    if (stopping_ || running_ + queue_.size() >= size_) return false;
    queue_.push_back(std::move(fn));
  }
  cv_.notify_one();
  return true;
}

size_t CallPool::Queued() const {
  std::lock_guard lock(mu_);
  return queue_.size();
}

size_t CallPool::Running() const {
  std::lock_guard lock(mu_);
  return running_;
}

bool CallPool::Stopped() const {
  std::lock_guard lock(mu_);
  return stopping_;
}

bool CallPool::InPool() const { return current_pool == this; }

void CallPool::Loop() {
  current_pool = this;
  std::unique_lock lock(mu_);
  for (;;) {
    cv_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
    if (queue_.empty()) return;  // stopping, and nothing is left to run
    Fn fn = std::move(queue_.front());
    queue_.pop_front();
    ++running_;
    lock.unlock();
    internal::RunGuarded("a call pool function", fn);
    fn = nullptr;  // its captures go before the pool counts it as done
    lock.lock();
    --running_;
  }
}

void CallPool::Stop() {
  if (InPool()) base::Invariant("asyncio: CallPool::Stop called on one of its own threads");
  std::lock_guard stop_lock(stop_mu_);
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  internal::JoinThreads(threads_);
}

namespace {

internal::SharedSlot<CallPool>& Slot() {
  static auto* slot = new internal::SharedSlot<CallPool>("call pool");
  return *slot;
}

}  // namespace

base::Status StartSharedCallPool(size_t threads, size_t queue) {
  return Slot().Start([=] { return CallPool::New(threads, queue); });
}

CallPool& SharedCallPool() {
  return Slot().Get([] { return CallPool::New(); });
}

void StopSharedCallPool() { Slot().Stop(); }

}  // namespace asyncio
