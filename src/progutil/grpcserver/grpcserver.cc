#include "progutil/grpcserver/grpcserver.h"

#include <chrono>

#include "base/thread.h"
#include "progutil/listen.h"

namespace progutil::grpcserver {

Server::Server(std::string address) : address_(std::move(address)) {}

Server::~Server() {
  if (server_ && !stopped_) Stop({});
  // The framework counts an internal thread that the system refused to start as running, and
  // its teardown then waits for that thread for ever. Once this process has been refused a
  // thread, the stopped server (which serves no call any more) is left to the process's end
  // instead, so that the program still gets to its exit.
  if (server_ && base::ThreadStartRefused()) (void)server_.release();
}

void Server::Keep(std::unique_ptr<grpc::Service> service) {
  services_.push_back(std::move(service));
}

base::Status Server::Start() {
  if (auto st = ProbeListen(address_); !st) return st;
  builder_.AddListeningPort(address_, grpc::InsecureServerCredentials(), &port_);
  // One listener per port, as a plain listen gives: a second process must not share it.
  builder_.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
  server_ = builder_.BuildAndStart();
  if (!server_ || port_ == 0) {
    server_.reset();
    port_ = 0;
    // Either the port was taken between the probe and the framework's own bind, or the
    // framework refused the server for a reason of its own (no service registered, say):
    // a second probe tells the two apart.
    if (auto st = ProbeListen(address_); !st) return st;
    return base::Err("listen tcp " + address_ + ": the RPC server did not start");
  }
  return base::Ok();
}

base::Status Server::Serve(const base::Context& ctx, base::Duration grace) {
  if (!server_) return base::Err("progutil.grpcserver.Server.Serve not started");
  ctx.Wait();
  Stop(grace);
  return base::Ok();
}

void Server::Stop(base::Duration grace) {
  auto deadline = std::chrono::system_clock::now() +
                  std::chrono::duration_cast<std::chrono::system_clock::duration>(grace);
  server_->Shutdown(deadline);
  server_->Wait();
  stopped_ = true;
}

}  // namespace progutil::grpcserver
