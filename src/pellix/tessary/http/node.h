// NodeTunnel: the tunnel methods of a node's Remote service, HttpProxy and HttpStream, served
// on the framework's callback API over one shared device transport. Each call logs under the
// fields id, method and url (its passwords masked), and publishes a heartbeat for the URL's host:
// once per unary call, and at every frame of a stream in either direction, which keeps active
// the sessions on that host (the session manager passes on at most one per host every 30 s).
//
// The program registers it with the Remote service:
//
//   http::NodeTunnel tunnel({.logger = log,
//                            .heartbeat = [&](const std::string& h) {
//                              manager.PublishHostnameHeartbeat(h); }});
//   auto svc = RegisterRemoteServer(builder, server, tunnel.Handlers());
//
// Thread safety: Handlers may be called from any thread; the handlers it returns run on the
// framework's threads and never block; they keep what they use alive, so the NodeTunnel may go
// before the server does. heartbeat is called from the executor's threads and must return at
// once.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "logutil/logger.h"
#include "pellix/tessary/http/device.h"
#include "pellix/tessary/http/roundtrip.h"
#include "pellix/tessary/remote.h"

namespace pellix::tessary::http {

class NodeTunnel {
 public:
  struct Options {
    logutil::FieldLoggerPtr logger;  // required
    // PublishHostnameHeartbeat of the session manager; may be empty.
    std::function<void(const std::string& host)> heartbeat;
    // The transport toward the devices; null: a new one with the defaults.
    std::shared_ptr<DeviceTransport> transport;
  };

  explicit NodeTunnel(Options opts);

  // The handlers to register in place of the implementation's HttpProxy and HttpStream.
  RemoteTunnelHandlers Handlers() const;

  // HttpProxy of the node: logs "http proxy invoked" (debug), publishes the heartbeat for the
  // URL's host, and answers RoundTrip's outcome.
  void HttpProxy(const base::Context& ctx, const HttpProxy_Request& req,
                 rpcutil::UnaryDone<HttpProxy_Response> done) const;
  // HttpStream of the node: RoundTripServer with an observer that logs "http stream message"
  // (debug) and publishes the heartbeat at every frame; "http stream closed" (debug) with the
  // outcome at the end.
  grpc::ServerBidiReactor<HttpStream_Request, HttpStream_Response>* HttpStream(
      grpc::CallbackServerContext* sc) const;

  DeviceTransport& transport() const { return *state_->transport; }

  struct State {
    logutil::FieldLoggerPtr logger;
    std::function<void(const std::string&)> heartbeat;
    std::shared_ptr<DeviceTransport> transport;
  };

 private:
  std::shared_ptr<State> state_;
};

// The host of a URL without its port (an IPv6 literal without brackets), for the heartbeat. A
// URL that cannot be parsed, or has no host ("empty hostname"), is logged at warning as "url
// hostname error" and gives "".
std::string ParseHostname(const logutil::FieldLogger& log, std::string_view url);

}  // namespace pellix::tessary::http
