#include "base/ticker.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace base {

struct Ticker::State {
  std::mutex mu;
  Chan<TimePoint> c;
  Duration period{};  // guarded by mu
  TimePoint next{};   // guarded by mu
  // Bumped by Stop and Reset, so a late timer callback does nothing.
  uint64_t generation = 0;  // guarded by mu
  bool stopped = true;      // guarded by mu
  Timer timer;              // guarded by mu

  TimeSource& time;

  State(Chan<TimePoint> ch, TimeSource& t) : c(std::move(ch)), time(t) {}

  // With mu held.
  void Schedule(const std::shared_ptr<State>& self) {
    std::weak_ptr<State> weak = self;
    uint64_t gen = generation;
    timer = time.AtFunc(next, [weak, gen] {
      if (auto s = weak.lock()) s->Fire(s, gen);
    });
  }

  void Fire(const std::shared_ptr<State>& self, uint64_t gen) {
    std::lock_guard lock(mu);
    if (stopped || gen != generation) return;
    TimePoint now = time.Now();
    c.TrySend(now);  // a full channel drops the tick
    next += period;
    if (next <= now) next += period * ((now - next) / period + 1);  // skip missed ticks
    Schedule(self);
  }

  // With mu held.
  void StopLocked() {
    stopped = true;
    ++generation;
    timer.Stop();
  }
};

namespace {
void CheckPeriod(Duration period) {
  if (period <= Duration::zero()) {
    std::fputs("base::Ticker: non-positive period\n", stderr);
    std::abort();
  }
}
}  // namespace

Ticker::Ticker(Duration period) : Ticker(period, nullptr) {}

Ticker::Ticker(Duration period, TimeSource* time)
    : c_(1), state_(std::make_shared<State>(c_, TimeOf(time))) {
  Reset(period);
}

Ticker::~Ticker() { Stop(); }

Ticker::Ticker(Ticker&& other) noexcept = default;

Ticker& Ticker::operator=(Ticker&& other) noexcept {
  if (this != &other) {
    Stop();
    c_ = std::move(other.c_);
    state_ = std::move(other.state_);
  }
  return *this;
}

void Ticker::Stop() {
  if (!state_) return;
  std::lock_guard lock(state_->mu);
  state_->StopLocked();
}

void Ticker::Reset(Duration period) {
  CheckPeriod(period);
  std::lock_guard lock(state_->mu);
  state_->StopLocked();
  state_->stopped = false;
  state_->period = period;
  state_->next = state_->time.Now() + period;
  state_->Schedule(state_);
}

Ticks::Ticks(TimeSource& time, Duration period)
    : time_(time), period_(period), next_(time.Now() + period) {
  CheckPeriod(period);
}

bool Ticks::Wait(const Context& ctx) {
  if (ctx.Done()) return false;
  if (time_.Now() < next_ && WaitUntil(ctx, time_, next_)) return false;
  // This tick is taken; the next one is the first point of the grid after now.
  Duration late = time_.Now() - next_;
  next_ += period_ * (late / period_ + 1);
  return true;
}

}  // namespace base
