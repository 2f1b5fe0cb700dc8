// The depot-api program: an object store with a file-server face. It reads its 14 options (with
// environment fallbacks), assembles its storage (the appliance's file store and a local
// directory, the file store first), puts the directory-index wrapper with its HTML views in
// front, reindexes the local directory, serves the HTTP API on one listen address and stops on
// SIGINT, SIGTERM or SIGQUIT; SIGHUP re-opens the appliance connection when the file store is
// in use (and otherwise ends the process, its default action).
//
// Threads: the shared executor (connections), the shared call pool (request handlers), the
// index update task, and the program's named tasks ("server"; "stats" in verbose mode). All
// are joined before the process exits.
//
// Thread safety: Service is made and run by the start-up thread; the tasks it starts only read
// its settings.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/print.h"
#include "base/process.h"
#include "base/timer.h"
#include "cvapi/client.h"
#include "cvapi/options.h"
#include "logutil/logger.h"
#include "objstore/fileserver/wrapper.h"
#include "objstore/objstore.h"
#include "optutil/optutil.h"

namespace progutil {
class Program;
}

namespace depotapi {

struct Config {
  bool Verbose = false;
  bool JSON = false;
  std::string ListenAddress = ":80";
  std::string RootPath;
  bool NoLocal = false;
  bool NoReindex = false;
  // Time limits of the HTTP server's connections (see httpserve::Options).
  base::Duration IdleTimeout = std::chrono::minutes(2);
  base::Duration HeaderTimeout = std::chrono::seconds(30);
  base::Duration BodyTimeout = std::chrono::seconds(60);
  // The appliance connection, and the use of its files API.
  struct : cvapi::ConnectionOptions {
    bool Files = false;
    std::string Namespace;
    int64_t MaxBytes = 16777215;  // 2^24 - 1
  } Corvath;

  // The 14 options, in help order, each bound to its field with the field's value as default.
  std::vector<optutil::Flag> Flags();
  // The settings as log fields (13 of them; no-reindex is not among them).
  logutil::Fields Debug() const;
  bool Local() const { return !NoLocal; }
  bool Reindex() const { return !NoReindex; }
};

// The program identity given to the option parser.
optutil::App NewApp(Config& cfg);

// A byte count as a log value: "999 B", "1.5 kB", ... (decimal units).
std::string HumanBytes(uint64_t n);
// The log value of a byte count: its decimal digits as a string in the JSON layout, HumanBytes
// in the key=value layout.
base::Value LoggableBytes(uint64_t n, bool json);

// The GET-cache hook: up to max requests at once get a response cache of the file store.
std::function<std::pair<base::Context, base::CancelFunc>(const base::Context&)> CacheLimiter(
    int max);

class Service {
 public:
  explicit Service(logutil::FieldLoggerPtr logger);
  ~Service();

  Config cfg;

  // The whole run: start-up, serving until a stop signal or a server error, the stopping
  // sequence. Called once by the option parser.
  base::Status Action();

  // The steps of the run, in their order.
  base::Status StartServer();
  base::Status ReindexRootPath();
  void DebugStats(const base::Context& ctx, base::Duration interval);
  base::Result<std::shared_ptr<objstore::Interface>> BuildBackend();

 private:
  base::Status Start(progutil::Program& prog);
  base::Status ServeHTTP(const base::Context& ctx);
  base::Status WatchStopSignals();
  void StopSequence();
  logutil::FieldLoggerPtr Line() const;

  logutil::FieldLoggerPtr log_;
  base::Context ctx_;
  base::CancelFunc cancel_;
  std::shared_ptr<cvapi::Client> CVAPI;
  cvapi::Config cvCfg_;
  base::TimePoint StartedAt;
  std::shared_ptr<fileserver::Wrapper> Server;
  std::vector<std::function<void()>> Reload;
  std::vector<std::function<void()>> Shutdown;
  std::unique_ptr<base::SignalWatcher> stop_signals_;
};

// The program entry: logger, options, Action; returns the exit status (0), or ends the process
// with status 1 after a fatal line with the error's text.
int Main(int argc, const char* const* argv);

}  // namespace depotapi
