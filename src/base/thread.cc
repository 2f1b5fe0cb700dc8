#include "base/thread.h"

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "base/oserror.h"

namespace base {
namespace {
std::atomic<int> injected{0};
std::atomic<bool> refused{false};
}  // namespace

namespace internal {

bool TakeInjectedThreadFailure() {
  int n = injected.load(std::memory_order_relaxed);
  while (n > 0) {
    if (injected.compare_exchange_weak(n, n - 1)) return true;
  }
  return false;
}

Error ThreadStartError(std::string_view what, int err) {
  refused.store(true);
  std::string text(what);
  text += ": cannot start a thread: ";
  text += ErrnoText(err);
  return Error(std::move(text));
}

}  // namespace internal

bool ThreadStartRefused() { return refused.load(); }

void FailThreadStarts(int n) { injected.store(n < 0 ? 0 : n); }

namespace {

// Threads handed over by JoinWhenEnded, each on its way to its end. Never destroyed: the
// exit handler may run after other statics are gone.
struct Ending {
  std::mutex mu;
  std::vector<std::thread> threads;  // guarded by mu

  // Joins every thread but the caller's own.
  void JoinOthers() {
    std::vector<std::thread> others;
    {
      std::lock_guard lock(mu);
      for (auto it = threads.begin(); it != threads.end();) {
        if (it->get_id() == std::this_thread::get_id()) {
          ++it;
        } else {
          others.push_back(std::move(*it));
          it = threads.erase(it);
        }
      }
    }
    for (auto& t : others) t.join();
  }
};

Ending& TheEnding() {
  static Ending* e = [] {
    auto* made = new Ending();
    std::atexit([] { TheEnding().JoinOthers(); });
    return made;
  }();
  return *e;
}

}  // namespace

void JoinWhenEnded(std::thread self) {
  if (!self.joinable()) return;
  Ending& e = TheEnding();
  e.JoinOthers();  // earlier ones have ended or are about to: the list stays short
  std::lock_guard lock(e.mu);
  e.threads.push_back(std::move(self));
}

}  // namespace base
