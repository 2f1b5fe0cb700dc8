// Manager: the one owner of dellwyn-remote's access sessions and system state.
//
// The RPC fronts hand every operation that changes sessions or the system state to the
// manager's loop as a request (Send). The loop, run by Run on the calling task, takes the
// requests one at a time from an unbuffered queue, runs each handler to completion and puts
// the result on the request's own reply queue, which always has room, so the loop never waits
// for a caller. Beside the loop the manager answers the read-only records (Metadata, Config,
// State), follows the readiness queue into the state's ready flag, and ends the service on
// SIGINT, SIGTERM or SIGQUIT by stopping its servers.
//
// While create.sh runs, a send override hands AddDevice and AddRoute requests for the session
// being created to a hand-over task, which runs them at once; every other request waits for
// the loop, which waits for the script.
//
// Thread safety: Send, Metadata, Config, State and GenerateUUID may be called from any thread.
// The collaborator fields are set by start-up before Run and not changed after. The handlers
// run on the loop's task (the create-time hand-over's on its own task while the loop waits).
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/chan.h"
#include "base/context.h"
#include "base/error.h"
#include "base/rwlock.h"
#include "cmd/dellwyn-remote/service/manager.h"
#include "cmd/dellwyn-remote/service/service.h"
#include "logutil/logger.h"

namespace dellwynremote::server {

namespace remote = pellix::dellwyn::remote;

// A server that the manager stops on a stop signal.
class Stoppable {
 public:
  virtual ~Stoppable() = default;
  // Stops accepting calls and waits for the calls in progress to complete.
  virtual void GracefulStop() = 0;
  // Stops at once, cutting calls in progress off.
  virtual void Stop() = 0;
};

// The send override: (scope, request, reply queue) -> handled, or an error.
using SendOverride = std::function<base::Result<bool>(const base::Context&, service::Request&,
                                                      std::optional<service::ReplyQueue>&)>;

// The devices, routes and option that an access policy allows.
struct AccessResult {
  std::vector<remote::Net_Device> devices;
  std::vector<remote::Net_Route> routes;
  std::optional<remote::Access> access;
};

// The first usable option of config's access options (or, with none, the WAN/LAN policy made
// of its own enable_wan and zone_overrides) applied to its devices and routes; zone-name
// options are usable only when firewalld is true. Nothing usable: nothing allowed, no access.
AccessResult SelectAccessPolicy(const remote::Session_Config& config, bool firewalld);
// The devices whose effective zone (override, else their own) is LAN, or WAN with enable_wan;
// each copy carries its effective zone. The routes through them, the first per prefix.
AccessResult AccessWanLan(const remote::Access_WanLan& policy,
                          const google::protobuf::RepeatedPtrField<remote::Net_Device>& devices,
                          const google::protobuf::RepeatedPtrField<remote::Net_Route>& routes);
// The named devices whose zone name is in the acl, both compared in lower case; their routes.
AccessResult AccessAllowZoneNames(
    const remote::Access_AllowZoneNames& policy,
    const google::protobuf::RepeatedPtrField<remote::Net_Device>& devices,
    const google::protobuf::RepeatedPtrField<remote::Net_Route>& routes);

// A MAC address of 6, 8 or 20 bytes (hexadecimal pairs separated by ":" or "-", or groups of
// four separated by ".") in canonical form: lower-case pairs separated by ":". Fails with
// "address <text>: invalid MAC address".
base::Result<std::string> ParseMAC(std::string_view text);

class Manager final : public service::Manager {
 public:
  // Reads the clock once: the state is {that time, not disabled, not ready}. The manager's
  // scope is a cancellable child of ctx.
  Manager(const base::Context& ctx, remote::Metadata metadata, remote::Config config);
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  logutil::FieldLoggerPtr Logger;
  std::shared_ptr<service::Sessions> Sessions;
  std::shared_ptr<service::Addresses> Addresses;
  std::shared_ptr<service::Executor> Executor;
  std::shared_ptr<service::Firewall> Firewall;
  std::function<std::string()> GenerateUUIDFunc;
  std::vector<Stoppable*> Servers;
  std::optional<base::Chan<bool>> Readiness;

