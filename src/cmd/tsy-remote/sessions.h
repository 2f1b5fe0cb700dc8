// The session manager as the rest of tsy-remote sees it: started once (Init), stopped once
// (Close), told of tunnelled traffic per host (PublishHostnameHeartbeat), which keeps that
// host's sessions alive, and serving the session methods of Remote. The Guacamole and
// web-terminal sessions, their controllers and containers live behind it (protocol::Docker).
//
// Thread safety: every operation may be called from any thread, any number of times.
#pragma once

#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "crypto/password.h"
#include "dockerapi/engine.h"
#include "logutil/logger.h"
#include "pellix/tessary/remote.h"
#include "rpcutil/server.h"

namespace tsyremote {

// The settings of the sessions: the labels of the program's containers and the images they are
// made from.
struct SessionSettings {
  std::string ModuleName;
  std::string ModuleVersion;
  std::string ServiceName;  // owner of the program's containers; required
  std::string GuacamoleImage;
  std::string GuacdImage;
  std::string SshttydImage;
};

// What the session manager is given at start.
struct SessionConfig {
  logutil::FieldLoggerPtr FieldLogger;
  const SessionSettings& Settings;  // read while the manager is made
  crypto::PasswordGenerator PasswordGenerator;
  dockerapi::Engine DockerClient;  // the container-engine client
};

class SessionManager {
 public:
  using Empty = pellix::tessary::Empty;

  virtual ~SessionManager() = default;
  // Makes the manager ready and starts its controllers; later calls do nothing. Every other
  // operation calls it first. An empty ServiceName stops the program ("missing owner filter",
  // status 2): the manager cannot tell its own containers from others.
  virtual void Init() = 0;
  // Stops the manager and waits for its tasks; answers no error.
  virtual base::Status Close() = 0;
  // Tunnelled traffic for host was seen; returns at once.
  virtual void PublishHostnameHeartbeat(const std::string& host) = 0;

  // The session methods of Remote, as pellix::tessary::RemoteServer has them: the changes
  // complete through done, List and Get answer at once. A manager that keeps no sessions
  // answers UNIMPLEMENTED "method <name> not implemented".
  virtual base::Result<pellix::tessary::ListGuacamoleSessionsResponse> ListGuacamoleSessions(
      const base::Context& ctx, const Empty& req);
  virtual base::Result<pellix::tessary::GuacamoleSession> GetGuacamoleSession(
      const base::Context& ctx, const pellix::tessary::GetGuacamoleSessionRequest& req);
  virtual void CreateGuacamoleSession(const base::Context& ctx,
                                      const pellix::tessary::CreateGuacamoleSessionRequest& req,
                                      rpcutil::UnaryDone<pellix::tessary::GuacamoleSession> done);
  virtual void UpdateGuacamoleSession(const base::Context& ctx,
                                      const pellix::tessary::UpdateGuacamoleSessionRequest& req,
                                      rpcutil::UnaryDone<pellix::tessary::GuacamoleSession> done);
  virtual void DeleteGuacamoleSession(const base::Context& ctx,
                                      const pellix::tessary::DeleteGuacamoleSessionRequest& req,
                                      rpcutil::UnaryDone<Empty> done);
  virtual base::Result<pellix::tessary::ListSshttydSessionsResponse> ListSshttydSessions(
      const base::Context& ctx, const Empty& req);
  virtual base::Result<pellix::tessary::SshttydSession> GetSshttydSession(
      const base::Context& ctx, const pellix::tessary::GetSshttydSessionRequest& req);
  virtual void CreateSshttydSession(const base::Context& ctx,
                                    const pellix::tessary::CreateSshttydSessionRequest& req,
                                    rpcutil::UnaryDone<pellix::tessary::SshttydSession> done);
  virtual void UpdateSshttydSession(const base::Context& ctx,
                                    const pellix::tessary::UpdateSshttydSessionRequest& req,
                                    rpcutil::UnaryDone<pellix::tessary::SshttydSession> done);
  virtual void DeleteSshttydSession(const base::Context& ctx,
                                    const pellix::tessary::DeleteSshttydSessionRequest& req,
                                    rpcutil::UnaryDone<Empty> done);
};

// The program's session manager over the container engine.
std::unique_ptr<SessionManager> NewSessionManager(SessionConfig cfg);

}  // namespace tsyremote
