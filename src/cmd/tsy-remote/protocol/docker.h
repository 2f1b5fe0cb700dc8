// Docker: tsy-remote's session manager, and the session methods of the Remote service (the
// others answer UNIMPLEMENTED unless a derived class serves them). It owns the container-engine
// client, the store of live
// sessions, the request queues of its four controller tasks (Guacamole sessions, the guacd
// container, web-terminal sessions, the web-terminal container), the notifier through which
// heartbeats and session events travel, and the count of every task it starts, so that Close
// stops them all.
//
// Sessions live in memory only. Every change of a session is made by its kind's controller
// task, one request at a time; Get and List read the store directly. Each session has a status
// task that keeps its conditions and deletes it once it is no longer used. The controllers that
// own containers remove every container of this owner and of their type when they start and
// again when they end, so an orderly stop leaves none behind.
//
// Work a controller does for a caller runs under a limit of its own (300 s for a creation or a
// deletion) that ends only at that limit or when the manager stops, never because the caller
// gave up: a caller who gives up gets its own scope's status while the work runs on.
//
// Threads: the four controllers are threads of their own; nothing else is. A change of a session
// completes through its done callback when the controller has made it, so a caller holds no
// thread while it waits; Get and List answer at once from the store. The status tasks are
// strands of the shared executor with timers on the time source, and what they wait for
// (engine inspections, their requests to the session controllers) completes on the executor.
// Close joins every thread the manager started.
//
// Session requests (their parameters and passwords) never reach the log.
//
// Thread safety: every public operation may be called from any thread, any number of times;
// the fields are set before the first call and not changed afterwards.
#pragma once

#include <google/protobuf/empty.pb.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/timer.h"
#include "crypto/password.h"
#include "dockerapi/engine.h"
#include "logutil/logger.h"
#include "pellix/tessary/remote.h"
#include "pellix/tessary/remote.pb.h"
#include "rpcutil/server.h"

namespace tsyremote::protocol {

using google::protobuf::Empty;
using pellix::tessary::CreateGuacamoleSessionRequest;
using pellix::tessary::CreateSshttydSessionRequest;
using pellix::tessary::DeleteGuacamoleSessionRequest;
using pellix::tessary::DeleteSshttydSessionRequest;
using pellix::tessary::GetGuacamoleSessionRequest;
using pellix::tessary::GetSshttydSessionRequest;
using pellix::tessary::GuacamoleSession;
using pellix::tessary::ListGuacamoleSessionsResponse;
using pellix::tessary::ListSshttydSessionsResponse;
using pellix::tessary::SshttydSession;
using pellix::tessary::UpdateGuacamoleSessionRequest;
using pellix::tessary::UpdateSshttydSessionRequest;

// The manager's timings. The program keeps these values; tests move the time source by hand
// (base::ManualTime) or shorten a period.
struct Timing {
  // Where periods, heartbeat holds and clock readings come from; null: the real time.
  base::TimeSource* Time = nullptr;
  // Passes of the shared-container controllers.
  base::Duration DaemonPeriod = std::chrono::seconds(5);
  // Status checks of Guacamole and of web-terminal sessions.
  base::Duration GuacamoleStatusPeriod = std::chrono::seconds(5);
  base::Duration SshttydStatusPeriod = std::chrono::seconds(5);
  // At most one heartbeat publication per host in this time.
  base::Duration HeartbeatHold = std::chrono::seconds(30);
  // A session without a heartbeat for this long turns inactive; one inactive for DeleteAfter
  // is deleted.
  base::Duration InactiveAfter = std::chrono::seconds(60);
  base::Duration DeleteAfter = std::chrono::seconds(30);
};

struct Core;

// The settings of the sessions: the values of the container labels and the images the
// containers are made from. ServiceName owns every container this program makes; required.
struct SessionSettings {
  std::string ModuleName;
  std::string ModuleVersion;
  std::string ServiceName;
  std::string GuacamoleImage;
  std::string GuacdImage;
  std::string SshttydImage;
};

class Docker : public pellix::tessary::UnimplementedRemoteServer {
 public:
  logutil::FieldLoggerPtr FieldLogger;
  SessionSettings Settings;
  dockerapi::Engine DockerClient;
  crypto::PasswordGenerator PasswordGenerator;
  protocol::Timing Timing;

  Docker();
  // Close().
  ~Docker() override;
  Docker(const Docker&) = delete;
  Docker& operator=(const Docker&) = delete;

  // Makes the queues and starts the controllers, once; later calls do nothing. Every other
  // operation calls it first. An empty ServiceName stops the program ("missing owner filter",
  // status 2) when the first controller starts.
  void Init();
  // Stops every task of the manager and waits for them; the controllers remove this owner's
  // containers on their way out. Answers no error; a later call returns once the first is done.
  base::Status Close();
  // Tunnelled traffic for host was seen. The first heartbeat of a quiet host is published at
  // once; later ones within the hold are merged into one more at its end. Returns at once.
  void PublishHostnameHeartbeat(const std::string& host);

  base::Result<ListGuacamoleSessionsResponse> ListGuacamoleSessions(const base::Context& ctx,
                                                                    const Empty& req) override;
  base::Result<GuacamoleSession> GetGuacamoleSession(
      const base::Context& ctx, const GetGuacamoleSessionRequest& req) override;
  void CreateGuacamoleSession(const base::Context& ctx, const CreateGuacamoleSessionRequest& req,
                              rpcutil::UnaryDone<GuacamoleSession> done) override;
  void UpdateGuacamoleSession(const base::Context& ctx, const UpdateGuacamoleSessionRequest& req,
                              rpcutil::UnaryDone<GuacamoleSession> done) override;
  void DeleteGuacamoleSession(const base::Context& ctx, const DeleteGuacamoleSessionRequest& req,
                              rpcutil::UnaryDone<Empty> done) override;

  base::Result<ListSshttydSessionsResponse> ListSshttydSessions(const base::Context& ctx,
                                                                const Empty& req) override;
  base::Result<SshttydSession> GetSshttydSession(const base::Context& ctx,
                                                 const GetSshttydSessionRequest& req) override;
  void CreateSshttydSession(const base::Context& ctx, const CreateSshttydSessionRequest& req,
                            rpcutil::UnaryDone<SshttydSession> done) override;
  void UpdateSshttydSession(const base::Context& ctx, const UpdateSshttydSessionRequest& req,
                            rpcutil::UnaryDone<SshttydSession> done) override;
  void DeleteSshttydSession(const base::Context& ctx, const DeleteSshttydSessionRequest& req,
                            rpcutil::UnaryDone<Empty> done) override;

 private:
  // The manager's state, made by Init from the fields. Tasks that may outlive a call hold it.
  std::shared_ptr<Core> core_;
  std::once_flag once_;
};

}  // namespace tsyremote::protocol
