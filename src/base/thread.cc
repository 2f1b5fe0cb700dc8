#include "base/thread.h"

#include <atomic>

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

}  // namespace base
