#include "rpcutil/server.h"

#include <chrono>
#include <string>

namespace rpcutil {

CallScope::CallScope(const grpc::ServerContextBase& sc) {
  std::optional<base::TimePoint> deadline;
  if (const auto d = sc.deadline(); d != std::chrono::system_clock::time_point::max()) {
    const auto left = d - std::chrono::system_clock::now();
    deadline = base::Clock::now() + std::chrono::duration_cast<base::Duration>(left);
  }
  auto [ctx, cancel] = base::WithCancelError(base::Background(), deadline);
  ctx_ = ctx;
  cancel_ = cancel;
}

CallScope::~CallScope() { cancel_(base::Canceled()); }

void CallScope::Cancel() {
  // The framework ends a call at its deadline by its own clock, which may run a little ahead of
  // this one: an end that close to the deadline is the deadline's.
  constexpr auto kSlack = std::chrono::milliseconds(100);
  const auto deadline = ctx_.Deadline();
  if (deadline && base::Clock::now() + kSlack >= *deadline) {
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
        grpc::Status(grpc::StatusCode::DEADLINE_EXCEEDED, base::DeadlineExceeded().Text()), reason);
  }
  return StatusError(grpc::Status(grpc::StatusCode::CANCELLED, base::Canceled().Text()), reason);
}

}  // namespace rpcutil
