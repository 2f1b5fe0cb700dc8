#include "cmd/tsy-auth/tsyauth.h"

#include <algorithm>
#include <iterator>
#include <memory>
#include <optional>

#include "asyncio/executor.h"
#include "base/process.h"
#include "cmd/tsy-auth/server/server.h"
#include "cvapi/client.h"
#include "cvapi/http_config.h"
#include "logutil/adapter.h"
#include "logutil/grpclog/grpclog.h"
#include "logutil/protolog/protolog.h"
#include "logutil/writer.h"
#include "pellix/tessary/auth.h"
#include "progutil/exit.h"
#include "progutil/grpcserver/grpcserver.h"
#include "progutil/start.h"
#include "rpcutil/process.h"

namespace tsyauth {
namespace {

constexpr const char* kListenAddress = "0.0.0.0:9046";
constexpr base::Duration kRequestTimeout = std::chrono::seconds(300);

}  // namespace

std::vector<optutil::Flag> Config::Flags() {
  using namespace optutil;
  std::vector<Flag> flags = {
      Bool("verbose", "APP_VERBOSE", "enable verbose logging", &Verbose),
      String("private-key", "AUTH_PRIVATE_KEY", "private key", &PrivateKey),
  };
  std::ranges::move(Corvath.Flags(), std::back_inserter(flags));
  return flags;
}

optutil::App NewApp(Config& cfg) {
  optutil::App app;
  app.name = "tsy-auth";
  app.usage = "Tessary auth service";
  app.version = "1.1.2";
  app.description =
      "Service which manages Tessary authentication,\n"
      "including generation and validation of auth tokens.";
  // Made before the options are read, so help never shows a value as a default.
  app.flags = cfg.Flags();
  return app;
}

// What one run opens, in start-up order; released once serving has ended, the server first.
struct Service::Parts {
  std::shared_ptr<cvapi::Client> client;
  std::shared_ptr<httputil::Doer> user;
  std::optional<server::Server> auth;
  progutil::grpcserver::Server grpc{kListenAddress};
};

base::Status Service::Action() {
  progutil::Program prog;
  return prog.Run([this](progutil::Program& p) { return Start(p); });
}

// The start-up order. A step that fails ends the start; what was opened is closed in the
// reverse order: the appliance connection, then the stop line, then the connection's scope.
base::Status Service::Start(progutil::Program& prog) {
  auto [connCtx, connCancel] = base::WithCancel(base::Background());
  prog.Defer(connCancel);
  StartedAt = base::Clock::now();
  log_->WithFields({{"corvath_host", cfg.Corvath.Host}, {"verbose", cfg.Verbose}})
      ->Info("starting tsy-auth");
  prog.Defer([this] {
    log_->WithFields({{"corvath_host", cfg.Corvath.Host},
                      {"duration", base::Clock::now() - StartedAt},
                      {"verbose", cfg.Verbose}})
        ->Info("stopping tsy-auth");
  });
  if (cfg.PrivateKey.empty()) return base::Err("missing private key");
  // The calls' steps run on the shared executor where the appliance's answers land, started
  // before the clients that use it: an executor the system refuses threads ends the start with
  // the error, where one made at the first use would end the process.
  if (auto st = prog.StartExecutor(asyncio::DefaultThreads()); !st) return st;
  Parts& parts = prog.Keep(std::make_unique<Parts>());
  std::string base = cfg.Corvath.BaseURL();
  auto user = server::NewCVUserClient(base, cfg.Corvath.Insecure, cfg.Corvath.CAPath);
  if (!user) return base::Err(user.error());
  parts.user = *user;
  if (auto st = OpenAppliance(prog, parts, connCtx); !st) return st;
  parts.auth.emplace(server::Config{base + "/api/v3.7/", cfg.PrivateKey, parts.user,
                                    server::CertAPIOf(parts.client), nullptr});
  return Serve(prog, parts);
}

// The certificate connection: every request may be retried.
base::Status Service::OpenAppliance(progutil::Program& prog, Parts& parts,
                                    const base::Context& ctx) {
  cvapi::HTTPConfig http = cfg.Corvath.HTTP();
  http.Retry = [](const httputil::Request&) { return true; };
  http.Logger = log_;
  http.Timeout = kRequestTimeout;
  cvapi::Config cv;
  cv.Context = ctx;
  cv.BaseURL = http.URL;
  cv.GracePeriod = std::chrono::seconds(10);
  cv.ClientProvider = [http](const base::Context& c) { return http.ClientProvider(c); };
  auto conn = cvapi::Client::New(cv);
  if (!conn) return base::Err(conn.error());
  parts.client = *conn;
  prog.Defer([client = parts.client] { (void)client->Close(); });
  return base::Ok();
}

// Auth on 0.0.0.0:9046. The "grpc" task serves until the program scope ends, which nothing
// but the end of the process does.
base::Status Service::Serve(progutil::Program& prog, Parts& parts) {
  progutil::grpcserver::Server& grpc = parts.grpc;
  grpc.Keep(pellix::tessary::RegisterAuthServer(grpc.Builder(), *parts.auth));
  if (auto st = grpc.Start(); !st) return st;
  prog.Go("grpc", [&grpc](const base::Context& ctx) { return grpc.Serve(ctx); });
  return base::Ok();
}

int Main(int argc, const char* const* argv) {
  base::KeepFreedMemory();  // a token check per proxied request, on every RPC thread
  progutil::Start();
  rpcutil::SkipLockOrderCheck();
  // Info always: the verbose option changes no level.
  logutil::StandardWriter()->SetLayout(logutil::TerminalLayout(2));
  logutil::FieldLoggerPtr log = logutil::NewAdapter();
  logutil::grpclog::Route(log);
  // The protocol runtime logs for every message a caller sends that does not parse: through the
  // program's logger, in its format.
  logutil::protolog::Route(log);
  Service svc(log);
  optutil::App app = NewApp(svc.cfg);
  base::Status st = optutil::Run(app, argc, argv, [&] { return svc.Action(); });
  return progutil::Exit(st, [&](const base::Error& err) { log->Fatal(err.Text()); });
}

}  // namespace tsyauth
