#include "cmd/tsy-devices/tsydevices.h"

#include <grpcpp/grpcpp.h>

#include <algorithm>
#include <climits>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>

#include "asyncio/callpool.h"
#include "asyncio/executor.h"
#include "base/chan.h"
#include "base/process.h"
#include "base/quote.h"
#include "cmd/tsy-devices/cvdb/cvdb.h"
#include "cmd/tsy-devices/device/backend.h"
#include "cmd/tsy-devices/device/manager.h"
#include "cmd/tsy-devices/devices_rpc.h"
#include "cmd/tsy-devices/job/nmap_scan.h"
#include "cmd/tsy-devices/job/node.h"
#include "cmd/tsy-devices/kvstore/kvstore.h"
#include "cmd/tsy-devices/scantargets/scan_targets.h"
#include "cmd/tsy-devices/tollan/tollan.h"
#include "cvapi/client.h"
#include "cvapi/http_config.h"
#include "logutil/adapter.h"
#include "logutil/grpclog/grpclog.h"
#include "logutil/limit.h"
#include "logutil/protolog/protolog.h"
#include "logutil/writer.h"
#include "pellix/tessary/devices.h"
#include "pellix/tessary/job/job.h"
#include "progutil/exit.h"
#include "progutil/grpcserver/grpcserver.h"
#include "progutil/program.h"
#include "progutil/start.h"
#include "rpcutil/process.h"

