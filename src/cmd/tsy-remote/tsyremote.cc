#include "cmd/tsy-remote/tsyremote.h"

#include <algorithm>
#include <charconv>
#include <memory>
#include <thread>

#include "asyncio/callpool.h"
#include "asyncio/executor.h"
#include "asyncio/slots.h"
#include "base/process.h"
#include "base/quote.h"
#include "base/strconv.h"
#include "base/thread.h"
#include "cmd/tsy-remote/server.h"
#include "cmd/tsy-remote/tunnel.h"
#include "crypto/password.h"
#include "dockerapi/client.h"
#include "dockerapi/engine.h"
#include "logutil/adapter.h"
#include "logutil/grpclog/grpclog.h"
#include "logutil/limit.h"
#include "logutil/protolog/protolog.h"
#include "logutil/writer.h"
#include "pellix/tessary/remote.h"
#include "progutil/exit.h"
#include "progutil/grpcserver/grpcserver.h"
#include "progutil/program.h"
#include "progutil/start.h"
#include "rpcutil/process.h"

namespace tsyremote {
namespace {

// What a caller may send on one stream ahead of what the tunnel has taken: a fixed window in
// place of the framework's estimate of the link (which grew to about 8 MiB per stream), so
// that an upload toward a device that does not read holds that much at most. 1 MiB keeps a
// 100 Mbit/s link busy up to a round trip of 80 ms.
constexpr int kStreamWindow = 1 << 20;

// The one named task, "grpc", logs only its failure.
progutil::TaskHooks TaskLines(const logutil::FieldLoggerPtr& log) {
  progutil::TaskHooks hooks;
  hooks.failed = [log](const std::string&, const base::Error& err) {
    log->WithError(err)->Error("serve error");
  };
  return hooks;
}

}  // namespace

Settings ReadSettings(const optutil::EnvLookup& lookup) {
  auto get = [&](const char* name) { return optutil::EnvValue(name, lookup).value_or(""); };
  Settings s;
  auto verbose = base::ParseBool(get("APP_VERBOSE"));
  s.Verbose = verbose && *verbose;
  s.Sessions.ModuleName = get("APP_MODULE_NAME");
  s.Sessions.ModuleVersion = get("APP_MODULE_VERSION");
  s.Sessions.ServiceName = get("APP_SERVICE_NAME");
  s.Sessions.GuacamoleImage = get("APP_GUACAMOLE_IMAGE");
  s.Sessions.GuacdImage = get("APP_GUACD_IMAGE");
  s.Sessions.SshttydImage = get("APP_SSHTTYD_IMAGE");
  s.NmapConcurrency = get("APP_NMAP_CONCURRENCY");
  s.Engine =
      dockerapi::OptionsFromEnv([&](const char* name) { return optutil::EnvValue(name, lookup); });
  return s;
}

base::Result<size_t> NmapConcurrency(const std::string& text, size_t cores) {
  if (text.empty()) return std::max<size_t>(cores, 1);
  size_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size() || n == 0) {
    return base::Err("invalid APP_NMAP_CONCURRENCY " + base::Quote(text) +
                     ": want a whole number of 1 or more");
  }
  return n;
}

// What one run opens, in start-up order. The program keeps it until every task has ended; the
// server's session manager itself is closed by a closer, after the RPC server is gone.
struct Config::Parts {
  Parts(std::shared_ptr<Server> s, const std::string& addr) : server(std::move(s)), grpc(addr) {}
  std::shared_ptr<Server> server;
  progutil::grpcserver::Server grpc;
};

Config::Config(logutil::FieldLoggerPtr logger, const Settings& s)
    : log_(std::move(logger)), settings_(s) {}

base::Status Config::Run(const base::Context& ctx) {
  progutil::Program prog(TaskLines(log_), ctx);
  return prog.Run([this](progutil::Program& p) { return Start(p); });
}

// The start-up order. A step that fails ends the start; the program then stops what was
// started and closes what was opened, in the reverse order.
base::Status Config::Start(progutil::Program& prog) {
  auto nmaps = NmapConcurrency(settings_.NmapConcurrency, std::thread::hardware_concurrency());
  if (!nmaps) return base::Err(nmaps.error());
  if (auto st = prog.StopOnSignals(); !st) return st;
  // The shared executor carries the calls' completions and the sessions' status tasks. The
  // call pool stays for the serving glue, though no method of Remote runs on it here (the
  // tunnel's handlers serve the two that would).
  if (auto st = prog.StartExecutor(asyncio::ThreadsBesideRpc()); !st) return st;
  // What the allocator keeps free beyond 16 MiB goes back to the system, checked every 10 s:
  // what many exchanges held at once (such as uploads waiting for their devices) is given back
  // after they left, and the program comes back to about its size at rest.
  prog.GiveBackFreedMemory(std::chrono::seconds(10), 16 << 20);
  if (auto st =
          prog.StartCallPool(asyncio::CallPool::DefaultThreads(), asyncio::CallPool::kDefaultQueue);
      !st) {
    return st;
  }
  auto engine = OpenEngine(prog);
  if (!engine) return base::Err(engine.error());
  auto server = std::make_shared<Server>(log_, asyncio::Slots::New(*nmaps));
  server->Settings = settings_.Sessions;
  server->DockerClient = dockerapi::Engine{*engine};
  prog.Defer([this, server] {
    if (auto st = server->Close(); !st) log_->WithError(st.error())->Error("server close error");
  });
  Parts& parts = prog.Keep(std::make_unique<Parts>(server, ListenAddress));
  StartManager(prog, parts);
  return Serve(prog, parts);
}

