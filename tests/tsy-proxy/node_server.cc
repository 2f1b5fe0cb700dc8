// A node for the proxy's black-box tests: the tunnel's node half served as Remote on the
// address given (default 0.0.0.0:9045), logging on standard error (at debug when NODE_VERBOSE
// is set), until SIGTERM or SIGINT.
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server_builder.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>

#include "asyncio/executor.h"
#include "base/process.h"
#include "logutil/adapter.h"
#include "logutil/writer.h"
#include "pellix/tessary/http/node.h"
#include "pellix/tessary/remote.h"
#include "rpcutil/process.h"

int main(int argc, char** argv) {
  const std::string address = argc > 1 ? argv[1] : "0.0.0.0:9045";
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  signal(SIGPIPE, SIG_IGN);
  // The node program's process settings.
  base::KeepFreedMemory();
  rpcutil::SkipLockOrderCheck();

  // Debug lines (every frame of every stream) only when asked for, as the node program does.
  if (std::getenv("NODE_VERBOSE") != nullptr) {
    logutil::StandardWriter()->SetLevel(logutil::Level::kDebug);
  }
  if (!asyncio::StartShared(asyncio::ThreadsBesideRpc())) return 1;
  int rc = 0;
  {
    pellix::tessary::http::NodeTunnel tunnel(
        {.logger = logutil::NewAdapter(), .heartbeat = nullptr, .transport = nullptr});
    pellix::tessary::UnimplementedRemoteServer impl;
    grpc::ServerBuilder b;
    b.AddListeningPort(address, grpc::InsecureServerCredentials());
    auto svc = pellix::tessary::RegisterRemoteServer(b, impl, tunnel.Handlers());
    auto server = b.BuildAndStart();
    if (server == nullptr) {
      std::fprintf(stderr, "cannot listen on %s\n", address.c_str());
      rc = 1;
    } else {
      std::fprintf(stderr, "listening on %s\n", address.c_str());
      int sig = 0;
      sigwait(&stop, &sig);
      server->Shutdown();
      server->Wait();
    }
  }
  asyncio::StopShared();
  return rc;
}
