// System Disable, Enable and Reset, run on the manager's loop.
#include "cmd/dellwyn-remote/server/manager.h"
#include "cmd/dellwyn-remote/server/front.h"
#include "rpcutil/status.h"

namespace server {

// The error that ends a range over the sessions once the caller's scope has ended: CANCELLED or
// DEADLINE_EXCEEDED with the scope's text.
std::optional<base::Error> ScopeEnded(const base::Context& ctx) {
  std::optional<base::Error> err = ctx.Err();
  if (!err) return std::nullopt;
  grpc::StatusCode code = err->Is(base::ErrorKind::kDeadlineExceeded)
                              ? grpc::StatusCode::DEADLINE_EXCEEDED
                              : grpc::StatusCode::CANCELLED;
  return rpcutil::CodeError(code, err->Text());
}

base::Status Manager::SystemDisable(const remote::SystemDisableRequest&,
                                    remote::System_DisableServer& stream) {
  const base::Context& ctx = stream.Context();
  SetDisabled(true);
  std::optional<base::Error> failed;
  Sessions->Range([&](remote::Session s) {
    if (s.state().connected()) {
      remote::SessionsDisconnectRequest dreq;
      dreq.set_session_id(s.id());
      if (auto r = SessionsDisconnect(ctx, dreq); !r) {
        failed = r.error();
        return false;
      }
      remote::SessionsDisableRequest xreq;
      xreq.set_session_id(s.id());
      auto disabled = SessionsDisable(ctx, xreq);
      if (!disabled) {
        failed = disabled.error();
        return false;
      }
      remote::SystemDisableResponse resp;
      *resp.mutable_session() = disabled->session();
      if (auto st = stream.Send(resp); !st) {
        failed = st.error();
        return false;
      }
    }
    failed = ScopeEnded(ctx);
    return !failed;
  });
  if (failed) return base::Err(*failed);
  if (auto st = Executor->Deinit(ctx_); !st) {
    return base::Err(rpcutil::CodeError(grpc::StatusCode::INTERNAL,
                                        "system disable deinit error: " + st.error().Text()));
  }
  if (auto st = Executor->Init(ctx_, config_); !st) {
    return base::Err(rpcutil::CodeError(grpc::StatusCode::INTERNAL,
                                        "system disable init error: " + st.error().Text()));
  }
  return base::Ok();
}

base::Status Manager::SystemEnable(const remote::SystemEnableRequest&,
                                   remote::System_EnableServer& stream) {
  const base::Context& ctx = stream.Context();
  SetDisabled(false);
  std::optional<base::Error> failed;
  Sessions->Range([&](remote::Session s) {
    if (s.state().disabled()) {
      remote::SessionsEnableRequest ereq;
      ereq.set_session_id(s.id());
      if (auto r = SessionsEnable(ctx, ereq); !r) {
        failed = r.error();
        return false;
      }
      remote::SessionsConnectRequest creq;
      creq.set_session_id(s.id());
      auto connected = SessionsConnect(ctx, creq);
      if (!connected) {
        failed = connected.error();
        return false;
      }
      remote::SystemEnableResponse resp;
      *resp.mutable_session() = connected->session();
      if (auto st = stream.Send(resp); !st) {
        failed = st.error();
        return false;
      }
    }
    failed = ScopeEnded(ctx);
    return !failed;
  });
  if (failed) return base::Err(*failed);
  return base::Ok();
}

base::Result<remote::SystemResetResponse> Manager::SystemReset(
    const base::Context& ctx, const remote::SystemResetRequest&) {
  if (auto st = Executor->Deinit(ctx_); !st) {
    return base::Err(rpcutil::CodeError(grpc::StatusCode::INTERNAL,
                                        "system reset deinit error: " + st.error().Text()));
  }
  if (auto st = Executor->Init(ctx_, config_); !st) {
    return base::Err(rpcutil::CodeError(grpc::StatusCode::INTERNAL,
                                        "system reset init error: " + st.error().Text()));
  }
  std::optional<base::Error> failed;
  Sessions->Range([&](remote::Session s) {
    if (s.state().connected()) {
      s.mutable_state()->set_connected(false);
      Sessions->Store(s);
      remote::SessionsConnectRequest creq;
      creq.set_session_id(s.id());
      if (auto r = SessionsConnect(ctx, creq); !r) {
        failed = r.error();
        return false;
      }
    }
    failed = ScopeEnded(ctx);
    return !failed;
  });
  if (failed) return base::Err(*failed);
  return remote::SystemResetResponse();
}

}  // namespace server