// The container-engine client from the engine's standard environment variables, its API
// version asked of the engine (a failed ask leaves the client's own); closed on the way out.
base::Result<std::shared_ptr<dockerapi::Client>> Config::OpenEngine(progutil::Program& prog) {
  auto client = dockerapi::Client::New(settings_.Engine);
  if (!client) {
    log_->WithError(client.error())->Error("docker client error");
    return base::Err(client.error());
  }
  std::shared_ptr<dockerapi::Client> engine = std::move(*client);
  (void)engine->NegotiateAPIVersion(prog.Ctx());
  prog.Defer([engine] { engine->Close(); });
  return engine;
}

// The manager starts its controllers on a thread of its own while the listener opens; every
// operation of the manager waits for that start itself.
void Config::StartManager(progutil::Program& prog, Parts& parts) {
  auto init = base::StartThread("session manager start", [m = parts.server] { m->Init(); });
  if (!init) {
    // Without a thread of its own the start runs here, before the listener opens.
    parts.server->Init();
    return;
  }
  auto t = std::make_shared<std::thread>(std::move(*init));
  prog.Defer([t] { t->join(); });
}

// Remote on the listen address; the "grpc" task serves until the program scope ends, then
// stops the server at once: open calls are cut off.
base::Status Config::Serve(progutil::Program& prog, Parts& parts) {
  progutil::grpcserver::Server& grpc = parts.grpc;
  grpc.Keep(pellix::tessary::RegisterRemoteServer(grpc.Builder(), *parts.server,
                                                  TunnelHandlers(parts.server)));
  grpc.Builder().AddChannelArgument(GRPC_ARG_HTTP2_BDP_PROBE, 0);
  grpc.Builder().AddChannelArgument(GRPC_ARG_HTTP2_STREAM_LOOKAHEAD_BYTES, kStreamWindow);
  if (auto st = grpc.Start(); !st) {
    log_->WithError(st.error())->WithField("address", ListenAddress)->Error("tcp listen error");
    return st;
  }
  prog.Go("grpc", [&grpc](const base::Context& ctx) { return grpc.Serve(ctx); });
  // A serving task that could not start has ended the run already: the program never served,
  // so it does not say that it does.
  if (!prog.Ctx().Done()) LogInitComplete();
  return base::Ok();
}

void Config::LogInitComplete() {
  log_->WithFields({{"listen_address", ListenAddress},
                    {"module_name", settings_.Sessions.ModuleName},
                    {"module_version", settings_.Sessions.ModuleVersion},
                    {"service_name", settings_.Sessions.ServiceName},
                    {"guacamole_image", settings_.Sessions.GuacamoleImage},
                    {"guacd_image", settings_.Sessions.GuacdImage},
                    {"sshttyd_image", settings_.Sessions.SshttydImage},
                    {"grpc_services", pellix::tessary::Remote::service_full_name()}})
      ->Info("init complete");
}

int Main() {
  progutil::Start();
  base::KeepFreedMemory();  // bodies pass in runs of 32 KiB
  rpcutil::SkipLockOrderCheck();
  crypto::CheckRandomSource();
  logutil::StandardWriter()->SetLayout(logutil::TerminalLayout(2));
  logutil::FieldLoggerPtr platform = logutil::NewAdapter();
  logutil::grpclog::Route(platform);
  logutil::FieldLoggerPtr logger = logutil::LimitedChain(platform, logutil::RemoteWindows());
  // The protocol runtime logs for every message a caller sends that does not parse: through the
  // rate-limited logger, so that callers cannot flood the log.
  logutil::protolog::Route(logger);
  const Settings settings = ReadSettings();
  if (settings.Verbose) logutil::StandardWriter()->SetLevel(logutil::Level::kDebug);
  Config cfg(logger, settings);
  base::Status st = cfg.Run(base::Background());
  return progutil::Exit(
      st, [&](const base::Error& err) { platform->WithError(err)->Fatal("run error"); });
}

}  // namespace tsyremote
