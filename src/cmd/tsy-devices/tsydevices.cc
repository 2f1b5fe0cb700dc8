#include "cmd/tsy-devices/tsydevices.h"

#include <arpa/inet.h>
#include <grpcpp/grpcpp.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <csignal>
#include <cstring>

#include "base/process.h"
#include "base/quote.h"
#include "cmd/tsy-devices/device/backend.h"
#include "cmd/tsy-devices/cvdb/cvdb.h"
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
#include "logutil/categorizer.h"
#include "logutil/chain.h"
#include "logutil/grpclog/grpclog.h"
#include "logutil/limit.h"
#include "logutil/writer.h"
#include "pellix/tessary/devices.h"
#include "pellix/tessary/job/job.h"

namespace tsydevices {
namespace {

constexpr const char* kListenAddress = "0.0.0.0:9047";

// Runs the arranged clean-up steps in the reverse order of their arrangement.
class Deferred {
 public:
  ~Deferred() {
    for (auto it = steps_.rbegin(); it != steps_.rend(); ++it) (*it)();
  }
  void Add(std::function<void()> step) { steps_.push_back(std::move(step)); }

 private:
  std::vector<std::function<void()>> steps_;
};

// The system's text of an error number as the platform's error texts write it: lower case.
std::string ErrnoText(int err) {
  std::string t = std::strerror(err);
  if (!t.empty() && t[0] >= 'A' && t[0] <= 'Z') t[0] = static_cast<char>(t[0] - 'A' + 'a');
  return t;
}

// Binding the port ourselves first gives the listen error its reason, which the RPC
// framework does not report.
base::Status ProbeListen() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::Err(std::string("listen tcp ") + kListenAddress + ": socket: " + ErrnoText(errno));
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(9047);
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  int rc = bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
  int err = errno;
  close(fd);
  if (rc != 0) {
    return base::Err(std::string("listen tcp ") + kListenAddress + ": bind: " + ErrnoText(err));
  }
  return base::Ok();
}

}  // namespace

bool RetryMethod(const std::string& method) {
  return method == "GET" || method == "HEAD" || method == "TRACE" || method == "DELETE" ||
         method == "OPTIONS";
}

