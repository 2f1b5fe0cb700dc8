#include "rpcutil/server.h"

#include <chrono>

namespace rpcutil {

CallScope::CallScope(const grpc::ServerContextBase& sc) {
  base::Context parent = base::Background();
  const auto deadline = sc.deadline();
  if (deadline != std::chrono::system_clock::time_point::max()) {
    const auto left = deadline - std::chrono::system_clock::now();
    deadline_ = base::Clock::now() + std::chrono::duration_cast<base::Duration>(left);
    auto [dctx, dcancel] = base::WithDeadline(parent, *deadline_);
    parent = dctx;
    deadline_cancel_ = dcancel;
  }
  auto [ctx, cancel] = base::WithCancelError(parent);
  ctx_ = ctx;
  cancel_ = cancel;
}

CallScope::~CallScope() {
  cancel_(base::Canceled());
  if (deadline_cancel_) deadline_cancel_();
}

void CallScope::Cancel() {
  // The framework ends a call at its deadline by its own clock, which may run a little ahead of
  // this one: an end that close to the deadline is the deadline's.
  constexpr auto kSlack = std::chrono::milliseconds(100);
  if (deadline_ && base::Clock::now() + kSlack >= *deadline_) {
    cancel_(base::DeadlineExceeded());
  } else {
    cancel_(base::Canceled());
  }
}

void CallScope::End() { cancel_(base::Canceled()); }

base::Error CallScope::Ended() const {
  base::Error reason = ctx_.Err().value_or(base::Canceled());
  if (reason.Is(base::ErrorKind::kDeadlineExceeded)) {
    return StatusError(
        grpc::Status(grpc::StatusCode::DEADLINE_EXCEEDED, base::DeadlineExceeded().Text()),
        reason);
  }
  return StatusError(grpc::Status(grpc::StatusCode::CANCELLED, base::Canceled().Text()), reason);
}

namespace internal {

void Spawn(std::function<void()> fn) { std::thread(std::move(fn)).detach(); }

UnaryReactor::UnaryReactor(grpc::CallbackServerContext* sc,
                           std::function<base::Status(const base::Context&)> fn)
    : scope_(*sc) {
  Spawn([this, fn = std::move(fn)] {
    base::Status st = fn(scope_.ctx());
    scope_.End();
    // Finish may run OnDone, which deletes this reactor: nothing touches it afterwards.
    Finish(ToStatus(st));
  });
}

}  // namespace internal

}  // namespace rpcutil
