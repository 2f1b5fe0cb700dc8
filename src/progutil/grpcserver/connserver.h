// ConnServer: a gRPC server over listening sockets that the program opened itself (a Unix-domain
// socket with the file and mode the program chose, a TCP socket). The framework's own
// listeners cannot take a listening descriptor, and its "unix:" listener removes the socket
// file when it stops; so the server is built without a listening port, and Serve accepts each
// connection on the program's listener and hands the connected descriptor to the framework,
// which then owns it.
//
//   progutil::grpcserver::ConnServer server;
//   server.Keep(RegisterFooServer(server.Builder(), foo));
//   if (auto st = server.Start(); !st) return st;
//   prog.Go("serve", [&](const base::Context& ctx) { return server.Serve(ctx, listen_fd); });
//
// Accept errors that pass (a full descriptor table, no memory) are retried after a pause that
// grows to 1 s, so the server accepts again once descriptors are free; any other accept error
// ends Serve with it.
//
// Thread safety: Builder, Keep and Start are called by the start-up thread before Serve; Serve
// and Accept by one task per listener (several listeners may share one server); Shutdown,
// GracefulStop and Stop from any thread. The server must outlive its Serve tasks.
#pragma once

#include <grpcpp/impl/codegen/service_type.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/unique_fd.h"

namespace progutil::grpcserver {

class ConnServer {
 public:
  ConnServer();
  // Stops a started server at once, unless it was stopped. After a refused thread start in the
  // process (base::ThreadStartRefused) the stopped server is not destroyed: the framework's
  // teardown could wait for ever for a thread that never started.
  ~ConnServer();
  ConnServer(const ConnServer&) = delete;
  ConnServer& operator=(const ConnServer&) = delete;

  grpc::ServerBuilder& Builder() { return builder_; }
  void Keep(std::unique_ptr<grpc::Service> service);
  // Builds and starts the server, without a listening port of its own.
  base::Status Start();

  // Accepts connections on listen_fd (which the caller keeps and closes) until the server stops
  // or ctx ends; in the latter case the server is stopped at once. OK unless accepting failed.
  base::Status Serve(const base::Context& ctx, int listen_fd);
  // As Serve, but the end of ctx only ends accepting (of every Serve and Accept of the server):
  // the caller then shuts the server down.
  base::Status Accept(const base::Context& ctx, int listen_fd);

  // Stops accepting, then shuts the server down: calls in progress get until grace has passed
  // (none: they are cut off at once) and are then cancelled. Returns when every call has ended.
  void Shutdown(base::Duration grace);
  // Stops accepting, then shuts the server down and waits for the calls in progress.
  void GracefulStop();
  // Stops accepting, then shuts the server down, cutting the calls in progress off.
  void Stop();

 private:
  // Shutdown with the calls' deadline; none: they are waited for.
  void ShutdownBy(std::optional<std::chrono::system_clock::time_point> deadline);

  grpc::ServerBuilder builder_;
  std::vector<std::unique_ptr<grpc::Service>> services_;
  std::unique_ptr<grpc::Server> server_;
  base::UniqueFd wake_;     // eventfd: readable once the server stops
  std::mutex mu_;           // also the hand-over of accepted connections
  bool stopping_ = false;   // guarded by mu_
  std::mutex shutdown_mu_;  // one shutdown at a time
  bool shut_ = false;       // guarded by shutdown_mu_
};

}  // namespace progutil::grpcserver
