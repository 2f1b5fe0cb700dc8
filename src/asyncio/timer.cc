#include "asyncio/timer.h"

#include <boost/asio/steady_timer.hpp>
#include <mutex>

#include "asyncio/internal.h"

namespace asyncio {

struct Timer::State {
  State(const AnyExecutor& ex, std::function<void()> fn) : timer(ex), call(std::move(fn)) {}
  std::mutex mu;                    // Asio does not guard a timer against concurrent calls
  boost::asio::steady_timer timer;  // guarded by mu
  internal::OnceCall call;
};

Timer At(const AnyExecutor& ex, base::TimePoint when, std::function<void()> fn) {
  auto s = std::make_shared<Timer::State>(ex, std::move(fn));
  std::lock_guard lock(s->mu);
  s->timer.expires_at(when);
  // The handler keeps the state alive until it runs (on the timer's executor) or is destroyed
  // with a stopped executor. A stopped timer completes with operation_aborted and runs nothing.
  s->timer.async_wait([s](const boost::system::error_code&) { s->call.Run(); });
  return Timer(s);
}

Timer After(const AnyExecutor& ex, base::Duration delay, std::function<void()> fn) {
  return At(ex, base::Clock::now() + delay, std::move(fn));
}

Timer::~Timer() { Stop(); }

Timer& Timer::operator=(Timer&& other) noexcept {
  if (this != &other) {
    Stop();
    state_ = std::move(other.state_);
  }
  return *this;
}

bool Timer::Stop() {
  if (!state_) return false;
  const bool stopped = state_->call.Cancel();
  if (stopped) {
    std::lock_guard lock(state_->mu);
    state_->timer.cancel();  // frees the pending wait now instead of at its time
  }
  return stopped;
}

}  // namespace asyncio
