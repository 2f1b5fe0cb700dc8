// The tsy-devices program as a process: its options with environment fallbacks, the appliance
// connection, the device store, the device manager and the gRPC server on 0.0.0.0:9047, the
// four named background tasks under one program scope, signals and exit statuses.
//
// Thread safety: Service is made and run by the start-up thread; the tasks it starts only read
// it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/timer.h"
#include "cvapi/options.h"
#include "logutil/logger.h"
#include "optutil/optutil.h"

namespace progutil {
class Program;
}

namespace tsydevices {

struct Config {
  bool Verbose = false;
  base::Duration FlushInterval = std::chrono::seconds(5);
  base::Duration RefreshRate = std::chrono::minutes(5);
  struct {
    std::string Type;
    std::string DSN;
    base::Duration Rate{};
    std::string Path;
  } Backend;
  cvapi::ConnectionOptions Corvath;
  struct {
    int64_t Concurrency = 256;
    base::Duration Rate = std::chrono::minutes(1);
    base::Duration Limit = std::chrono::minutes(10);
    base::Duration Timeout = std::chrono::minutes(5);
    // The time limit of one node's NmapScan call, so that a node that takes the call and never
    // answers frees its scan slot.
    base::Duration CallTimeout = std::chrono::minutes(30);
    struct {
      // int: the option refuses, at start, a value that scan-target selection cannot take.
      int Size = 24;
      std::string Zone = "lan";
      int Count = 0;
    } Target;
  } NmapScan;

  // The 20 options, each bound to its field with the field's value as default, in help order.
  std::vector<optutil::Flag> Flags();
};

// The program identity given to the option parser.
optutil::App NewApp(Config& cfg);

class Service {
 public:
  // logger: the program's (rate-limited) logger; platform: the logger that is never limited.
  Service(logutil::FieldLoggerPtr logger, logutil::FieldLoggerPtr platform);

  Config cfg;

  // The start-up sequence, then the wait for the named tasks.
  base::Status Action();

 private:
  struct Parts;

  // The start-up steps, in their order.
  base::Status Start(progutil::Program& prog);
  base::Status OpenAppliance(progutil::Program& prog, Parts& parts);
  base::Status OpenStore(progutil::Program& prog, Parts& parts);
  base::Status StartManager(progutil::Program& prog, Parts& parts);
  void BuildScanJob(Parts& parts);
  base::Status Serve(progutil::Program& prog, Parts& parts);
  base::Status WatchSignals(progutil::Program& prog, Parts& parts);

  // The "nmap_scan" task: the scan job runs while the store is writable.
  base::Status ScanWhileWritable(const base::Context& ctx, Parts& parts);

  logutil::FieldLoggerPtr log_;
  logutil::FieldLoggerPtr platform_;
  base::TimePoint StartedAt;
};

// The program entry: logger, options, Action; returns the exit status (0), or ends the
// process with status 1 on a fatal "run error".
int Main(int argc, const char* const* argv);

}  // namespace tsydevices
