#include "brask/runner.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace brask::internal {

namespace {

using namespace std::chrono_literals;

// How long a finished thread waits for another function.
constexpr auto kLinger = 500ms;

struct Idle {
  std::condition_variable cv;
  std::function<void()> fn;  // set by Go to hand the thread its next function
};

struct Runner {
  std::mutex mu;
  std::vector<Idle*> idle;  // most recently finished last: they are reused first

  void Loop(std::function<void()> fn) {
    Idle self;
    for (;;) {
      fn();
      fn = nullptr;
      std::unique_lock lock(mu);
      idle.push_back(&self);
      bool handed = self.cv.wait_for(lock, kLinger, [&] { return self.fn != nullptr; });
      if (!handed) {
        // Not reused in time: leave the idle list and end.
        std::erase(idle, &self);
        return;
      }
      fn = std::move(self.fn);
      self.fn = nullptr;
    }
  }
};

Runner& TheRunner() {
  static Runner* r = new Runner;  // never destroyed: idle threads may outlive main
  return *r;
}

}  // namespace

void Go(std::function<void()> fn) {
  Runner& r = TheRunner();
  {
    std::lock_guard lock(r.mu);
    if (!r.idle.empty()) {
      Idle* t = r.idle.back();
      r.idle.pop_back();
      t->fn = std::move(fn);
      t->cv.notify_one();
      return;
    }
  }
  std::thread([&r, fn = std::move(fn)]() mutable { r.Loop(std::move(fn)); }).detach();
}

}  // namespace brask::internal
