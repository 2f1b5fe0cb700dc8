// Test support: a real RPC server on a free port of 127.0.0.1, and a client channel to it.
//
// Thread safety: create and destroy on one thread; the channel may be used from any thread.
#pragma once

#include <grpcpp/channel.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>

#include <functional>
#include <memory>
#include <string>
#include <utility>

namespace rpcutil::testutil {

class Loopback {
 public:
  // Starts a server with the services that add registers on the builder; without options or
  // interceptors, as the system's servers run. The services must outlive this object.
  explicit Loopback(const std::function<void(grpc::ServerBuilder&)>& add);
  // Shuts the server down (calls still running are cancelled after 2 s) and waits for it.
  ~Loopback();
  Loopback(const Loopback&) = delete;
  Loopback& operator=(const Loopback&) = delete;

  bool ok() const { return server_ != nullptr && port_ > 0; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  // A new plaintext channel to the server.
  std::shared_ptr<grpc::Channel> Channel() const;

 private:
  int port_ = 0;
  std::unique_ptr<grpc::Server> server_;
};

// Calls method ("/<package>.<Service>/<Method>") with request bytes as they are, unparsed: the
// call's status and the number of messages received (of a server stream when stream is set).
std::pair<grpc::Status, int> RawCall(const std::shared_ptr<grpc::Channel>& channel,
                                     const std::string& method, const std::string& bytes,
                                     bool stream = false);

// A plaintext channel to an address where nothing listens (a port that was free a moment ago).
std::shared_ptr<grpc::Channel> UnreachableChannel();

}  // namespace rpcutil::testutil
