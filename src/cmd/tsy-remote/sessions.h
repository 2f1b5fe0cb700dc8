// The session manager as the rest of tsy-remote sees it: started once (Init), stopped once
// (Close), and told of tunnelled traffic per host (PublishHostnameHeartbeat), which keeps that
// host's sessions alive. The Guacamole and web-terminal sessions, their controllers and
// containers live behind it.
//
// Thread safety: every operation may be called from any thread, any number of times.
#pragma once

#include <memory>
#include <string>

#include "base/error.h"
#include "crypto/password.h"
#include "logutil/logger.h"

namespace tsyremote {

// What the session manager is given at start.
struct SessionConfig {
  logutil::FieldLoggerPtr FieldLogger;
  std::string ModuleName;
  std::string ModuleVersion;
  std::string ServiceName;  // owner of the program's containers; required
  std::string GuacamoleImage;
  std::string GuacdImage;
  std::string SshttydImage;
  crypto::PasswordGenerator PasswordGenerator;
};

class SessionManager {
 public:
  virtual ~SessionManager() = default;
  // Makes the manager ready and starts its controllers; later calls do nothing. Every other
  // operation calls it first. An empty ServiceName stops the program ("missing owner filter",
  // status 2): the manager cannot tell its own containers from others.
  virtual void Init() = 0;
  // Stops the manager and waits for its tasks; answers no error.
  virtual base::Status Close() = 0;
  // Tunnelled traffic for host was seen; returns at once.
  virtual void PublishHostnameHeartbeat(const std::string& host) = 0;
};

// The program's session manager. Until the sessions themselves are served it keeps none: the
// session methods of Remote answer UNIMPLEMENTED, and heartbeats reach nobody.
std::unique_ptr<SessionManager> NewSessionManager(SessionConfig cfg);

}  // namespace tsyremote
