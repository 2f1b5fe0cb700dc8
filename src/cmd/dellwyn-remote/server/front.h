// The RPC fronts of dellwyn-remote: the Sessions and System services over the manager.
//
// Every Sessions method and System Disable, Enable and Reset pass through the manager's loop:
// the front sends the request with a reply queue of its own and waits for the one result, with
// no time limit and without watching the caller (the handler's scripts run under the caller's
// scope, so a caller that goes away ends them). A request that cannot reach the manager is
// answered CANCELLED "manager send error: <reason>". Metadata, Config, State, the Sessions
// stream, Iptables and ZoneOfInterface run on the caller's task beside the loop.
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

  base::Result<remote::SessionsCreateResponse> Create(
      const base::Context& ctx, const remote::SessionsCreateRequest& req) override;
  base::Result<remote::SessionsConnectResponse> Connect(
      const base::Context& ctx, const remote::SessionsConnectRequest& req) override;
  base::Result<remote::SessionsDisconnectResponse> Disconnect(
      const base::Context& ctx, const remote::SessionsDisconnectRequest& req) override;
  base::Result<remote::SessionsDeleteResponse> Delete(
      const base::Context& ctx, const remote::SessionsDeleteRequest& req) override;
  base::Result<remote::SessionsDisableResponse> Disable(
      const base::Context& ctx, const remote::SessionsDisableRequest& req) override;
  base::Result<remote::SessionsEnableResponse> Enable(
      const base::Context& ctx, const remote::SessionsEnableRequest& req) override;
  base::Result<remote::SessionsAddDeviceResponse> AddDevice(
      const base::Context& ctx, const remote::SessionsAddDeviceRequest& req) override;
  base::Result<remote::SessionsAddRouteResponse> AddRoute(
      const base::Context& ctx, const remote::SessionsAddRouteRequest& req) override;
  base::Result<remote::SessionsSetUserMacResponse> SetUserMac(
      const base::Context& ctx, const remote::SessionsSetUserMacRequest& req) override;

 private:
  service::Manager& m_;
};

class System final : public remote::UnimplementedSystemServer {
 public:
  // firewall_calls: Iptables and ZoneOfInterface are served (the Unix socket's front).
  System(service::Manager& manager, bool firewall_calls)
      : m_(manager), firewall_calls_(firewall_calls) {}

  base::Result<remote::SystemMetadataResponse> Metadata(
      const base::Context& ctx, const remote::SystemMetadataRequest& req) override;
  base::Result<remote::SystemConfigResponse> Config(
      const base::Context& ctx, const remote::SystemConfigRequest& req) override;
  base::Result<remote::SystemStateResponse> State(const base::Context& ctx,
                                                  const remote::SystemStateRequest& req) override;
  base::Status Sessions(const remote::SystemSessionsRequest& req,
                        remote::System_SessionsServer& stream) override;
  base::Status Disable(const remote::SystemDisableRequest& req,
                       remote::System_DisableServer& stream) override;
  base::Status Enable(const remote::SystemEnableRequest& req,
                      remote::System_EnableServer& stream) override;
  base::Result<remote::SystemResetResponse> Reset(const base::Context& ctx,
                                                  const remote::SystemResetRequest& req) override;
  base::Result<remote::SystemIptablesResponse> Iptables(
      const base::Context& ctx, const remote::SystemIptablesRequest& req) override;
  base::Result<remote::SystemZoneOfInterfaceResponse> ZoneOfInterface(
      const base::Context& ctx, const remote::SystemZoneOfInterfaceRequest& req) override;

 private:
  service::Manager& m_;
  bool firewall_calls_;
};

// CANCELLED or DEADLINE_EXCEEDED with the scope's text once ctx has ended; nullopt before.
std::optional<base::Error> ScopeEnded(const base::Context& ctx);

// Runs step on every stored session until a step fails or, checked after each session, ctx
// has ended; answers that error.
base::Status RangeSessions(service::Sessions& store, const base::Context& ctx,
                           const std::function<base::Status(remote::Session&)>& step);

}  // namespace dellwynremote::server
