// The listen probe: binds a TCP socket to the address a server is about to listen on and closes
// it at once, so that a server that cannot listen there reports why
// ("listen tcp 0.0.0.0:9047: bind: address already in use"), which the RPC framework does not.
//
// Thread safety: ProbeListen may be called from any thread.
#pragma once

#include <string_view>

#include "base/error.h"

namespace progutil {

// address is "host:port" or "[IPv6 host]:port"; an empty host means every address, port 0 a
// port the system picks. The host is an address or a name the resolver knows. Errors read
// "listen tcp <address>: <step>: <reason>", the step one of "address", "lookup", "socket" and
// "bind", the reason in lower case.
base::Status ProbeListen(std::string_view address);

}  // namespace progutil
