#include "cmd/dellwyn-remote/dellwynremote.h"

#include <limits.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <memory>

#include "asyncio/executor.h"
#include "base/chan.h"
#include "base/fdwriter.h"
#include "base/process.h"
#include "base/strconv.h"
#include "base/uuid.h"
#include "cmd/dellwyn-remote/server/firewall.h"
#include "cmd/dellwyn-remote/server/front.h"
#include "cmd/dellwyn-remote/server/manager.h"
#include "cmd/dellwyn-remote/server/readiness.h"
#include "cmd/dellwyn-remote/service/executor/executor.h"
#include "cmd/dellwyn-remote/sessions/sessions.h"
#include "cmd/dellwyn-remote/stamp.h"
#include "cmd/dellwyn-remote/tasks.h"
#include "fwutil/firewalld.h"
#include "logutil/adapter.h"
#include "logutil/grpclog/grpclog.h"
#include "logutil/protolog/protolog.h"
#include "logutil/writer.h"
#include "netutil/ippool.h"
#include "pidfile/pidfile.h"
#include "progutil/exit.h"
#include "progutil/grpcserver/connserver.h"
#include "progutil/listen.h"
#include "progutil/program.h"
#include "progutil/start.h"
#include "rpcutil/process.h"

namespace dellwynremote {
namespace {

namespace remote = pellix::dellwyn::remote;

constexpr auto kReadinessInterval = std::chrono::seconds(30);
constexpr auto kPidInterval = std::chrono::seconds(1);

// An absolute, cleaned form of path, taken relative to the working directory.
base::Result<std::string> Absolute(const std::string& path) {
  std::error_code ec;
  std::filesystem::path p = std::filesystem::absolute(path, ec);
  if (ec) return base::Err(ec.message());
  std::string out = p.lexically_normal().string();
  if (out.size() > 1 && out.ends_with('/')) out.pop_back();
  return out;
}

// What one run of the server opens, in start-up order; released in the reverse order once
// every task has ended (the servers before the manager they call).
struct Parts {
  std::string socketPath;
  std::string pidPath;
  std::string scriptDir;
  std::shared_ptr<service::Executor> executor;
  std::shared_ptr<netutil::IPPool> pool;
  remote::Config config;
  std::shared_ptr<fwutil::Firewalld> link;
  std::shared_ptr<service::Firewall> firewall;
  server::FirewalldStarter starter;
  base::Chan<bool> readiness;
  std::shared_ptr<server::Manager> manager;
  std::unique_ptr<server::Sessions> sessions;
  std::unique_ptr<server::System> unixSystem;
  std::unique_ptr<server::System> tcpSystem;
  int unixFd = -1;
  int tcpFd = -1;
  std::shared_ptr<progutil::grpcserver::ConnServer> unixServer;
  std::shared_ptr<progutil::grpcserver::ConnServer> tcpServer;
};

class Start {
 public:
  Start(const Settings& s, const std::vector<std::string>& words, logutil::FieldLoggerPtr log,
        progutil::Program& prog)
      : s_(s), words_(words), log_(std::move(log)), prog_(prog) {}

  // The start-up order; each failing step has logged why.
  base::Status Run() {
    Parts& parts = prog_.Keep(std::make_unique<Parts>());
    p_ = &parts;
    for (auto step : {&Start::SharedExecutor, &Start::SocketPath, &Start::PidFile,
                      &Start::ScriptDir, &Start::Executor, &Start::Pool, &Start::Firewall,
                      &Start::NewManager, &Start::Listen, &Start::Serve}) {
      if (auto st = (this->*step)(); !st) return st;
    }
    Readiness();
    return RunManager();
  }

 private:
  base::Status Fail(const char* msg, const base::Error& err, logutil::Fields fields = {}) const {
    log_->WithFields(std::move(fields))->WithError(err)->Error(msg);
    return base::Err(err);
  }

  // What waits (the hook scripts, iptables) is watched by the shared executor; the handlers
  // run on the framework's threads and block nowhere, so the program has no call pool. Started
  // first: an executor the system refuses threads ends the start with the error.
  base::Status SharedExecutor() {
    if (auto st = prog_.StartExecutor(asyncio::DefaultThreads()); !st) {
      return Fail("start error", st.error());
    }
    return base::Ok();
  }

  base::Status SocketPath() {
    auto abs = Absolute(s_.SocketPath);
    if (!abs) return Fail("socket error", abs.error());
    p_->socketPath = *abs;
    (void)std::remove(abs->c_str());
    return base::Ok();
  }

  // Writes the pid file and starts its watcher: every second the file must still name this
  // process, else the program's scope ends.
  base::Status PidFile() {
    auto abs = Absolute(s_.PidPath);
    if (!abs) return Fail("pid error", abs.error());
    p_->pidPath = *abs;
    (void)std::remove(abs->c_str());
    if (auto st = pidfile::New(*abs); !st) return Fail("pid error", st.error());
    GoWatchPidFile(prog_, *abs, kPidInterval, log_);
    return base::Ok();
  }

