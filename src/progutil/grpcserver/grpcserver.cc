#include "progutil/grpcserver/grpcserver.h"

#include "progutil/listen.h"

namespace progutil::grpcserver {

Server::Server(std::string address) : address_(std::move(address)) {
  conn_.SetPrefaceDeadline(ConnServer::kHandshakeDeadline);
}

Server::~Server() = default;  // conn_ stops a server that Serve did not stop

void Server::Keep(std::unique_ptr<grpc::Service> service) { conn_.Keep(std::move(service)); }

base::Status Server::Start() {
  auto fd = ListenTCP(address_, Wildcard::kEveryAddress);
  if (!fd) return base::Err(fd.error());
  base::UniqueFd listener(*fd);
  // The framework refuses a server for reasons of its own (no service registered, say).
  if (!conn_.Start()) return base::Err("listen tcp " + address_ + ": the RPC server did not start");
  port_ = BoundPort(listener.get());
  listener_ = std::move(listener);
  return base::Ok();
}

base::Status Server::Serve(const base::Context& ctx, base::Duration grace) {
  if (!listener_) return base::Err("progutil.grpcserver.Server.Serve not started");
  base::Status st = conn_.Accept(ctx, listener_.get());
  listener_.reset();  // connections are refused from here on
  conn_.Shutdown(grace);
  return st;
}

}  // namespace progutil::grpcserver
