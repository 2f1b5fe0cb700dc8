// One blocking HTTP request for test harnesses that script their peers (the fakes' control
// ports, a private container engine), over TCP or a Unix socket.
//
//   auto r = fakes::SendHttp({.method = "POST", .url = "http://fake/reset", .body = "{}",
//                             .unix_socket = dir + "/control.sock"});
//   if (r && r->status == 200) ...
//
// Thread safety: the function keeps no state; calls may run on any threads at once.
#pragma once

#include <chrono>
#include <string>

#include "base/error.h"

namespace fakes {

struct HttpCall {
  std::string method = "GET";
  std::string url{};           // "http://host:port/path?query"; the host is only a name on a socket
  std::string body{};          // sent with its length when not empty, and always with POST and PUT
  std::string content_type{};  // no Content-Type header when empty
  std::chrono::seconds timeout{30};
  std::string unix_socket{};  // when set, the connection goes to this socket instead of the host
};

struct HttpAnswer {
  long status = 0;
  std::string body{};
};

// The answer's status and body, or the transfer's failure (connect, time-out, ...).
base::Result<HttpAnswer> SendHttp(const HttpCall& call);

}  // namespace fakes
