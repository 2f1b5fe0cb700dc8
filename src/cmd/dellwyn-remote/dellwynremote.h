// dellwyn-remote: the access service of a Dellwyn node and its own command-line client.
//
// Started as dellwyn-remote-cli, or with "cli" as its first argument, the process is the client
// (client.cc); otherwise it is the server: it reads its settings from the environment, writes
// its pid file, wires the manager to the session store, the address pool, the hook-script
// executor and the firewall, serves the Sessions and System services on its Unix socket and its
// TCP address, and runs the manager until a stop signal (status 0) or the end of its scope
// (pid file lost or taken over, serving failed: status 1).
//
// Thread safety: Main is called once, by main.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "logutil/logger.h"
#include "optutil/optutil.h"

namespace dellwynremote {

// The settings, read from the environment in both modes; an unset or empty variable keeps the
// default.
struct Settings {
  bool Verbose = false;                                     // APP_VERBOSE (not a boolean: false)
  std::string BridgeIP;                                     // APP_BRIDGE_IP
  std::string ListenAddress;                                // APP_LISTEN_ADDRESS
  std::string SocketPath = "/var/run/dellwyn-remote.sock";  // APP_SOCKET_PATH
  std::string PidPath = "/var/run/dellwyn-remote.pid";      // APP_PID_PATH
  std::string FirewalldDbus = "false";  // APP_FIREWALLD_DBUS, parsed by the server
};

// lookup: the process's environment when empty.
Settings ReadSettings(const optutil::EnvLookup& lookup = {});

// The server; every failure has been logged when it returns.
base::Status RunServer(const Settings& settings, const std::vector<std::string>& words,
                       const logutil::FieldLoggerPtr& log);
// The client over the words from the one before the command on; every failure has been logged
// or written when it returns.
base::Status RunClient(const Settings& settings, const std::vector<std::string>& words,
                       const logutil::FieldLoggerPtr& log);

int Main(int argc, const char* const* argv);

}  // namespace dellwynremote
