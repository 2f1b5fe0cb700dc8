// Listening sockets. The listen probe binds a TCP socket to the address a server is about to
// listen on and closes it at once, so that a server that cannot listen there reports why
// ("listen tcp 0.0.0.0:9047: bind: address already in use"), which the RPC framework does not.
// ListenTCP and ListenUnix open listening sockets that the caller serves itself.
//
// Thread safety: the functions may be called from any thread.
#pragma once

#include <string_view>

#include "base/error.h"

namespace progutil {

// address is "host:port" or "[IPv6 host]:port"; an empty host means every address (IPv6 and
// IPv4 where the system has both), port 0 a port the system picks. The host is an address or a
// name the resolver knows; its first address is taken. Errors read
// "listen tcp <address>: <step>: <reason>", the step one of "address", "lookup", "socket" and
// "bind", the reason in lower case.
base::Status ProbeListen(std::string_view address);

// A listening TCP socket on address (as ProbeListen takes it, with SO_REUSEADDR), close-on-exec;
// the caller owns the descriptor. Errors as ProbeListen's, with the step "listen" too.
base::Result<int> ListenTCP(std::string_view address);
// The port a listening socket is bound to; 0 when it cannot be read.
int BoundPort(int fd);

// A listening Unix-domain stream socket bound at path, close-on-exec; the caller owns the
// descriptor. The socket file takes its mode from the umask, and closing the descriptor leaves
// it in place. Errors read "listen unix <path>: <step>: <reason>".
base::Result<int> ListenUnix(const std::string& path);

}  // namespace progutil
