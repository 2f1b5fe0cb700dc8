#include "cmd/dellwyn-remote/server/front.h"

#include "rpcutil/status.h"

namespace dellwynremote::server {
namespace {

// Sends the request through the manager and waits for its one result.
base::Status Pass(service::Manager& m, const base::Context& ctx, service::Request request,
                  std::shared_ptr<google::protobuf::Message>* response) {
  service::ReplyQueue reply(1);
  if (auto st = m.Send(ctx, std::move(request), reply); !st) {
    return base::Err(rpcutil::CodeError(grpc::StatusCode::CANCELLED,
                                        "manager send error: " + st.error().Text()));
  }
  auto r = reply.Recv();
  if (!r) return base::Err(r.error());
  if (r->error) return base::Err(*r->error);
  if (response) *response = std::move(r->response);
  return base::Ok();
}

template <typename Resp, typename Req>
base::Result<Resp> PassCall(service::Manager& m, const base::Context& ctx, const Req& req) {
  std::shared_ptr<google::protobuf::Message> response;
  if (auto st = Pass(m, ctx, service::Call<Req>{ctx, req}, &response); !st) {
    return base::Err(st.error());
  }
  auto* typed = dynamic_cast<Resp*>(response.get());
  if (typed == nullptr) return Resp();
  return std::move(*typed);
}

base::Error FirewallRefused(std::string_view method) {
  return rpcutil::CodeError(grpc::StatusCode::PERMISSION_DENIED,
                            "method " + std::string(method) + " is served on the unix socket only");
}

}  // namespace

#define PASS_SESSIONS(Method)                                                   \
  base::Result<remote::Sessions##Method##Response> Sessions::Method(            \
      const base::Context& ctx, const remote::Sessions##Method##Request& req) { \
    return PassCall<remote::Sessions##Method##Response>(m_, ctx, req);          \
  }
PASS_SESSIONS(Create)
PASS_SESSIONS(Connect)
PASS_SESSIONS(Disconnect)
PASS_SESSIONS(Delete)
PASS_SESSIONS(Disable)
PASS_SESSIONS(Enable)
PASS_SESSIONS(AddDevice)
PASS_SESSIONS(AddRoute)
PASS_SESSIONS(SetUserMac)
#undef PASS_SESSIONS

base::Result<remote::SystemMetadataResponse> System::Metadata(
    const base::Context&, const remote::SystemMetadataRequest&) {
  remote::SystemMetadataResponse resp;
  *resp.mutable_metadata() = m_.Metadata();
  return resp;
}

base::Result<remote::SystemConfigResponse> System::Config(const base::Context&,
                                                          const remote::SystemConfigRequest&) {
  remote::SystemConfigResponse resp;
  *resp.mutable_config() = m_.Config();
  return resp;
}

base::Result<remote::SystemStateResponse> System::State(const base::Context&,
                                                        const remote::SystemStateRequest&) {
  remote::SystemStateResponse resp;
  *resp.mutable_state() = m_.State();
  return resp;
}

base::Status System::Sessions(const remote::SystemSessionsRequest&,
                              remote::System_SessionsServer& stream) {
  return RangeSessions(m_.Store(), stream.Context(), [&](remote::Session& s) {
    remote::SystemSessionsResponse resp;
    *resp.mutable_session() = std::move(s);
    return stream.Send(resp);
  });
}

base::Status System::Disable(const remote::SystemDisableRequest& req,
                             remote::System_DisableServer& stream) {
  return Pass(m_, stream.Context(), service::SystemDisableCall{req, &stream}, nullptr);
}

base::Status System::Enable(const remote::SystemEnableRequest& req,
                            remote::System_EnableServer& stream) {
  return Pass(m_, stream.Context(), service::SystemEnableCall{req, &stream}, nullptr);
}

base::Result<remote::SystemResetResponse> System::Reset(const base::Context& ctx,
                                                        const remote::SystemResetRequest& req) {
  return PassCall<remote::SystemResetResponse>(m_, ctx, req);
}

base::Result<remote::SystemIptablesResponse> System::Iptables(
    const base::Context& ctx, const remote::SystemIptablesRequest& req) {
  if (!firewall_calls_) return base::Err(FirewallRefused("Iptables"));
  std::vector<std::string> args(req.args().begin(), req.args().end());
  auto out = m_.Filter().Iptables(ctx, args);
  if (!out) return base::Err(out.error());
  remote::SystemIptablesResponse resp;
  resp.set_output(std::move(*out));
  return resp;
}

base::Result<remote::SystemZoneOfInterfaceResponse> System::ZoneOfInterface(
    const base::Context& ctx, const remote::SystemZoneOfInterfaceRequest& req) {
  if (!firewall_calls_) return base::Err(FirewallRefused("ZoneOfInterface"));
  auto zone = m_.Filter().ZoneOfInterface(ctx, req.interface());
  if (!zone) return base::Err(zone.error());
  remote::SystemZoneOfInterfaceResponse resp;
  resp.set_zone(std::move(*zone));
  return resp;
}

}  // namespace dellwynremote::server
