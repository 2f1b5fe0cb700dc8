#include "cmd/tsy-remote/tunnel.h"

namespace tsyremote {

pellix::tessary::RemoteTunnelHandlers TunnelHandlers(Server&) { return {}; }

}  // namespace tsyremote
