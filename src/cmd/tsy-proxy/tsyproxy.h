// tsy-proxy: takes browser requests on a Unix socket, checks their tokens with the token
// service and tunnels them to the node each token names. No options; the environment names
// the socket (PROXY_SOCK_PATH) and its owner (PROXY_SOCK_OWNER). Exit status 1 for a missing
// setting or a socket that cannot be set up, 2 when the token service cannot be dialled or
// serving ends. No signal handlers: a stop signal has its default effect.
//
// Thread safety: Main runs once, on the main thread.
#pragma once

#include <string>

#include "base/error.h"

namespace tsyproxy {

// Where the token service is dialled, and each node's port.
inline constexpr const char* kAuthTarget = "tsy-auth:9046";
inline constexpr int kNodePort = 9045;

// A listening socket at path (made absolute; a file there is removed first), owned by the
// user named owner and that user's primary group, mode 0660. The error is the fatal text:
// "Couldn't resolve socket path: %v", "Couldn't listen on socket: %v", "Couldn't get username
// %v: %v", "Couldn't parse owner UID: %v", "Couldn't change owner of sock: %v", "Couldn't
// change permissions of sock: %v".
base::Result<int> InitUnixSocket(const std::string& path, const std::string& owner);

int Main();

}  // namespace tsyproxy
