#include "base/park.h"

#include <condition_variable>
#include <memory>
#include <mutex>

namespace base {

namespace {

thread_local Parker* current = nullptr;

}  // namespace

// Out of line on purpose: a task that parked may go on on another thread, and a value read
// from thread-local storage must not be carried over from before the wait.
[[gnu::noinline]] Parker* CurrentParker() { return current; }

ParkerScope::ParkerScope(Parker* p) : prev_(current) { current = p; }

ParkerScope::~ParkerScope() { current = prev_; }

void Park(ArmFunc arm) {
  if (Parker* p = CurrentParker()) return p->Park(std::move(arm));
  struct Signal {
    std::mutex mu;
    std::condition_variable cv;
    bool woken = false;
  };
  // Shared with wake, which may still be running when the wait is over.
  auto s = std::make_shared<Signal>();
  arm([s] {
    std::lock_guard lock(s->mu);
    s->woken = true;
    s->cv.notify_one();
  });
  std::unique_lock lock(s->mu);
  s->cv.wait(lock, [&] { return s->woken; });
}

}  // namespace base
