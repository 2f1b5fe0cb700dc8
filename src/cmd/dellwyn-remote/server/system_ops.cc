// System Disable, Enable and Reset, run on the manager's loop.
#include "cmd/dellwyn-remote/server/front.h"
#include "cmd/dellwyn-remote/server/manager.h"
#include "rpcutil/status.h"

namespace dellwynremote::server {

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

base::Status RangeSessions(service::Sessions& store, const base::Context& ctx,
                           const std::function<base::Status(remote::Session&)>& step) {
  std::optional<base::Error> failed;
  store.Range([&](remote::Session s) {
    if (auto st = step(s); !st) {
      failed = st.error();
      return false;
    }
    failed = ScopeEnded(ctx);
    return !failed;
  });
  if (failed) return base::Err(*failed);
  return base::Ok();
}

namespace {

// A request of the session operation Req for the session s.
template <typename Req>
Req For(const remote::Session& s) {
  Req req;
  req.set_session_id(s.id());
  return req;
}

}  // namespace

base::Status Manager::ReinitExecutor(const std::string& op) {
  base::Status st =
      AwaitScript([&](service::ScriptDone done) { with_.executor->Deinit(ctx_, std::move(done)); });
  if (!st) {
    return base::Err(
        rpcutil::CodeError(grpc::StatusCode::INTERNAL, op + " deinit error: " + st.error().Text()));
  }
  st = AwaitScript(
      [&](service::ScriptDone done) { with_.executor->Init(ctx_, config_, std::move(done)); });
  if (!st) {
    return base::Err(
        rpcutil::CodeError(grpc::StatusCode::INTERNAL, op + " init error: " + st.error().Text()));
  }
  return base::Ok();
}

base::Status Manager::SystemDisable(const base::Context& ctx, const remote::SystemDisableRequest&,
                                    const Sender<remote::SystemDisableResponse>& send) {
  SetDisabled(true);
  auto st = RangeSessions(*with_.sessions, ctx, [&](remote::Session& s) -> base::Status {
    if (!s.state().connected()) return base::Ok();
    if (auto r = SessionsDisconnect(ctx, For<remote::SessionsDisconnectRequest>(s)); !r) {
      return base::Err(r.error());
    }
    auto disabled = SessionsDisable(ctx, For<remote::SessionsDisableRequest>(s));
    if (!disabled) return base::Err(disabled.error());
    remote::SystemDisableResponse resp;
    *resp.mutable_session() = disabled->session();
    return send(resp);
  });
  if (!st) return st;
  return ReinitExecutor("system disable");
}

base::Status Manager::SystemEnable(const base::Context& ctx, const remote::SystemEnableRequest&,
                                   const Sender<remote::SystemEnableResponse>& send) {
  SetDisabled(false);
  return RangeSessions(*with_.sessions, ctx, [&](remote::Session& s) -> base::Status {
    if (!s.state().disabled()) return base::Ok();
    if (auto r = SessionsEnable(ctx, For<remote::SessionsEnableRequest>(s)); !r) {
      return base::Err(r.error());
    }
    auto connected = SessionsConnect(ctx, For<remote::SessionsConnectRequest>(s));
    if (!connected) return base::Err(connected.error());
    remote::SystemEnableResponse resp;
    *resp.mutable_session() = connected->session();
    return send(resp);
  });
}

base::Result<remote::SystemResetResponse> Manager::SystemReset(const base::Context& ctx,
                                                               const remote::SystemResetRequest&) {
  if (auto st = ReinitExecutor("system reset"); !st) return base::Err(st.error());
  auto st = RangeSessions(*with_.sessions, ctx, [&](remote::Session& s) -> base::Status {
    if (!s.state().connected()) return base::Ok();
    s.mutable_state()->set_connected(false);
    with_.sessions->Store(s);
    if (auto r = SessionsConnect(ctx, For<remote::SessionsConnectRequest>(s)); !r) {
      return base::Err(r.error());
    }
    return base::Ok();
  });
  if (!st) return base::Err(st.error());
  return remote::SystemResetResponse();
}

}  // namespace dellwynremote::server
