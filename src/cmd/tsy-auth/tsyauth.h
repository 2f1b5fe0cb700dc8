// The tsy-auth program as a process: its options with environment fallbacks, the appliance
// certificate connection, the per-user HTTP client and the Auth service on 0.0.0.0:9046.
//
// It serves until the process is ended from outside; it installs no signal handler, so a stop
// signal has its default effect. A failed start is logged at fatal level (exit status 1) after
// the stop line.
//
// Thread safety: Service is made and run by the start-up thread; the serving task only reads
// it.
#pragma once

#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/timer.h"
#include "cvapi/options.h"
#include "logutil/logger.h"
#include "optutil/optutil.h"
#include "progutil/program.h"

namespace tsyauth {

struct Config {
  bool Verbose = false;    // only shown in the start and stop lines
  std::string PrivateKey;  // the token signing key; never printed
  cvapi::ConnectionOptions Corvath;

  // The 7 options, each bound to its field, in help order.
  std::vector<optutil::Flag> Flags();
};

// The program identity given to the option parser.
optutil::App NewApp(Config& cfg);

class Service {
 public:
  explicit Service(logutil::FieldLoggerPtr logger) : log_(std::move(logger)) {}

  Config cfg;

  // The start-up sequence, then serving until the process ends.
  base::Status Action();

 private:
  struct Parts;
  base::Status Start(progutil::Program& prog);
  base::Status OpenAppliance(progutil::Program& prog, Parts& parts, const base::Context& ctx);
  base::Status Serve(progutil::Program& prog, Parts& parts);

  logutil::FieldLoggerPtr log_;
  base::TimePoint StartedAt;
};

// The program entry: logger, options, Action; returns the exit status (0 after help or
// version), or ends the process with status 1 on a fatal line with the error's text.
int Main(int argc, const char* const* argv);

}  // namespace tsyauth
