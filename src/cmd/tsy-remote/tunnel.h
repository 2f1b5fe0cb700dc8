// Where the HTTP tunnel's node half plugs into the Remote service.
//
// Thread safety: TunnelHandlers is called once, by the start-up thread.
#pragma once

#include <memory>

#include "cmd/tsy-remote/server.h"
#include "pellix/tessary/remote.h"

namespace tsyremote {

// The handlers that serve HttpProxy and HttpStream on the framework's callback API, built over
// the server's logger and session manager (each tunnelled request and stream frame publishes a
// heartbeat for its host). They run on the shared executor and hold no thread while an exchange
// waits. An exchange's last steps may run after the RPC server has gone, so the handlers share
// the server (a heartbeat after its Close changes nothing).
pellix::tessary::RemoteTunnelHandlers TunnelHandlers(std::shared_ptr<Server> server);

}  // namespace tsyremote
