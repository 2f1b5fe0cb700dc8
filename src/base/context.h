// Context: the cancellation scope every call and task runs under. A context ends when it is
// cancelled, when its deadline passes or when its parent ends; Err then says why ("context
// canceled" or "context deadline exceeded", or the error given to CancelWithError).
//
// Thread safety: a Context is an immutable handle; copies share one scope and may be used from
// any thread. OnDone callbacks run on the thread that ends the context (a canceller or the
// timer thread) and must be short and non-blocking.
#pragma once

#include <any>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <utility>

#include "base/error.h"
#include "base/timer.h"

namespace base {

// A typed key for WithValue; its identity is its address, so define keys as static objects.
template <typename T>
struct ContextKey {
  const char* name = "";
};

namespace internal {
struct DoneLink;
struct DropDoneLink {
  void operator()(DoneLink* link) const;
};
}  // namespace internal

// Registration of an OnDone callback. Destroying it (or calling Stop) deregisters the callback;
// if the callback is running on another thread at that moment, the destructor waits for it to
// return, so state the callback uses may be freed right after.
class OnDoneHandle {
 public:
  OnDoneHandle() = default;
  void Stop() { link_.reset(); }

 private:
  friend class Context;
  explicit OnDoneHandle(internal::DoneLink* link) : link_(link) {}
  std::unique_ptr<internal::DoneLink, internal::DropDoneLink> link_;
};

using CancelFunc = std::function<void()>;

class Context {
 public:
  // The background context: never ends, has no deadline and no values.
  Context();

  // True once the context has ended.
  bool Done() const;
  // Why it ended; nullopt while it has not.
  std::optional<Error> Err() const;
  // The deadline, if it or an ancestor has one.
  std::optional<TimePoint> Deadline() const;

  // Blocks until the context ends (forever for the background context).
  void Wait() const;
  // Blocks until the context ends or the time comes; true if it ended.
  bool WaitUntil(TimePoint when) const;
  bool WaitFor(Duration d) const { return WaitUntil(Clock::now() + d); }

  // Runs fn once when the context ends; at once, on this thread, if it has ended already.
  // Never runs for a context that cannot end.
  [[nodiscard]] OnDoneHandle OnDone(std::function<void()> fn) const;

  // A stop token that is stopped when the context ends (for std::condition_variable_any and
  // std::jthread interplay).
  std::stop_token StopToken() const;

  // The value stored under key by this context or an ancestor, or nullptr.
  template <typename T>
  const T* Value(const ContextKey<T>& key) const {
    const std::any* v = FindValue(&key);
    return v ? std::any_cast<T>(v) : nullptr;
  }

  struct Node;
  struct CancelState;

 private:
  friend std::pair<Context, CancelFunc> WithCancel(const Context&);
  friend std::pair<Context, std::function<void(Error)>> WithCancelError(const Context&,
                                                                        std::optional<TimePoint>);
  friend std::pair<Context, CancelFunc> WithDeadline(const Context&, TimePoint);
  template <typename T>
  friend Context WithValue(const Context&, const ContextKey<T>&, T);
  static Context WithAnyValue(const Context& parent, const void* key, std::any value);
  static std::pair<Context, std::shared_ptr<CancelState>> NewCancellable(
      const Context& parent, std::optional<TimePoint> deadline);

  explicit Context(std::shared_ptr<const Node> node) : node_(std::move(node)) {}
  const std::any* FindValue(const void* key) const;

  std::shared_ptr<const Node> node_;
};

Context Background();

// A child that ends when cancel is called or the parent ends. Calling cancel again is harmless.
std::pair<Context, CancelFunc> WithCancel(const Context& parent);
// Like WithCancel, but the canceller gives the reason that Err reports (the first one wins).
// With a deadline, the child also ends then, as with WithDeadline, in the same one scope.
std::pair<Context, std::function<void(Error)>> WithCancelError(
    const Context& parent, std::optional<TimePoint> deadline = std::nullopt);
// A child that also ends at the deadline (or the parent's, if that is earlier).
std::pair<Context, CancelFunc> WithDeadline(const Context& parent, TimePoint deadline);
std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Duration timeout);

// A child that carries one more value and ends with its parent.
template <typename T>
Context WithValue(const Context& parent, const ContextKey<T>& key, T value) {
  return Context::WithAnyValue(parent, &key, std::any(std::move(value)));
}

// Blocks until ctx ends or time reaches when; true if ctx ended. With the real time source it
// is ctx.WaitUntil(when).
bool WaitUntil(const Context& ctx, TimeSource& time, TimePoint when);
inline bool WaitFor(const Context& ctx, TimeSource& time, Duration d) {
  return WaitUntil(ctx, time, time.Now() + d);
}

// Err() as a Status: OK while the context runs.
Status ContextStatus(const Context& ctx);

}  // namespace base
