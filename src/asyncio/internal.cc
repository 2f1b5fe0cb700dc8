#include "asyncio/internal.h"

#include <memory>
#include <system_error>
#include <utility>

namespace asyncio::internal {

void OnceCall::Run() {
  std::function<void()> fn;
  {
    std::lock_guard lock(mu_);
    if (state_ != State::kPending) return;
    state_ = State::kRunning;
    runner_ = std::this_thread::get_id();
    fn = std::move(fn_);
  }
  fn();
  fn = nullptr;  // the function's captures go before Cancel may return
  std::lock_guard lock(mu_);
  state_ = State::kDone;
  cv_.notify_all();
}

bool OnceCall::Cancel() {
  std::function<void()> dropped;
  {
    std::unique_lock lock(mu_);
    switch (state_) {
      case State::kPending:
        state_ = State::kCancelled;
        dropped = std::move(fn_);
        break;
      case State::kRunning:
        if (runner_ != std::this_thread::get_id()) {
          cv_.wait(lock, [this] { return state_ == State::kDone; });
        }
        return false;
      case State::kDone:
      case State::kCancelled:
        return false;
    }
  }
  // The function's captures are destroyed outside the lock: their destructors may call back.
  return true;
}

base::Status StartThreads(size_t n, const std::string& what, const std::function<void()>& body,
                          std::vector<std::thread>& threads) {
  struct Latch {
    std::mutex mu;
    std::condition_variable cv;
    size_t running = 0;  // guarded by mu
  };
  auto latch = std::make_shared<Latch>();
  threads.reserve(threads.size() + n);
  size_t started = 0;
  base::Status st;
  for (; started < n; ++started) {
    try {
      threads.emplace_back([latch, body] {
        {
          std::lock_guard lock(latch->mu);
          ++latch->running;
        }
        latch->cv.notify_all();
        body();
      });
    } catch (const std::system_error& err) {
      st = base::Err("asyncio: starting " + what + " thread " + std::to_string(started + 1) +
                     " of " + std::to_string(n) + ": " + err.what());
      break;
    }
  }
  std::unique_lock lock(latch->mu);
  latch->cv.wait(lock, [&] { return latch->running == started; });
  return st;
}

void JoinThreads(std::vector<std::thread>& threads) {
  for (auto& t : threads) {
    if (t.joinable()) t.join();
  }
  threads.clear();
}

}  // namespace asyncio::internal
