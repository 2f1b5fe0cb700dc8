// Server: a program's gRPC server on one TCP address, started by the start-up steps and
// stopped by the program task that serves it.
//
//   progutil::grpcserver::Server server("0.0.0.0:9047");
//   server.Keep(RegisterFooServer(server.Builder(), foo));
//   if (auto st = server.Start(); !st) return st;    // the listen error, with its reason
//   prog.Go("grpc", [&](const base::Context& ctx) { return server.Serve(ctx); });
//
// Thread safety: Builder, Keep and Start are called by the start-up thread, before Serve;
// Serve by one task. The server must outlive that task.
#pragma once

#include <grpcpp/impl/codegen/service_type.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>

#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace progutil::grpcserver {

class Server {
 public:
  explicit Server(std::string address);
  // Stops a started server that Serve did not stop, cutting its calls off. After a refused
  // thread start in the process (base::ThreadStartRefused) the stopped server is not destroyed:
  // the framework's teardown could wait for ever for a thread that never started.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // The server being built: services are registered and options set here before Start.
  grpc::ServerBuilder& Builder() { return builder_; }
  // Keeps a registered service alive until the server has stopped.
  void Keep(std::unique_ptr<grpc::Service> service);

  // Probes the address (progutil::ProbeListen), then builds and starts the server with one
  // listener of its own on the address (a second process cannot share the port).
  base::Status Start();
  // The port the server listens on (the one the system picked for port 0); 0 before Start.
  int Port() const { return port_; }

  // Serves until ctx ends, then shuts the server down: the listener closes at once, calls in
  // progress get until grace has passed (none: they are cut off at once) and are then
  // cancelled; returns when every call has ended. Serving ends only so, without error.
  base::Status Serve(const base::Context& ctx, base::Duration grace = {});

 private:
  void Stop(base::Duration grace);

  std::string address_;
  grpc::ServerBuilder builder_;
  std::vector<std::unique_ptr<grpc::Service>> services_;
  std::unique_ptr<grpc::Server> server_;
  int port_ = 0;
  bool stopped_ = false;
};

}  // namespace progutil::grpcserver
