#include "asyncio/callpool.h"

#include <exception>
#include <string>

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
  auto st = internal::StartThreads(pool->size_, "call pool", [p = pool.get()] { p->Loop(); },
                                   pool->threads_);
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
    try {
      fn();
    } catch (const std::exception& e) {
      base::Invariant(std::string("asyncio: a call pool function threw: ") + e.what());
    } catch (...) {
      base::Invariant("asyncio: a call pool function threw");
    }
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
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
  threads_.clear();
}

namespace {

struct SharedState {
  std::mutex mu;
  CallPool* current = nullptr;
  // Every pool ever made here; never destroyed, so references handed out stay valid.
  std::vector<std::unique_ptr<CallPool>> made;
};

SharedState& State() {
  static SharedState* s = new SharedState();
  return *s;
}

}  // namespace

base::Status StartSharedCallPool(size_t threads, size_t queue) {
  SharedState& s = State();
  std::lock_guard lock(s.mu);
  if (s.current != nullptr && !s.current->Stopped()) {
    return base::Err("asyncio: the shared call pool is running already");
  }
  auto pool = CallPool::New(threads, queue);
  if (!pool) return base::Err(pool.error());
  s.current = pool->get();
  s.made.push_back(std::move(*pool));
  return base::Ok();
}

CallPool& SharedCallPool() {
  SharedState& s = State();
  std::lock_guard lock(s.mu);
  if (s.current == nullptr) {
    auto pool = CallPool::New();
    if (!pool) base::Invariant(pool.error().Text());
    s.current = pool->get();
    s.made.push_back(std::move(*pool));
  }
  return *s.current;
}

void StopSharedCallPool() {
  CallPool* pool;
  {
    SharedState& s = State();
    std::lock_guard lock(s.mu);
    pool = s.current;
  }
  if (pool != nullptr) pool->Stop();
}

}  // namespace asyncio