  // The hook scripts lie in the directory of the program's first word.
  base::Status ScriptDir() {
    std::string dir = std::filesystem::path(words_.empty() ? "" : words_[0]).parent_path();
    if (dir.empty()) dir = ".";
    if (::chdir(dir.c_str()) != 0) {
      return Fail("chdir error", base::Error("chdir " + dir + ": " + std::strerror(errno)));
    }
    char buf[PATH_MAX];
    if (::getcwd(buf, sizeof(buf)) == nullptr) {
      return Fail("getwd error", base::Error(std::string("getwd: ") + std::strerror(errno)));
    }
    p_->scriptDir = buf;
    return base::Ok();
  }

  base::Status Executor() {
    auto out = std::make_shared<base::FdWriter>(1);
    auto ex = executor::New(p_->scriptDir, out, out);
    if (!ex) return Fail("executor error", ex.error());
    p_->executor = *ex;
    return base::Ok();
  }

  base::Status Pool() {
    auto pool = netutil::NewIPPool(s_.BridgeIP);
    if (!pool) return Fail("ip pool error", pool.error());
    p_->pool = *pool;
    return base::Ok();
  }

  // Firewalld over D-Bus, falling back to iptables, or iptables alone.
  base::Status Firewall() {
    remote::Config& cfg = p_->config;
    cfg.set_bridge_ip(s_.BridgeIP);
    cfg.set_listen_address(s_.ListenAddress);
    cfg.set_socket_path(p_->socketPath);
    cfg.set_pid_path(p_->pidPath);
    auto dbus = base::ParseBool(s_.FirewalldDbus);
    if (!dbus) return Fail("firewalld dbus error", dbus.error(), {{"reason", "config"}});
    cfg.set_firewalld_dbus(*dbus);
    auto direct = std::make_shared<server::Direct>();
    if (!*dbus) {
      p_->firewall = direct;
      return base::Ok();
    }
    p_->link = std::make_shared<fwutil::Firewalld>();
    std::shared_ptr<server::Firewalld> fw = server::NewFirewalld(p_->link, direct);
    p_->firewall = fw;
    p_->starter = [fw, ex = p_->executor, log = log_](const base::Context& ctx, int count,
                                                      base::Duration interval) {
      return server::StartFirewalldDbus(ctx, count, interval, ex, fw, log);
    };
    return base::Ok();
  }

  base::Status NewManager() {
    server::Collaborators with;
    with.logger = log_;
    with.sessions = sessions::NewSessionMap();
    with.addresses = std::make_shared<service::AddressesOf<netutil::IPPool>>(p_->pool);
    with.executor = p_->executor;
    with.firewall = p_->firewall;
    with.generate_uuid = [] { return base::NewUUID(); };
    with.readiness = p_->readiness;
    p_->manager = std::make_shared<server::Manager>(prog_.Ctx(), BuildMetadata(), p_->config,
                                                    std::move(with));
    p_->sessions = std::make_unique<server::Sessions>(*p_->manager);
    p_->unixSystem = std::make_unique<server::System>(*p_->manager, server::Listener::kUnixSocket);
    p_->tcpSystem = std::make_unique<server::System>(*p_->manager, server::Listener::kTcp);
    return base::Ok();
  }

  // The Unix socket, then TCP; closing them leaves the socket file in place.
  base::Status Listen() {
    auto ufd = progutil::ListenUnix(p_->socketPath);
    if (!ufd) return Fail("listen error", ufd.error(), {{"socket", "unix"}});
    p_->unixFd = *ufd;
    prog_.Defer([fd = *ufd] { ::close(fd); });
    std::string address = s_.ListenAddress.empty() ? ":0" : s_.ListenAddress;
    auto tfd = progutil::ListenTCP(address);
    if (!tfd) return Fail("listen error", tfd.error(), {{"socket", "tcp"}});
    p_->tcpFd = *tfd;
    prog_.Defer([fd = *tfd] { ::close(fd); });
    return base::Ok();
  }

  // One server per listener: the Unix socket's serves the firewall calls, the TCP one's does
  // not. Each closes a connection whose client has not sent its preface and first frame within
  // the framework's handshake deadline, so that stalled callers do not hold descriptors.
  base::Status Serve() {
    auto build = [&](server::System& system,
                     std::shared_ptr<progutil::grpcserver::ConnServer>& out) -> base::Status {
      auto srv = std::make_shared<progutil::grpcserver::ConnServer>();
      srv->SetPrefaceDeadline(progutil::grpcserver::ConnServer::kHandshakeDeadline);
      srv->Keep(remote::RegisterSystemServer(srv->Builder(), system));
      srv->Keep(remote::RegisterSessionsServer(srv->Builder(), *p_->sessions));
      if (auto st = srv->Start(); !st) return Fail("serve error", st.error());
      out = std::move(srv);
      return base::Ok();
    };
    if (auto st = build(*p_->unixSystem, p_->unixServer); !st) return st;
    if (auto st = build(*p_->tcpSystem, p_->tcpServer); !st) return st;
    GoServe(prog_, "unix", p_->unixServer, p_->unixFd, log_);
    GoServe(prog_, "tcp", p_->tcpServer, p_->tcpFd, log_);
    return base::Ok();
  }

