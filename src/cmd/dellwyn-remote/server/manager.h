// Manager: the one owner of dellwyn-remote's access sessions and system state.
//
// The RPC fronts hand every operation that changes sessions or the system state to the manager
// as a request (Send), which carries its own typed completion; Send returns at once, so no call
// holds a thread while it waits. The loop, run by Run on the calling thread, takes the waiting
// requests one at a time, in arrival order, and runs each handler to completion. A handler that
// runs a hook script starts it and waits for its end in the loop (AwaitScript): the loop thread
// is the only one that waits. Beside the loop the manager answers the read-only records
// (Metadata, Config, State) and follows the readiness queue into the state's ready flag.
//
// While create.sh runs, the loop serves the AddDevice and AddRoute requests for the session
// being created at once (the script adds them through the command-line client); every other
// request waits until the Create has ended.
//
// Stop (a stop signal, through the program skeleton) answers the waiting requests, refuses new
// ones and makes Run return OK once the handler in progress has ended; stopping the servers is
// the program's.
//
// Thread safety: Send, Stop, Metadata, Config and State may be called from any thread; Run once.
// The handlers run on the loop's thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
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

// What the manager works with, fixed at construction.
struct Collaborators {
  logutil::FieldLoggerPtr logger;
  std::shared_ptr<service::Sessions> sessions;
  std::shared_ptr<service::Addresses> addresses;
  std::shared_ptr<service::Executor> executor;
  std::shared_ptr<service::Firewall> firewall;
  // New session ids.
  std::function<std::string()> generate_uuid;
  // The readiness task's values; none: the state is ready as soon as the loop runs.
  std::optional<base::Chan<bool>> readiness;
};

class Manager final : public service::Manager {
 public:
  // Reads the clock once: the state is {that time, not disabled, not ready}. The manager's
  // scope is a cancellable child of ctx.
  Manager(const base::Context& ctx, remote::Metadata metadata, remote::Config config,
          Collaborators with);
  // Answers the requests still waiting, as the end of the manager's scope does.
  ~Manager() override;
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // The first call runs the loop until Stop (OK, though the scope ended after it) or the end of
  // the manager's scope before any Stop (its error); every later call fails at once with
  // "server.Manager already run once". On the way out the manager's scope ends and the requests
  // still waiting are answered.
  base::Status Run();
  // A stop signal: logs "exiting on signal" with the signal's name; from now on every request
  // is answered "manager send error: exiting on signal" (those waiting too), except the
  // create-time AddDevice and AddRoute while create.sh runs. Run returns OK after the handler
  // in progress. Later calls do nothing.
  void Stop(int signo);

  void Send(service::Request request) override;
  remote::Metadata Metadata() const override { return metadata_; }
  remote::Config Config() const override { return config_; }
  remote::State State() const override;
  service::Sessions& Store() override { return *with_.sessions; }
  service::Firewall& Filter() override { return *with_.firewall; }

  // The manager-side operations, run on the loop's thread (System Disable, Enable and Reset call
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
  template <typename Resp>
  using Sender = std::function<base::Status(const Resp&)>;
  base::Status SystemDisable(const base::Context& ctx, const remote::SystemDisableRequest& req,
                             const Sender<remote::SystemDisableResponse>& send);
  base::Status SystemEnable(const base::Context& ctx, const remote::SystemEnableRequest& req,
                            const Sender<remote::SystemEnableResponse>& send);
  base::Result<remote::SystemResetResponse> SystemReset(const base::Context& ctx,
                                                        const remote::SystemResetRequest& req);

 private:
  // A request waiting for the loop. Its request is taken out when its caller's scope ends
  // while it waits (it is answered then); the entry itself goes when the loop reaches it.
  struct Waiting {
    uint64_t id;
    std::optional<service::Request> request;
    base::OnDoneHandle watch;  // the end of the request's scope
  };
  // Which waiting requests the loop may take; none: any.
  using Admit = std::function<bool(const service::Request&)>;

  base::Status Loop();
  // The first waiting request that admit lets through, taken out of the queue.
  std::optional<service::Request> Take(const Admit& admit);
  void Abandon(uint64_t id);
  // Answers every waiting request, and every later one but those that admit_ lets through, with
  // the first reason given; true for the first call.
  bool Refuse(const base::Error& reason);
  void Dispatch(service::Request request);
  // Runs one hook script: start(done) starts it, and the loop waits for done; meanwhile it
  // serves the waiting requests that admit lets through (none when admit is empty).
  base::Status AwaitScript(const std::function<void(service::ScriptDone)>& start, Admit admit = {});
  void SetReady(bool ready);
  void SetDisabled(bool disabled);
  // Deinit and Init of the executor; INTERNAL "<op> deinit error: ..." or "<op> init error: ...".
  base::Status ReinitExecutor(const std::string& op);
  void ConfigureAccess(remote::Session& session) const;
  bool MacExists(const std::string& mac);

  // Constant after construction.
  const remote::Metadata metadata_;
  const remote::Config config_;
  const Collaborators with_;
  base::Context ctx_;
  base::CancelFunc cancel_;
  std::once_flag once_;
  base::Chan<std::monostate> stop_;     // closed by Stop
  std::atomic<bool> stopped_{false};    // Stop came before the end of the manager's scope
  base::Chan<std::monostate> wake_{1};  // a request was added

  mutable base::RWLock mu_;
  std::shared_ptr<const remote::State> state_;  // guarded by mu_ (replaced, never changed)

  std::mutex queue_mu_;
  std::deque<Waiting> queue_;          // guarded by queue_mu_
  uint64_t next_id_ = 0;               // guarded by queue_mu_
  std::optional<base::Error> refuse_;  // guarded by queue_mu_: set, no new request is taken
  Admit admit_;                        // guarded by queue_mu_: the hand-over while create.sh runs
};

// Unix time in nanoseconds.
int64_t NowNanos();

}  // namespace dellwynremote::server
