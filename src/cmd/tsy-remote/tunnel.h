// Where the HTTP tunnel's node half plugs into the Remote service.
//
// Thread safety: TunnelHandlers is called once, by the start-up thread.
#pragma once

#include "cmd/tsy-remote/server.h"
#include "pellix/tessary/remote.h"

namespace tsyremote {

// The handlers that serve HttpProxy and HttpStream on the framework's callback API, built over
// the server's logger and its session manager (each tunnelled request and stream frame
// publishes a heartbeat for its host). Empty while the tunnel is not built: both methods then
// answer UNIMPLEMENTED.
pellix::tessary::RemoteTunnelHandlers TunnelHandlers(Server& server);

}  // namespace tsyremote
