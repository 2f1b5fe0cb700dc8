#include "rpcutil/client.h"

#include <chrono>

namespace rpcutil {

namespace {

// The framework's clock and the context's may differ a little, so a deadline that is about to
// pass counts as passed.
constexpr auto kDeadlineSlack = std::chrono::milliseconds(100);

bool DeadlinePassed(const base::Context& ctx) {
  auto deadline = ctx.Deadline();
  return deadline && base::Clock::now() + kDeadlineSlack >= *deadline;
}

// The status the caller sees for its own context's end, as the error of a call.
base::Error ContextFailure(const base::Context& ctx) {
  base::Error reason = ctx.Err().value_or(base::DeadlineExceeded());
  if (reason.Is(base::ErrorKind::kDeadlineExceeded) ||
      (!reason.Is(base::ErrorKind::kCanceled) && DeadlinePassed(ctx))) {
    return StatusError(
        grpc::Status(grpc::StatusCode::DEADLINE_EXCEEDED, base::DeadlineExceeded().Text()), reason);
  }
  return StatusError(grpc::Status(grpc::StatusCode::CANCELLED, base::Canceled().Text()), reason);
}

}  // namespace

ClientCall::ClientCall(const base::Context& ctx, const CallOptions& opts) : ctx_(ctx) {
  if (auto deadline = ctx.Deadline()) {
    // A deadline beyond any call's life (a "forever" timeout) would overflow the clock sum.
    constexpr auto kFar = std::chrono::hours(24 * 365 * 100);
    auto left = *deadline - base::Clock::now();
    if (left < kFar) {
      cc_.set_deadline(std::chrono::system_clock::now() +
                       std::chrono::duration_cast<std::chrono::system_clock::duration>(left));
    }
  }
  for (const auto& opt : opts) opt(cc_);
  // TryCancel before the call starts cancels it as soon as it starts.
  on_done_ = ctx.OnDone([this] { cc_.TryCancel(); });
}

std::optional<base::Error> ClientCall::Ended() const {
  if (!ctx_.Done()) return std::nullopt;
  return ContextFailure(ctx_);
}

base::Error ClientCall::Failure(const grpc::Status& status) const {
  const bool ctx_ended = ctx_.Done() || DeadlinePassed(ctx_);
  if (ctx_ended && (status.error_code() == grpc::StatusCode::CANCELLED ||
                    status.error_code() == grpc::StatusCode::DEADLINE_EXCEEDED)) {
    return ContextFailure(ctx_);
  }
  return StatusError(status);
}

}  // namespace rpcutil
