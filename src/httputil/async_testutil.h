// Test helpers for the asynchronous forms: the outcome of a call awaited with a bound, and where
// its completion ran.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "asyncio/executor.h"

namespace httputil::testutil {

// The outcome of one asynchronous call, handed over by the completion that Callback makes.
template <typename T>
class Pending {
 public:
  // The completion to give the call; it may outlive this object.
  std::function<void(T)> Callback() {
    return [s = state_](T v) {
      std::lock_guard l(s->mu);
      s->on_executor = asyncio::Shared().InPool();
      s->value.emplace(std::move(v));
      s->cv.notify_all();
    };
  }

  // The outcome, taken; nullopt when none came within limit.
  std::optional<T> Wait(std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    std::unique_lock l(state_->mu);
    if (!state_->cv.wait_for(l, limit, [&] { return state_->value.has_value(); })) {
      return std::nullopt;
    }
    std::optional<T> v = std::move(state_->value);
    state_->value.reset();
    return v;
  }

  bool Ready() {
    std::lock_guard l(state_->mu);
    return state_->value.has_value();
  }

  // True when the completion ran on one of the shared executor's threads.
  bool OnExecutor() {
    std::lock_guard l(state_->mu);
    return state_->on_executor;
  }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<T> value;
    bool on_executor = false;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace httputil::testutil