  // The first call runs the loop until a stop signal (OK) or the end of the manager's scope
  // (its error); every later call fails at once with "server.Manager already run once".
  base::Status Run();

  base::Status Send(const base::Context& ctx, service::Request request,
                    std::optional<service::ReplyQueue> reply) override;
  remote::Metadata Metadata() const override { return metadata_; }
  remote::Config Config() const override { return config_; }
  remote::State State() const override;
  std::string GenerateUUID() const override { return GenerateUUIDFunc(); }
  service::Sessions& Store() override { return *Sessions; }
  service::Firewall& Filter() override { return *Firewall; }

  // The manager-side operations, run on the loop's task (System Disable, Enable and Reset call
  // the session operations directly).
  base::Result<remote::SessionsCreateResponse> SessionsCreate(
      const base::Context& ctx, const remote::SessionsCreateRequest& req);
  base::Result<remote::SessionsConnectResponse> SessionsConnect(
      const base::Context& ctx, const remote::SessionsConnectRequest& req);
  base::Result<remote::SessionsDisconnectResponse> SessionsDisconnect(
      const base::Context& ctx, const remote::SessionsDisconnectRequest& req);
  base::Result<remote::SessionsDeleteResponse> SessionsDelete(
      const base::Context& ctx, const remote::SessionsDeleteRequest& req);
  base::Result<remote::SessionsDisableResponse> SessionsDisable(
      const base::Context& ctx, const remote::SessionsDisableRequest& req);
  base::Result<remote::SessionsEnableResponse> SessionsEnable(
      const base::Context& ctx, const remote::SessionsEnableRequest& req);
  base::Result<remote::SessionsAddDeviceResponse> SessionsAddDevice(
      const base::Context& ctx, const remote::SessionsAddDeviceRequest& req);
  base::Result<remote::SessionsAddRouteResponse> SessionsAddRoute(
      const base::Context& ctx, const remote::SessionsAddRouteRequest& req);
  base::Result<remote::SessionsSetUserMacResponse> SessionsSetUserMac(
      const base::Context& ctx, const remote::SessionsSetUserMacRequest& req);
  base::Status SystemDisable(const remote::SystemDisableRequest& req,
                             remote::System_DisableServer& stream);
  base::Status SystemEnable(const remote::SystemEnableRequest& req,
                            remote::System_EnableServer& stream);
  base::Result<remote::SystemResetResponse> SystemReset(const base::Context& ctx,
                                                        const remote::SystemResetRequest& req);

 private:
  struct Message {
    service::Request request;
    std::optional<service::ReplyQueue> reply;
  };
  // One item for the create-time hand-over task.
  struct Handover {
    service::Request* request;
    std::optional<service::ReplyQueue>* reply;
    base::Chan<base::Result<bool>> verdict;
  };

  base::Status Loop();
  void HandleAndSend(service::Request& request, std::optional<service::ReplyQueue>& reply);
  service::Reply Handle(service::Request& request);
  void SetReady(bool ready);
  void SetDisabled(bool disabled);
  // Deinit and Init of the executor; INTERNAL "<op> deinit error: ..." or "<op> init error: ...".
  base::Status ReinitExecutor(const std::string& op);
  void SetSend(SendOverride override);
  void ConfigureAccess(remote::Session& session) const;
  bool MacExists(const std::string& mac);
  // Runs create.sh for session with the hand-over in place.
  base::Status RunCreateScript(const base::Context& ctx, const remote::Session& session);

  std::once_flag once_;
  base::Context ctx_;
  base::CancelFunc cancel_;
  base::Chan<std::monostate> stop_;
  mutable base::RWLock mu_;  // state_ and send_
  const remote::Metadata metadata_;
  const remote::Config config_;
  std::shared_ptr<const remote::State> state_;
  base::Chan<Message> msgs_;
  SendOverride send_;
};

// Unix time in nanoseconds.
int64_t NowNanos();

}  // namespace dellwynremote::server