namespace tsydevices {
namespace {

constexpr const char* kListenAddress = "0.0.0.0:9047";

// The bound of the whole stop: the manager's wait for the device tasks' final writes, and a
// margin for the rest of the way out. Past it the program ends without waiting for threads that
// a call which never returns holds.
constexpr base::Duration kStopBound = device::Manager::kStopWait + std::chrono::seconds(5);

// The line that ends a failed run.
void ReportRunError(const logutil::FieldLoggerPtr& platform, const base::Error& err) {
  platform->WithError(err)->Fatal("run error");
}

// The lines every named task logs through the program's logger.
progutil::TaskHooks TaskLines(const logutil::FieldLoggerPtr& log) {
  progutil::TaskHooks hooks;
  hooks.started = [log](const std::string& name) {
    log->WithField("name", name)->Info("service started");
  };
  hooks.failed = [log](const std::string& name, const base::Error& err) {
    log->WithError(err)->WithField("name", name)->Error("service error");
  };
  hooks.stopped = [log](const std::string& name) {
    log->WithField("name", name)->Info("service stopped");
  };
  return hooks;
}

// Hands each scan of the job to the manager as a publish order.
job::PublishFunc ScanPublisher(device::Manager& manager) {
  return [m = &manager](const base::Context& c, const pellix::tessary::NmapScan& scan) {
    pellix::tessary::DevicesPublish_Request req;
    *req.mutable_nmap_scan() = scan;
    auto r = device::Wait<pellix::tessary::DevicesPublish_Response>(
        [&](auto done) { m->Publish(c, req, std::move(done)); });
    if (!r) return base::Status(base::Err(r.error()));
    return base::Status();
  };
}

// Gives the store to the Backend as the face its mode at start asks for; true when that is
// the read-only one.
template <typename Store>
bool SetFace(device::Backend& backend, const std::shared_ptr<Store>& store) {
  bool readOnly = store->IsReadOnly();
  if (readOnly) {
    backend.SetReadOnly(store);
  } else {
    backend.SetReadWrite(store);
  }
  return readOnly;
}

// Runs the scan job under a child scope of ctx until the job returns, the store's mode changes
// (changed ends) or ctx ends. An error that the job returns while its scope is still open is
// the job's own failure and the result; any other end is OK, so that the caller runs the job
// again while the store stays writable.
base::Status RunJobUntilChange(const base::Context& ctx, const base::Context& changed,
                               job::NmapScan& job) {
  auto [child, cancel] = base::WithCancel(ctx);
  base::OnDoneHandle onChange = changed.OnDone(cancel);
  base::Status ran = job.Run(child);
  bool open = !child.Done();
  cancel();
  if (!ran && open) return ran;
  return base::Ok();
}

}  // namespace

std::vector<optutil::Flag> Config::Flags() {
  using namespace optutil;
  std::vector<Flag> flags = {
      Bool("verbose", "APP_VERBOSE", "enable verbose logging", &Verbose),
      optutil::Duration(
          "flush-interval", "APP_FLUSH_INTERVAL",
          "interval between device update and state persistence in rw mode, immediate if <= 0",
          &FlushInterval),
      optutil::Duration("refresh-rate", "APP_REFRESH_RATE",
                        "rate to periodically perform full refresh in ro mode, disabled if <= 0",
                        &RefreshRate),
      String("backend-type", "APP_BACKEND_TYPE",
             "backend type switch must be one of (tollan, cvdb, debug). Note that 'cvdb' is "
             "deprecated",
             &Backend.Type),
      String("backend-dsn", "APP_BACKEND_DSN", "connection string for the backend (cvdb)",
             &Backend.DSN),
      optutil::Duration(
          "backend-rate", "APP_BACKEND_RATE",
          "poll rate for backend operations e.g. mode checking or subscription polling "
          "(tollan, cvdb)",
          &Backend.Rate),
      String("backend-path", "APP_BACKEND_PATH", "path to location to store data (debug)",
             &Backend.Path),
  };
  std::ranges::move(Corvath.Flags(), std::back_inserter(flags));
  std::vector<Flag> scans = {
      Int("nmap-scan-concurrency", "APP_NMAP_SCAN_CONCURRENCY",
          "maximum number of concurrent scans", &NmapScan.Concurrency),
      optutil::Duration("nmap-scan-rate", "APP_NMAP_SCAN_RATE", "rate of polling corvath for nodes",
                        &NmapScan.Rate),
      optutil::Duration("nmap-scan-limit", "APP_NMAP_SCAN_LIMIT", "maximum rate to scan each node",
                        &NmapScan.Limit),
      optutil::Duration("nmap-scan-timeout", "APP_NMAP_SCAN_TIMEOUT",
                        "timeout for performing corvath nodes api call", &NmapScan.Timeout),
      optutil::Duration("nmap-scan-call-timeout", "APP_NMAP_SCAN_CALL_TIMEOUT",
                        "timeout for performing a node's nmap scan call", &NmapScan.CallTimeout),
      Int("nmap-scan-target-size", "APP_NMAP_SCAN_TARGET_SIZE",
          "exclude subnets with a prefix of less than this number of ones", &NmapScan.Target.Size),
      String("nmap-scan-target-zone", "APP_NMAP_SCAN_TARGET_ZONE",
             "restricts scanning to network interfaces in this firewall zone",
             &NmapScan.Target.Zone),
      Int("nmap-scan-target-count", "APP_NMAP_SCAN_TARGET_COUNT",
          "limits number of subnets to scan per node if greater than zero", &NmapScan.Target.Count),
  };
  std::ranges::move(scans, std::back_inserter(flags));
  return flags;
}

optutil::App NewApp(Config& cfg) {
  optutil::App app;
  app.name = "tsy-devices";
  app.usage = "Tessary central service";
  app.version = "1.3.4";
  app.description = "Services which manages Tessary device mapping";
  app.flags = cfg.Flags();
  return app;
}

// What one run opens, in start-up order. The program keeps it until every task has ended and
// releases it before the closers run: the server, the job and the manager (which ends the
// device tasks, whose last writes still go through the store and the appliance connection)
// are gone before the store and the connection close.
struct Service::Parts {
  cvapi::Config cvCfg;
  std::shared_ptr<cvapi::Client> client;
  device::Backend backend;
  std::shared_ptr<tollan::Backend> tollanStore;  // never closed
  std::unique_ptr<device::Manager> manager;
  std::unique_ptr<DevicesRPC> devicesRPC;  // the manager as the Devices service
  job::NmapScan job;
  progutil::grpcserver::Server server{kListenAddress};
};

Service::Service(logutil::FieldLoggerPtr logger, logutil::FieldLoggerPtr platform)
    : log_(std::move(logger)), platform_(std::move(platform)) {}

base::Status Service::Action() {
  progutil::Program prog(TaskLines(log_));
  return prog.Run([this](progutil::Program& p) { return Start(p); });
}

// The start-up order. A step that fails ends the start; the program then stops what was
// started and closes what was opened, in the reverse order.
base::Status Service::Start(progutil::Program& prog) {
  if (cfg.Verbose) logutil::StandardWriter()->SetLevel(logutil::Level::kDebug);
  StartedAt = base::Clock::now();
  log_->Info("starting tsy-devices");
  // Once: on the way out, or by a stop that ends the process past its bound.
  auto stopping = [this, once = std::make_shared<std::once_flag>()] {
    std::call_once(*once, [this] {
      log_->WithField("duration", base::Clock::now() - StartedAt)->Info("stopping tsy-devices");
    });
  };
  prog.Defer(stopping);
  // Past the bound, when no task has reported an error, nothing was lost: the manager stored
  // every record (its own waits end before the bound), or its loop never ran, and no device
  // changes before it does.
  if (auto st = prog.BoundStop(
          kStopBound, [] { return device::Manager::NotStoredAtStop(0); },
          [this, stopping](const base::Error& err) {
            stopping();
            ReportRunError(platform_, err);
          });
      !st) {
    return st;
  }
  if (cfg.Corvath.Host.empty()) return base::Err("no corvath host");
  // The shared executor carries the device tasks and the appliance client's waits.
  if (auto st = prog.StartExecutor(asyncio::DefaultThreads()); !st) return st;
  Parts& parts = prog.Keep(std::make_unique<Parts>());
  if (auto st = OpenAppliance(prog, parts); !st) return st;
  if (auto st = OpenStore(prog, parts); !st) return st;
  // The signals are watched before anything serves: a stop signal that comes as soon as the
  // service answers ends the scope instead of killing the process.
  if (auto st = WatchSignals(prog, parts); !st) return st;
  prog.Go("backend", [&parts](const base::Context& ctx) { return parts.backend.Run(ctx); });

  auto manager = device::Manager::NewManager(log_, prog.Ctx(), &parts.backend, cfg.FlushInterval,
                                             cfg.RefreshRate);
  if (!manager) return base::Err(manager.error());
  parts.manager = std::move(*manager);
  BuildScanJob(parts);
  // RPC handlers run on a fixed pool; calls beyond it wait in its queue.
  if (auto st =
          prog.StartCallPool(asyncio::CallPool::DefaultThreads(), asyncio::CallPool::kDefaultQueue);
      !st) {
    return st;
  }
  if (auto st = Serve(prog, parts); !st) return st;
  prog.Go("manager", [&prog, &parts](const base::Context&) -> base::Status {
    base::Status st = parts.manager->Init(std::chrono::hours(6));
    if (st) st = parts.manager->Run();
    // Device tasks or deletions that the stop gave up on may still use the store and the
    // executor: the program then ends with the count, tearing nothing down.
    if (parts.manager->LeftBehind()) prog.LeftBehind();
    return st;
  });
  prog.Go("nmap_scan",
          [this, &parts](const base::Context& ctx) { return ScanWhileWritable(ctx, parts); });
  return base::Ok();
}

// The appliance connection. It has a scope of its own that ends only after it is closed, so
// that the final writes of the device tasks at stop still reach the appliance.
base::Status Service::OpenAppliance(progutil::Program& prog, Parts& parts) {
  auto [connCtx, connCancel] = base::WithCancel(base::Background());
  prog.Defer(connCancel);
  cvapi::HTTPConfig httpCfg;
  httpCfg.Retry = cvapi::RetryIdempotent;
  httpCfg.Logger = log_;
  httpCfg.Insecure = cfg.Corvath.Insecure;
  httpCfg.TLS = cvapi::TLSConfig{cfg.Corvath.CertPath, cfg.Corvath.KeyPath, cfg.Corvath.CAPath};
  cvapi::Config& cvCfg = parts.cvCfg;
  cvCfg.Context = connCtx;
  cvCfg.BaseURL = "https://" + cfg.Corvath.Host;
  cvCfg.GracePeriod = std::chrono::seconds(10);
  cvCfg.ClientProvider = [httpCfg](const base::Context& c) { return httpCfg.ClientProvider(c); };
  auto conn = cvapi::Client::New(cvCfg);
  if (!conn) return base::Err(conn.error());
  parts.client = *conn;
  prog.Defer([client = parts.client] { (void)client->Close(); });
  return base::Ok();
}

// The device store that backend-type names, given to the Backend.
base::Status Service::OpenStore(progutil::Program& prog, Parts& parts) {
  const std::string& type = cfg.Backend.Type;
  bool readOnly = false;
  if (type == "cvdb") {
    auto store = cvdb::Backend::Open(log_, cfg.Backend.DSN, cfg.Backend.Rate);
    if (!store) return base::Err(store.error());
    std::shared_ptr<cvdb::Backend> db = *store;
    prog.Defer([db] { (void)db->Close(); });
    readOnly = SetFace(parts.backend, db);
  } else if (type == "tollan") {
    auto store = tollan::Backend::New(log_, parts.client, cfg.Corvath.Host, cfg.Backend.Rate);
    if (!store) return base::Err(store.error());
    parts.tollanStore = *store;
    readOnly = SetFace(parts.backend, parts.tollanStore);
  } else if (type == "debug") {
    parts.backend.SetReadWrite(kvstore::NewDebugStore(cfg.Backend.Path));
  } else {
    return base::Err("invalid backend type: " + base::Quote(type));
  }
  platform_->WithFields({{"ro", readOnly}, {"rate", cfg.Backend.Rate}, {"type", cfg.Backend.Type}})
      ->Info("initialised backend");
  return base::Ok();
}

// The scan job: nodes from the appliance, targets chosen per node, scans published to the
// manager.
void Service::BuildScanJob(Parts& parts) {
  scantargets::VESKScanTargets targets;
  targets.Client = parts.client;
  targets.Timeout = std::chrono::seconds(90);
  targets.Logger = log_;
  targets.Size = cfg.NmapScan.Target.Size;
  targets.Zone = cfg.NmapScan.Target.Zone;
  targets.Count = cfg.NmapScan.Target.Count;
  job::NmapScan& job = parts.job;
  job.GetNodes = job::NodeSource(parts.client);
  job.Publisher = ScanPublisher(*parts.manager);
  job.Logger = log_;
  job.Concurrency =
      static_cast<int>(std::clamp<int64_t>(cfg.NmapScan.Concurrency, INT32_MIN, INT32_MAX));
  job.Rate = cfg.NmapScan.Rate;
  job.Limit = cfg.NmapScan.Limit;
  job.Timeout = cfg.NmapScan.Timeout;
  job.CallTimeout = cfg.NmapScan.CallTimeout;
  job.TargetFunc = [targets](const base::Context& c, const job::CorvathNode& node) {
    return targets.Decide(c, node);
  };
}

// The gRPC server with the Devices service and the scan job's service. The "grpc" task serves
// until the program scope ends, then stops the server at once: open calls are cut off.
base::Status Service::Serve(progutil::Program& prog, Parts& parts) {
  progutil::grpcserver::Server& server = parts.server;
  parts.devicesRPC = std::make_unique<DevicesRPC>(*parts.manager);
  server.Keep(pellix::tessary::RegisterDevicesServer(server.Builder(), *parts.devicesRPC));
  server.Keep(pellix::tessary::job::RegisterNmapScanServer(server.Builder(), parts.job));
  if (auto st = server.Start(); !st) return st;
  prog.Go("grpc", [&server](const base::Context& ctx) { return server.Serve(ctx); });
  return base::Ok();
}

// SIGHUP re-opens the appliance connection with the same configuration (its certificate files
// read anew); SIGINT, SIGTERM and SIGQUIT end the program scope.
base::Status Service::WatchSignals(progutil::Program& prog, Parts& parts) {
  auto reopen = [this, &prog, client = parts.client, cvCfg = parts.cvCfg] {
    if (prog.Ctx().Done()) return;
    if (auto st = client->Open(cvCfg); !st) {
      platform_->WithError(st.error())->Error("cv api reload error");
    } else {
      platform_->Info("cv api reload success");
    }
  };
  if (auto st = prog.OnHangup(reopen); !st) return st;
  return prog.StopOnSignals();
}

base::Status Service::ScanWhileWritable(const base::Context& ctx, Parts& parts) {
  while (!ctx.Done()) {
    device::ModeWatch watch = parts.backend.Watch();
    const device::BackendMode mode = watch.mode;
    logutil::FieldLoggerPtr line = platform_->WithField("mode", device::String(mode));
    if (mode != device::BackendMode::kRW) {
      line->Info("nmap scan disabled");
      base::Select({base::RecvCase(watch.changed), base::DoneCase(ctx)});
      continue;
    }
    line->Info("nmap scan enabled");
    if (auto st = RunJobUntilChange(ctx, watch.scope, parts.job); !st) return st;
  }
  return base::Err(*ctx.Err());
}

int Main(int argc, const char* const* argv) {
  progutil::Start();
  rpcutil::SkipLockOrderCheck();
  logutil::StandardWriter()->SetLayout(logutil::TerminalLayout(2));
  logutil::FieldLoggerPtr platform = logutil::NewAdapter();
  logutil::grpclog::Route(platform);
  logutil::FieldLoggerPtr logger = logutil::LimitedChain(platform, logutil::DevicesWindows());
  // The protocol runtime logs for every message a caller sends that does not parse: through the
  // rate-limited logger, so that callers cannot flood the log.
  logutil::protolog::Route(logger);
  Service svc(logger, platform);
  optutil::App app = NewApp(svc.cfg);
  base::Status st = optutil::Run(app, argc, argv, [&] { return svc.Action(); });
  // The end comes in time whatever the log does, as past the stop's bound.
  return progutil::ExitWithin(
      st, [&](const base::Error& err) { ReportRunError(platform, err); },
      progutil::Program::kReportLimit);
}

}  // namespace tsydevices
