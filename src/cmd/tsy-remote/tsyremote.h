// The tsy-remote program as a process: its settings from the environment, the rate-limited
// logger, the session manager, and the Remote service on 0.0.0.0:9045 until a stop signal.
//
// Thread safety: a Config is built and run by the start-up thread; the tasks it starts only
// read it.
#pragma once

#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "cmd/tsy-remote/protocol/docker.h"
#include "dockerapi/client.h"
#include "logutil/logger.h"
#include "optutil/optutil.h"

namespace progutil {
class Program;
}

namespace tsyremote {

inline constexpr const char* kListenAddress = "0.0.0.0:9045";

// The program's settings, read once at start from APP_VERBOSE, APP_MODULE_NAME,
// APP_MODULE_VERSION, APP_SERVICE_NAME, APP_GUACAMOLE_IMAGE, APP_GUACD_IMAGE,
// APP_SSHTTYD_IMAGE and APP_NMAP_CONCURRENCY. Only the last has a default; the others' values
// are taken as they stand. Main keeps them for the program's life; the rest of the program is
// given them by reference.
struct Settings {
  bool Verbose = false;  // APP_VERBOSE reads as true (1 t T TRUE true True); anything else: false
  // APP_MODULE_NAME, APP_MODULE_VERSION, APP_SERVICE_NAME and the three images.
  protocol::SessionSettings Sessions;
  // The nmap processes that may run at once (APP_NMAP_CONCURRENCY, a whole number of 1 or
  // more); empty: the number of cores. Read by NmapConcurrency when the program starts.
  std::string NmapConcurrency;
  // The container engine's standard variables (DOCKER_HOST and the rest), checked when the
  // engine's client is made.
  dockerapi::ClientOptions Engine;
};

// The bound that Settings::NmapConcurrency gives; cores stands for the number of cores.
// Fails with `invalid APP_NMAP_CONCURRENCY "<text>": want a whole number of 1 or more`.
base::Result<size_t> NmapConcurrency(const std::string& text, size_t cores);

// lookup: the process's environment when empty.
Settings ReadSettings(const optutil::EnvLookup& lookup = {});

// The start-up record.
class Config {
 public:
  // s must outlive the Config.
  Config(logutil::FieldLoggerPtr logger, const Settings& s);

  // Starts the session manager and serves Remote until ctx ends or a stop signal arrives; then
  // stops the server, closes the session manager and removes the signal handlers. The error of
  // a start step that failed, or of serving.
  base::Status Run(const base::Context& ctx);

 private:
  struct Parts;
  base::Status Start(progutil::Program& prog);
  base::Result<std::shared_ptr<dockerapi::Client>> OpenEngine(progutil::Program& prog);
  void StartManager(progutil::Program& prog, Parts& parts);
  base::Status Serve(progutil::Program& prog, Parts& parts);
  void LogInitComplete();

  logutil::FieldLoggerPtr log_;
  std::string ListenAddress = kListenAddress;
  const Settings& settings_;
};

// The program entry: random source check, logger, settings, Run; returns the exit status (0),
// or ends the process with status 1 after a fatal "run error".
int Main();

}  // namespace tsyremote
