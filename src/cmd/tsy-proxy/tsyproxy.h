// tsy-proxy: takes browser requests on a Unix socket, checks their tokens with the token
// service and tunnels them to the node each token names. No command-line options; the
// environment holds the settings:
//   PROXY_SOCK_PATH       the socket's path (required)
//   PROXY_SOCK_OWNER      the user who owns the socket (required)
//   PROXY_IDLE_TIMEOUT    how long a connection with no request under way (new, or kept alive
//                         after an answer) may wait for the next request, and an answer may
//                         wait for the client to take a byte of it; default 2m
//   PROXY_HEADER_TIMEOUT  how long a request head may take once it has begun; default 30s
// The limits are durations ("90s", "1m30s"); "0s" means no limit. Exit status 1 for a
// missing or invalid setting or a socket that cannot be set up, 2 when the token service
// cannot be dialled or serving ends. No signal handlers: a stop signal has its default
// effect.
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
