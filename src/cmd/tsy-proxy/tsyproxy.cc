#include "cmd/tsy-proxy/tsyproxy.h"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <grpcpp/create_channel.h>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>

#include "asyncio/executor.h"
#include "base/chan.h"
#include "base/oserror.h"
#include "base/process.h"
#include "base/quote.h"
#include "base/strconv.h"
#include "cmd/tsy-proxy/cccache/cccache.h"
#include "cmd/tsy-proxy/front.h"
#include "logutil/adapter.h"
#include "logutil/limit.h"
#include "logutil/writer.h"
#include "optutil/optutil.h"
#include "progutil/exit.h"
#include "progutil/listen.h"
#include "progutil/program.h"
#include "progutil/start.h"
#include "rpcutil/process.h"

namespace tsyproxy {

base::Result<int> InitUnixSocket(const std::string& path, const std::string& owner) {
  std::error_code ec;
  std::filesystem::path abs = std::filesystem::absolute(path, ec);
  if (ec) return base::Err(base::Error("Couldn't resolve socket path: " + ec.message()));
  ::unlink(abs.c_str());
  auto fd = progutil::ListenUnix(abs.string());
  if (!fd) return base::Err(base::Error("Couldn't listen on socket: " + fd.error().Text()));
  auto fail = [&](std::string text) {
    ::close(*fd);
    return base::Err(base::Error(std::move(text)));
  };
  std::vector<char> buf(16384);
  struct passwd pw {};
  struct passwd* found = nullptr;
  const int rc = ::getpwnam_r(owner.c_str(), &pw, buf.data(), buf.size(), &found);
  if (rc != 0 || found == nullptr) {
    const std::string why = rc != 0 ? base::ErrnoText(rc) : "user: unknown user " + owner;
    return fail("Couldn't get username " + owner + ": " + why);
  }
  // The socket's group is the owner's primary group, so that a front web server in that
  // group may use the socket.
  if (::chown(abs.c_str(), pw.pw_uid, pw.pw_gid) != 0) {
    return fail("Couldn't change owner of sock: chown " + abs.string() + ": " +
                base::ErrnoText(errno));
  }
  if (::chmod(abs.c_str(), 0660) != 0) {
    return fail("Couldn't change permissions of sock: chmod " + abs.string() + ": " +
                base::ErrnoText(errno));
  }
  return *fd;
}

namespace {

[[noreturn]] void Abort(const std::string& text) {
  const std::string line = text + "\n";
  (void)!::write(2, line.data(), line.size());
  progutil::ExitNow(2);
}

// A time limit from the environment: def when unset or empty, zero for none.
base::Duration TimeLimit(const logutil::FieldLoggerPtr& log, const char* name, base::Duration def) {
  const std::optional<std::string> v = optutil::EnvValue(name);
  if (!v) return def;
  auto d = base::ParseDuration(*v);
  if (!d) log->Fatal(std::string("invalid ") + name + ": " + d.error().Text());
  if (*d < base::Duration::zero()) {
    log->Fatal(std::string("invalid ") + name + ": negative duration " + base::Quote(*v));
  }
  return *d;
}

}  // namespace

int Main() {
  progutil::Start();
  // Bodies pass in runs of 32 KiB, allocated and freed on every thread's heap by the RPC
  // framework and the tunnel.
  base::KeepFreedMemory();
  rpcutil::SkipLockOrderCheck();
  const auto& writer = logutil::StandardWriter();
  writer->SetLayout(logutil::Layout::kText);
  writer->SetLevel(logutil::Level::kDebug);
  logutil::FieldLoggerPtr log = logutil::NewAdapter();

  // The token service's connection is made in the background and re-made when lost.
  std::shared_ptr<grpc::Channel> authConn =
      grpc::CreateChannel(kAuthTarget, grpc::InsecureChannelCredentials());
  if (authConn == nullptr) Abort(std::string("grpc: cannot dial ") + kAuthTarget);
  std::shared_ptr<pellix::tessary::Auth::StubInterface> auth =
      pellix::tessary::Auth::NewStub(authConn);

  const std::optional<std::string> path = optutil::EnvValue("PROXY_SOCK_PATH");
  if (!path) log->Fatal("PROXY_SOCK_PATH was not set");
  const std::optional<std::string> owner = optutil::EnvValue("PROXY_SOCK_OWNER");
  if (!owner) log->Fatal("PROXY_SOCK_OWNER was not set");
  const base::Duration idle = TimeLimit(log, "PROXY_IDLE_TIMEOUT", kDefaultIdleTimeout);
  const base::Duration head = TimeLimit(log, "PROXY_HEADER_TIMEOUT", kDefaultHeaderTimeout);
  auto fd = InitUnixSocket(*path, *owner);
  if (!fd) log->Fatal(fd.error().Text());
  // What serving logs, callers can repeat (accept errors, failed token checks): those lines
  // are limited per call site; debug lines are not.
  logutil::FieldLoggerPtr served = logutil::LimitedChain(log, logutil::RemoteWindows());

  progutil::Program prog;
  base::Status st = prog.Run([&](progutil::Program& p) -> base::Status {
    if (auto s = p.StartExecutor(asyncio::ThreadsBesideRpc()); !s) return s;
    // What the allocator keeps free (KeepFreedMemory) beyond about 64 MiB goes back to the
    // system, checked every 10 s: what many connections held at once, such as the answer runs
    // waiting for clients that stopped reading, is given back after they left.
    p.GiveBackFreedMemory(std::chrono::seconds(10), 64 << 20);
    auto cache =
        std::make_shared<cccache::ClientConnCache>(std::make_shared<cccache::GrpcDialer>());
    Proxy::Options opts;
    opts.auth = auth;
    opts.log = served;
    opts.idle_timeout = idle;
    opts.header_timeout = head;
    opts.connect = [cache](const Auth& a)
        -> base::Result<std::shared_ptr<pellix::tessary::Remote::StubInterface>> {
      auto conn = cache->Get(a.Node, cccache::DialTarget(a.Remote, kNodePort));
      if (!conn) return base::Err(conn.error());
      return conn->remote;
    };
    auto proxy = Proxy::New(std::move(opts));
    // The listener closes on the way out; the socket file stays.
    p.Defer([proxy] { proxy->Stop(); });
    base::Chan<base::Error> ended(1);
    proxy->Serve(*fd, [ended](base::Error err) { ended.TrySend(std::move(err)); });
    p.Go("http", [ended](const base::Context& ctx) -> base::Status {
      auto err = ended.Recv(ctx);
      if (!err) return base::Err(err.error());
      return base::Err(*err);
    });
    return base::Ok();
  });
  // Serving has ended, whatever the reason: that is the program's end.
  Abort(st ? std::string("http: Server closed") : st.error().Text());
}

}  // namespace tsyproxy
