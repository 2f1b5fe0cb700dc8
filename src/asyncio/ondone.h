// The bridge from a base::Context to asynchronous work: when the context ends, a function is
// posted onto a given executor or strand, where it cancels what the context covers (closes a
// socket, cancels a timer, ends a gRPC reactor's exchange).
//
//   done_ = asyncio::PostOnDone(ctx, strand_, [this] { socket_.cancel(); });
//
// The function runs on the executor, not on the thread that ends the context (base::Context's
// own OnDone callbacks run there and must not block); on a strand it is ordered with the
// strand's other handlers, so it may touch the strand's state without a lock.
//
// Thread safety: PostOnDone may be called from any thread. A DoneHandle belongs to one owner;
// Stop may be called from any thread, the function's own included. Once Stop returns (or the
// handle is destroyed) the function does not run: a function already posted is skipped when its
// turn comes, and one running on another thread is waited for, so the state it uses may be freed
// right after (do not stop while holding a lock the function takes). If the executor stops
// first, the function never runs.
#pragma once

#include <functional>
#include <memory>

#include "asyncio/executor.h"
#include "base/context.h"

namespace asyncio {

class DoneHandle {
 public:
  DoneHandle() = default;
  // Stop().
  ~DoneHandle();
  DoneHandle(DoneHandle&&) noexcept = default;
  // Stops the registration this handle held, then takes other's.
  DoneHandle& operator=(DoneHandle&& other) noexcept;
  DoneHandle(const DoneHandle&) = delete;
  DoneHandle& operator=(const DoneHandle&) = delete;

  // Deregisters: the function does not run after Stop returns. True if it had not started.
  bool Stop();

  struct State;

 private:
  friend DoneHandle PostOnDone(const base::Context&, const AnyExecutor&, std::function<void()>);
  DoneHandle(base::OnDoneHandle on_done, std::shared_ptr<State> s)
      : on_done_(std::move(on_done)), state_(std::move(s)) {}
  base::OnDoneHandle on_done_;
  std::shared_ptr<State> state_;
};

// Posts fn onto ex (an executor or a strand) once ctx ends; at once if it has ended already.
// Never runs for a context that cannot end (the background context).
[[nodiscard]] DoneHandle PostOnDone(const base::Context& ctx, const AnyExecutor& ex,
                                    std::function<void()> fn);
[[nodiscard]] inline DoneHandle PostOnDone(const base::Context& ctx, Executor& ex,
                                           std::function<void()> fn) {
  return PostOnDone(ctx, ex.get_executor(), std::move(fn));
}

}  // namespace asyncio
