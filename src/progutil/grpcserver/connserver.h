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
// Each accepted TCP connection gets the options that the framework's own listener gives its
// connections (TCP_NODELAY, TCP_USER_TIMEOUT 20 s, SO_ZEROCOPY).
//
// With a preface deadline (SetPrefaceDeadline), as the framework's own listener gives every
// connection for its handshake, a connection is handed over only once its client has sent the
// HTTP/2 connection preface and the whole first frame after it (its SETTINGS), which the
// accepting task reads without taking them from the socket. Bytes that cannot begin the
// preface, and a first frame that the framework refuses from its header alone (not SETTINGS,
// longer than the 16 KiB that it takes before settings are exchanged, flags or length that
// SETTINGS cannot have), are handed over at once, for the framework to refuse; a first frame
// that acknowledges settings does not end the wait. A connection whose peer ends or resets it
// before then is closed, and so is one still waiting at its deadline. Waiting connections hold
// no thread, and an event of one is taken without a pass over the others (an epoll set per
// accepting task, edge-triggered: an event when bytes arrive). A task keeps a bounded number of
// them: a new connection beyond the bound, or an accept that fails for want of descriptors while
// some wait, closes the one that has waited longest, so that connections that say nothing or
// too little to be served do not keep a caller out by filling the table (a second failure in a
// row pauses as above). A stop closes them all.
//
// Thread safety: Builder, Keep, SetPrefaceDeadline and Start are called by the start-up
// thread before Serve; Serve and Accept by one task per listener (several listeners may share
// one server; each watches the connections it accepted); Shutdown, GracefulStop and Stop from
// any thread. The server must outlive its Serve tasks.
#pragma once

#include <grpcpp/impl/codegen/service_type.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/timer.h"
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
  // Connections whose client has not sent its preface and first frame within deadline of their
  // accept are closed; at most max_waiting of them wait at once in each Serve or Accept.
  // Without it (the default) every connection is handed to the framework as it is accepted.
  void SetPrefaceDeadline(base::Duration deadline, size_t max_waiting = kMaxWaiting);
  static constexpr size_t kMaxWaiting = 1024;
  // The framework's own listener's handshake deadline (GRPC_ARG_SERVER_HANDSHAKE_TIMEOUT_MS).
  static constexpr base::Duration kHandshakeDeadline = std::chrono::seconds(120);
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

  // Hands an accepted connection to the framework; false (and fd closed) once the server stops.
  bool HandOver(int fd);

  grpc::ServerBuilder builder_;
  std::vector<std::unique_ptr<grpc::Service>> services_;
  std::unique_ptr<grpc::Server> server_;
  base::Duration preface_deadline_{};  // none: connections are handed over as accepted
  size_t max_waiting_ = kMaxWaiting;
  base::UniqueFd wake_;     // eventfd: readable once the server stops
  std::mutex mu_;           // also the hand-over of accepted connections
  bool stopping_ = false;   // guarded by mu_
  std::mutex shutdown_mu_;  // one shutdown at a time
  bool shut_ = false;       // guarded by shutdown_mu_
};

}  // namespace progutil::grpcserver