std::vector<optutil::Flag> Config::Flags() {
  using namespace optutil;
  return {
      Bool("verbose", "APP_VERBOSE", "enable verbose logging", &Verbose),
      optutil::Duration("flush-interval", "APP_FLUSH_INTERVAL",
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
      optutil::Duration("backend-rate", "APP_BACKEND_RATE",
               "poll rate for backend operations e.g. mode checking or subscription polling "
               "(tollan, cvdb)",
               &Backend.Rate),
      String("backend-path", "APP_BACKEND_PATH", "path to location to store data (debug)",
             &Backend.Path),
      String("corvath-host", "APP_CORVATH_HOST", "corvath api host", &Corvath.Host),
      String("corvath-key-path", "APP_CORVATH_KEY_PATH",
             "path to a key for client cert auth with the corvath api", &Corvath.KeyPath),
      String("corvath-cert-path", "APP_CORVATH_CERT_PATH",
             "path to a cert for client cert auth with the corvath api", &Corvath.CertPath),
      String("corvath-ca-path", "APP_CORVATH_CA_PATH",
             "path to a ca that the corvath api's cert must be signed with", &Corvath.CAPath),
      Bool("corvath-insecure", "APP_CORVATH_INSECURE",
           "enables insecure mode i.e. disables server certificate verification",
           &Corvath.Insecure),
      Int("nmap-scan-concurrency", "APP_NMAP_SCAN_CONCURRENCY", "maximum number of concurrent scans",
          &NmapScan.Concurrency),
      optutil::Duration("nmap-scan-rate", "APP_NMAP_SCAN_RATE", "rate of polling corvath for nodes",
               &NmapScan.Rate),
      optutil::Duration("nmap-scan-limit", "APP_NMAP_SCAN_LIMIT", "maximum rate to scan each node",
               &NmapScan.Limit),
      optutil::Duration("nmap-scan-timeout", "APP_NMAP_SCAN_TIMEOUT",
               "timeout for performing corvath nodes api call", &NmapScan.Timeout),
      Int("nmap-scan-target-size", "APP_NMAP_SCAN_TARGET_SIZE",
          "exclude subnets with a prefix of less than this number of ones", &NmapScan.Target.Size),
      String("nmap-scan-target-zone", "APP_NMAP_SCAN_TARGET_ZONE",
             "restricts scanning to network interfaces in this firewall zone",
             &NmapScan.Target.Zone),
      Int("nmap-scan-target-count", "APP_NMAP_SCAN_TARGET_COUNT",
          "limits number of subnets to scan per node if greater than zero",
          &NmapScan.Target.Count),
  };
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

Service::Service(logutil::FieldLoggerPtr logger, logutil::FieldLoggerPtr platform)
    : log_(std::move(logger)), platform_(std::move(platform)) {}

Service::~Service() {
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
}

void Service::background(std::string name, std::function<base::Status()> fn) {
  if (!exit_) exit_.emplace();
  ++exits_;
  threads_.emplace_back([this, name = std::move(name), fn = std::move(fn), ch = *exit_] {
    log_->WithField("name", name)->Info("service started");
    base::Status st = fn();
    std::optional<base::Error> err;
    if (!st && st.error().Kind() != base::ErrorKind::kCanceled) err = st.error();
    if (err) log_->WithError(*err)->WithField("name", name)->Error("service error");
    log_->WithField("name", name)->Info("service stopped");
    (void)ch.Send(err);
  });
}

base::Status Service::awaitExit() {
  std::string text;
  for (int i = 0; i < exits_; ++i) {
    auto r = exit_->Recv();
    if (!r || !*r) continue;
    if (!text.empty()) text += " | ";
    text += (*r)->Text();
  }
  if (text.empty()) return base::Ok();
  return base::Err(std::move(text));
}

base::Status Service::Action() {
  Deferred deferred;
  auto [ctx, cancel] = base::WithCancel(base::Background());
  deferred.Add(cancel);
  if (cfg.Verbose) logutil::StandardWriter()->SetLevel(logutil::Level::kDebug);
  StartedAt = base::Clock::now();
  log_->Info("starting tsy-devices");
  deferred.Add([this] {
    log_->WithField("duration", base::Clock::now() - StartedAt)->Info("stopping tsy-devices");
  });
  if (cfg.Corvath.Host.empty()) return base::Err("no corvath host");

  // The connection has a scope of its own that ends only after it is closed, so that the
  // final writes of the device tasks at stop still reach the appliance.
  auto [connCtx, connCancel] = base::WithCancel(base::Background());
  cvapi::HTTPConfig httpCfg;
  httpCfg.Retry = [](const httputil::Request& req) { return RetryMethod(req.method); };
  httpCfg.Logger = log_;
  httpCfg.Insecure = cfg.Corvath.Insecure;
  httpCfg.TLS = cvapi::TLSConfig{cfg.Corvath.CertPath, cfg.Corvath.KeyPath, cfg.Corvath.CAPath};
  cvapi::Config cvCfg;
  cvCfg.Context = connCtx;
  cvCfg.BaseURL = "https://" + cfg.Corvath.Host;
  cvCfg.GracePeriod = std::chrono::seconds(10);
  cvCfg.ClientProvider = [httpCfg](const base::Context& c) { return httpCfg.ClientProvider(c); };
  auto conn = cvapi::Client::New(cvCfg);
  if (!conn) {
    connCancel();
    return base::Err(conn.error());
  }
  std::shared_ptr<cvapi::Client> client = *conn;
  deferred.Add([client, connCancel = connCancel] {
    (void)client->Close();
    connCancel();
  });

  device::Backend backend;
  bool readOnly = false;
  const std::string& type = cfg.Backend.Type;
  std::shared_ptr<tollan::Backend> tollanStore;  // lives until Action returns; never closed
  if (type == "cvdb") {
    auto store = cvdb::Backend::Open(log_, cfg.Backend.DSN, cfg.Backend.Rate);
    if (!store) return base::Err(store.error());
    std::shared_ptr<cvdb::Backend> db = *store;
    deferred.Add([db] { (void)db->Close(); });
    readOnly = db->IsReadOnly();
    if (readOnly) {
      backend.SetReadOnly(db);
    } else {
      backend.SetReadWrite(db);
    }
  } else if (type == "tollan") {
    auto store = tollan::Backend::New(log_, client, cfg.Corvath.Host, cfg.Backend.Rate);
    if (!store) return base::Err(store.error());
    tollanStore = *store;
    readOnly = tollanStore->IsReadOnly();
    if (readOnly) {
      backend.SetReadOnly(tollanStore);
    } else {
      backend.SetReadWrite(tollanStore);
    }
  } else if (type == "debug") {
    backend.SetReadWrite(kvstore::NewDebugStore(cfg.Backend.Path));
  } else {
    return base::Err("invalid backend type: " + base::Quote(type));
  }
  platform_
      ->WithFields({{"ro", readOnly}, {"rate", cfg.Backend.Rate}, {"type", cfg.Backend.Type}})
      ->Info("initialised backend");

  // Every named task ends the program scope when it returns.
  auto named = [this, cancel = cancel](std::string name, std::function<base::Status()> fn) {
    background(std::move(name), [fn = std::move(fn), cancel] {
      base::Status st = fn();
      cancel();
      return st;
    });
  };
  std::vector<std::thread> unnamed;
  auto finish = [&]() -> base::Status {
    base::Status st = awaitExit();
    for (auto& t : threads_) t.join();
    threads_.clear();
    for (auto& t : unnamed) t.join();
    return st;
  };

  named("backend", [&backend, ctx = ctx] { return backend.Run(ctx); });

  auto mgr = device::Manager::NewManager(log_, ctx, &backend, cfg.FlushInterval, cfg.RefreshRate);
  if (!mgr) {
    cancel();
    (void)finish();
    return base::Err(mgr.error());
  }
  std::unique_ptr<device::Manager> manager = std::move(*mgr);

  scantargets::VESKScanTargets targets;
  targets.Client = client;
  targets.Timeout = std::chrono::seconds(90);
  targets.Logger = log_;
  targets.Size = static_cast<int>(cfg.NmapScan.Target.Size);
  targets.Zone = cfg.NmapScan.Target.Zone;
  targets.Count = static_cast<int>(cfg.NmapScan.Target.Count);
  job::NmapScan job;
  job.GetNodes = job::NodeSource(client);
  job.Publisher = [m = manager.get()](const base::Context& c, const pellix::tessary::NmapScan& scan) {
    pellix::tessary::DevicesPublish_Request req;
    *req.mutable_nmap_scan() = scan;
    auto r = m->Publish(c, req);
    if (!r) return base::Status(base::Err(r.error()));
    return base::Status();
  };
  job.Logger = log_;
  job.Concurrency = static_cast<int>(std::clamp<int64_t>(cfg.NmapScan.Concurrency, INT32_MIN, INT32_MAX));
  job.Rate = cfg.NmapScan.Rate;
  job.Limit = cfg.NmapScan.Limit;
  job.Timeout = cfg.NmapScan.Timeout;
  job.TargetFunc = [targets](const base::Context& c, const job::CorvathNode& node) {
    return targets.Decide(c, node);
  };

  if (auto st = ProbeListen(); !st) {
    cancel();
    (void)finish();
    return st;
  }
  grpc::ServerBuilder builder;
  int port = 0;
  builder.AddListeningPort(kListenAddress, grpc::InsecureServerCredentials(), &port);
  // One listener per port, as a plain listen gives: a second process must not share it.
  builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
  DevicesRPC devicesRPC(*manager);
  auto devicesService = pellix::tessary::RegisterDevicesServer(builder, devicesRPC);
  auto jobService = pellix::tessary::job::RegisterNmapScanServer(builder, job);
  std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
  if (!server || port == 0) {
    cancel();
    (void)finish();
    return base::Err(std::string("listen tcp ") + kListenAddress + ": bind: address already in use");
  }

  named("grpc", [&server] {
    server->Wait();
    return base::Ok();
  });
  unnamed.emplace_back([&server, ctx = ctx] {
    ctx.Wait();
    server->Shutdown(std::chrono::system_clock::now());
  });
  named("manager", [&manager] {
    if (auto st = manager->Init(std::chrono::hours(6)); !st) return st;
    return manager->Run();
  });
  named("nmap_scan", [this, &backend, &job, ctx = ctx]() -> base::Status {
    while (!ctx.Done()) {
      auto [mode, sig] = backend.Watch();
      if (mode != device::BackendMode::kRW) {
        platform_->WithField("mode", device::String(mode))->Info("nmap scan disabled");
        base::Select({base::RecvCase(sig), base::DoneCase(ctx)});
        continue;
      }
      platform_->WithField("mode", device::String(mode))->Info("nmap scan enabled");
      auto [child, childCancel] = base::WithCancel(ctx);
      base::Chan<base::Status> result(1);
      std::thread run([&job, child = child, result] { (void)result.TrySend(job.Run(child)); });
      std::optional<base::Status> ran;
      base::Select({base::RecvCase(sig), base::RecvCase(result,
                                                        [&](std::optional<base::Status> r) {
                                                          if (r) ran = *r;
                                                        }),
                    base::DoneCase(ctx)});
      bool childOpen = !child.Done();
      childCancel();
      run.join();
      if (ran && !*ran && childOpen) return *ran;
    }
    return base::Err(*ctx.Err());
  });

  base::Chan<int> hup(1);
  auto hupWatch = base::SignalWatcher::Notify(hup, {SIGHUP});
  if (!hupWatch) {
    cancel();
    (void)finish();
    return base::Err(hupWatch.error());
  }
  deferred.Add([w = std::shared_ptr<base::SignalWatcher>(std::move(*hupWatch))] { w->Stop(); });
  unnamed.emplace_back([this, hup, ctx = ctx, client, cvCfg] {
    for (;;) {
      bool got = false;
      base::Select({base::RecvCase(hup, [&](auto) { got = true; }), base::DoneCase(ctx)});
      if (!got || ctx.Done()) return;
      if (auto st = client->Open(cvCfg); !st) {
        platform_->WithError(st.error())->Error("cv api reload error");
      } else {
        platform_->Info("cv api reload success");
      }
    }
  });

  base::Chan<int> stop(1);
  auto stopWatch = base::SignalWatcher::Notify(stop, {SIGINT, SIGTERM, SIGQUIT});
  if (!stopWatch) {
    cancel();
    (void)finish();
    return base::Err(stopWatch.error());
  }
  deferred.Add([w = std::shared_ptr<base::SignalWatcher>(std::move(*stopWatch))] { w->Stop(); });
  unnamed.emplace_back([stop, ctx = ctx, cancel = cancel] {
    bool got = false;
    base::Select({base::RecvCase(stop, [&](auto) { got = true; }), base::DoneCase(ctx)});
    if (got) cancel();
  });

  return finish();
}

int Main(int argc, const char* const* argv) {
  base::IgnoreSigpipe();
  logutil::StandardWriter()->SetLayout(logutil::TerminalLayout(2));
  logutil::FieldLoggerPtr platform = logutil::NewAdapter();
  logutil::grpclog::Route(platform);
  auto categorizer = std::make_shared<logutil::IgnoreDebugCategorizer>(
      std::make_shared<logutil::CallerCategorizer>(0));
  auto limited = logutil::Limit(platform, logutil::DevicesWindows(), categorizer);
  auto logger = std::make_shared<logutil::Chain>(platform, std::vector<logutil::ChainLoggerPtr>{limited});
  Service svc(logger, platform);
  optutil::App app = NewApp(svc.cfg);
  base::Status st = optutil::Run(app, argc, argv, [&] { return svc.Action(); });
  if (!st) platform->WithError(st.error())->Fatal("run error");
  return 0;
}

}  // namespace tsydevices
