#include "cmd/tsy-remote/tunnel.h"

#include <string>

#include "pellix/tessary/http/node.h"

namespace tsyremote {

pellix::tessary::RemoteTunnelHandlers TunnelHandlers(std::shared_ptr<Server> server) {
  // One device transport for every exchange of the run, on the shared executor; the handlers
  // keep it (and the idle connections it holds) until the service is released.
  pellix::tessary::http::NodeTunnel tunnel(
      {.logger = server->FieldLogger,
       .heartbeat = [server](const std::string& host) { server->PublishHostnameHeartbeat(host); },
       .transport = std::make_shared<pellix::tessary::http::DeviceTransport>()});
  return tunnel.Handlers();
}

}  // namespace tsyremote