  void Readiness() {
    server::System* system = p_->unixSystem.get();
    // The readiness task is a thread of its own: it waits for the reset's completion.
    server::ResetFunc reset = [system](const base::Context& ctx) -> base::Status {
      base::Chan<base::Status> ended(1);
      system->Reset(ctx, remote::SystemResetRequest(),
                    rpcutil::UnaryDone<remote::SystemResetResponse>(
                        [ended](base::Result<remote::SystemResetResponse> r) {
                          (void)ended.TrySend(r ? base::Status() : base::Err(r.error()));
                        }));
      return *ended.Recv();
    };
    prog_.Go("readiness", [readiness = p_->readiness, reset, starter = p_->starter,
                           log = log_](const base::Context& ctx) {
      server::ReadinessWorker(ctx, kReadinessInterval, readiness, reset, starter, log);
      return base::Status(base::Ok());
    });
  }

  // A stop signal: the manager stops taking requests, then both servers stop, gracefully
  // (calls in progress complete) on SIGINT and at once on SIGTERM and SIGQUIT; then the
  // program's scope ends. What the handler uses it owns: a signal may come at the very end.
  base::Status StopOnSignals() {
    return prog_.StopOnSignals(
        [manager = p_->manager, servers = std::vector{p_->unixServer, p_->tcpServer}](int signo) {
          manager->Stop(signo);
          for (const auto& srv : servers) {
            if (signo == SIGINT) {
              srv->GracefulStop();
            } else {
              srv->Stop();
            }
          }
        });
  }

  // The manager on the start-up task. After a stop signal it returns OK and the program's scope
  // ends once the servers have stopped; the end of the scope ends it with the scope's error.
  base::Status RunManager() {
    if (auto st = StopOnSignals(); !st) return Fail("run error", st.error());
    base::Status st = p_->manager->Run();
    if (!st) {
      prog_.Cancel();
      log_->WithError(st.error())->Error("run error");
      return st;
    }
    return base::Ok();
  }

  const Settings& s_;
  const std::vector<std::string>& words_;
  logutil::FieldLoggerPtr log_;
  progutil::Program& prog_;
  Parts* p_ = nullptr;
};

// The last element of a slash-separated path.
std::string BaseName(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

Settings ReadSettings(const optutil::EnvLookup& lookup) {
  Settings s;
  auto read = [&](const char* name, std::string* field) {
    if (auto v = optutil::EnvValue(name, lookup)) *field = std::move(*v);
  };
  std::string verbose;
  read("APP_VERBOSE", &verbose);
  auto b = base::ParseBool(verbose);
  s.Verbose = b && *b;
  read("APP_BRIDGE_IP", &s.BridgeIP);
  read("APP_LISTEN_ADDRESS", &s.ListenAddress);
  read("APP_SOCKET_PATH", &s.SocketPath);
  read("APP_PID_PATH", &s.PidPath);
  read("APP_FIREWALLD_DBUS", &s.FirewalldDbus);
  return s;
}

base::Status RunServer(const Settings& settings, const std::vector<std::string>& words,
                       const logutil::FieldLoggerPtr& log) {
  progutil::Program prog;
  return prog.Run([&](progutil::Program& p) { return Start(settings, words, log, p).Run(); });
}

int Main(int argc, const char* const* argv) {
  progutil::Start();
  rpcutil::SkipLockOrderCheck();
  const Settings settings = ReadSettings();
  const auto& writer = logutil::StandardWriter();
  writer->SetLayout(logutil::Layout::kText);
  writer->SetBareEmpty(true);
  if (settings.Verbose) writer->SetLevel(logutil::Level::kDebug);
  logutil::FieldLoggerPtr log = logutil::NewAdapter();
  logutil::grpclog::Route(log);
  // The protocol runtime logs for every message a caller sends that does not parse: through the
  // program's logger, in its format.
  logutil::protolog::Route(log);

  std::vector<std::string> words(argv, argv + argc);
  base::Status st;
  if (!words.empty() && BaseName(words[0]) == "dellwyn-remote-cli") {
    st = RunClient(settings, words, log);
  } else if (words.size() >= 2 && words[1] == "cli") {
    st = RunClient(settings, std::vector<std::string>(words.begin() + 1, words.end()), log);
  } else {
    st = RunServer(settings, words, log);
  }
  // Every failure has been logged where it happened.
  return progutil::Exit(st, [](const base::Error&) {});
}

}  // namespace dellwynremote
