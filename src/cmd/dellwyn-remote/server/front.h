// The RPC fronts of dellwyn-remote: the Sessions and System services over the manager. No call
// holds a thread while it waits.
//
// Every Sessions method and System Reset pass the call to the manager's loop with the call's
// completion and return at once (the scripts run under the caller's scope, so a caller that goes
// away ends them). A request that cannot reach the manager is answered CANCELLED "manager send
// error: <reason>". System Disable and Enable pass through the loop too; their messages are kept
// by the front and handed to the stream as it has room, so a slow reader never holds the loop.
// Metadata, Config and State answer at once; the Sessions stream reads the store as the stream
// has room; Iptables and ZoneOfInterface complete when the firewall answers. All of these run
// beside the loop.
//
// Iptables and ZoneOfInterface run commands as root for the hook scripts, which reach them
// over the Unix socket; the front of any other listener answers them PERMISSION_DENIED.
//
// Thread safety: the fronts are immutable; calls may overlap.
#pragma once

#include <functional>

#include "cmd/dellwyn-remote/service/manager.h"
#include "pellix/dellwyn/remote/sessions.h"
#include "pellix/dellwyn/remote/system.h"

namespace dellwynremote::server {

namespace remote = pellix::dellwyn::remote;

class Sessions final : public remote::UnimplementedSessionsServer {
 public:
  explicit Sessions(service::Manager& manager) : m_(manager) {}

  void Create(const base::Context& ctx, const remote::SessionsCreateRequest& req,
              rpcutil::UnaryDone<remote::SessionsCreateResponse> done) override;
  void Connect(const base::Context& ctx, const remote::SessionsConnectRequest& req,
               rpcutil::UnaryDone<remote::SessionsConnectResponse> done) override;
  void Disconnect(const base::Context& ctx, const remote::SessionsDisconnectRequest& req,
                  rpcutil::UnaryDone<remote::SessionsDisconnectResponse> done) override;
  void Delete(const base::Context& ctx, const remote::SessionsDeleteRequest& req,
              rpcutil::UnaryDone<remote::SessionsDeleteResponse> done) override;
  void Disable(const base::Context& ctx, const remote::SessionsDisableRequest& req,
               rpcutil::UnaryDone<remote::SessionsDisableResponse> done) override;
  void Enable(const base::Context& ctx, const remote::SessionsEnableRequest& req,
              rpcutil::UnaryDone<remote::SessionsEnableResponse> done) override;
  void AddDevice(const base::Context& ctx, const remote::SessionsAddDeviceRequest& req,
                 rpcutil::UnaryDone<remote::SessionsAddDeviceResponse> done) override;
  void AddRoute(const base::Context& ctx, const remote::SessionsAddRouteRequest& req,
                rpcutil::UnaryDone<remote::SessionsAddRouteResponse> done) override;
  void SetUserMac(const base::Context& ctx, const remote::SessionsSetUserMacRequest& req,
                  rpcutil::UnaryDone<remote::SessionsSetUserMacResponse> done) override;

 private:
  service::Manager& m_;
};

// The listener whose calls a System front serves.
enum class Listener {
  kUnixSocket,  // the hook scripts' way in: Iptables and ZoneOfInterface are served
  kTcp,
};

class System final : public remote::UnimplementedSystemServer {
 public:
  System(service::Manager& manager, Listener listener) : m_(manager), listener_(listener) {}

  base::Result<remote::SystemMetadataResponse> Metadata(
      const base::Context& ctx, const remote::SystemMetadataRequest& req) override;
  base::Result<remote::SystemConfigResponse> Config(
      const base::Context& ctx, const remote::SystemConfigRequest& req) override;
  base::Result<remote::SystemStateResponse> State(const base::Context& ctx,
                                                  const remote::SystemStateRequest& req) override;
  remote::StreamOf<remote::System_SessionsServer> Sessions(
      const base::Context& ctx, const remote::SystemSessionsRequest& req) override;
  remote::StreamOf<remote::System_DisableServer> Disable(
      const base::Context& ctx, const remote::SystemDisableRequest& req) override;
  remote::StreamOf<remote::System_EnableServer> Enable(
      const base::Context& ctx, const remote::SystemEnableRequest& req) override;
  void Reset(const base::Context& ctx, const remote::SystemResetRequest& req,
             rpcutil::UnaryDone<remote::SystemResetResponse> done) override;
  void Iptables(const base::Context& ctx, const remote::SystemIptablesRequest& req,
                rpcutil::UnaryDone<remote::SystemIptablesResponse> done) override;
  void ZoneOfInterface(const base::Context& ctx, const remote::SystemZoneOfInterfaceRequest& req,
                       rpcutil::UnaryDone<remote::SystemZoneOfInterfaceResponse> done) override;

 private:
  service::Manager& m_;
  Listener listener_;
};

// CANCELLED or DEADLINE_EXCEEDED with the scope's text once ctx has ended; nullopt before.
std::optional<base::Error> ScopeEnded(const base::Context& ctx);

// Runs step on every stored session until a step fails or, checked after each session, ctx
// has ended; answers that error.
base::Status RangeSessions(service::Sessions& store, const base::Context& ctx,
                           const std::function<base::Status(remote::Session&)>& step);

}  // namespace dellwynremote::server
