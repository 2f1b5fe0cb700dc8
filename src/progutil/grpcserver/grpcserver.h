// Server: a program's gRPC server on one TCP address, started by the start-up steps and
// stopped by the program task that serves it.
//
//   progutil::grpcserver::Server server("0.0.0.0:9047");
//   server.Keep(RegisterFooServer(server.Builder(), foo));
//   if (auto st = server.Start(); !st) return st;    // the listen error, with its reason
//   prog.Go("grpc", [&](const base::Context& ctx) { return server.Serve(ctx); });
//
// The server listens on a socket of its own and accepts through ConnServer, which hands each
// connection to the framework: accepting pauses while the descriptor table is full and goes on
// once descriptors are free again (the framework's own listener stops for good there). As the
// framework's listener did, it closes a connection whose client has not sent its preface and
// first frame within 120 s (ConnServer's preface deadline), so that idle, stalled or vanished
// callers do not hold descriptors until the keepalive finds them, and its connections have that
// listener's socket options.
//
// Thread safety: Builder, Keep and Start are called by the start-up thread, before Serve;
// Serve by one task. The server must outlive that task.
#pragma once

#include <grpcpp/impl/codegen/service_type.h>
#include <grpcpp/server_builder.h>

#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/unique_fd.h"
#include "progutil/grpcserver/connserver.h"

namespace progutil::grpcserver {

class Server {
 public:
  explicit Server(std::string address);
  // Stops a started server that Serve did not stop, cutting its calls off (after a refused
  // thread start in the process the stopped server is not destroyed, as ConnServer says).
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // The server being built: services are registered and options set here before Start.
  grpc::ServerBuilder& Builder() { return conn_.Builder(); }
  // Keeps a registered service alive until the server has stopped.
  void Keep(std::unique_ptr<grpc::Service> service);

  // Listens on the address (progutil::ListenTCP; a wildcard host means every address, IPv6 and
  // IPv4; a second process cannot share the port), then builds and starts the server.
  base::Status Start();
  // The port the server listens on (the one the system picked for port 0); 0 before Start.
  int Port() const { return port_; }

  // Serves until ctx ends, then shuts the server down: the listener closes at once, calls in
  // progress get until grace has passed (none: they are cut off at once) and are then
  // cancelled; returns when every call has ended. Serving ends so, without error, unless
  // accepting failed for good (the listener is unusable): then the server is shut down the
  // same way and the accept error returned.
  base::Status Serve(const base::Context& ctx, base::Duration grace = {});

 private:
  std::string address_;
  ConnServer conn_;
  base::UniqueFd listener_;
  int port_ = 0;
};

}  // namespace progutil::grpcserver
