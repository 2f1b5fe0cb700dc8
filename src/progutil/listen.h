// Listening sockets. The listen probe binds a TCP socket to the address a server is about to
// listen on and closes it at once, so that a server that cannot listen there reports why
// ("listen tcp 0.0.0.0:9047: bind: address already in use"), which the RPC framework does not.
// ListenTCP and ListenUnix open listening sockets that the caller serves itself.
//
// AcceptVerdict and AcceptPause say what a server does after a failed accept.
//
// Thread safety: the functions may be called from any thread; an AcceptPause belongs to one
// accepting task.
#pragma once

#include <chrono>
#include <string_view>

#include "base/error.h"

namespace progutil {

// address is "host:port" or "[IPv6 host]:port"; an empty host means every address (IPv6 and
// IPv4 where the system has both), port 0 a port the system picks. The host is an address or a
// name the resolver knows; its first address is taken. Errors read
// "listen tcp <address>: <step>: <reason>", the step one of "address", "lookup", "socket" and
// "bind", the reason in lower case.
base::Status ProbeListen(std::string_view address);

// How ListenTCP takes a wildcard host ("0.0.0.0", "[::]"): as given, that family's wildcard
// only; or as every address, as an empty host (the RPC framework's own listener binds a wildcard
// host so).
enum class Wildcard { kAsGiven, kEveryAddress };

// A listening TCP socket on address (as ProbeListen takes it, with SO_REUSEADDR), close-on-exec;
// the caller owns the descriptor. Errors as ProbeListen's, with the step "listen" too.
base::Result<int> ListenTCP(std::string_view address, Wildcard wildcard = Wildcard::kAsGiven);
// The port a listening socket is bound to; 0 when it cannot be read.
int BoundPort(int fd);

// A listening Unix-domain stream socket bound at path, close-on-exec; the caller owns the
// descriptor. The socket file takes its mode from the umask, and closing the descriptor leaves
// it in place. Errors read "listen unix <path>: <step>: <reason>".
base::Result<int> ListenUnix(const std::string& path);

// What a server does after accept failed with errno err: kSkip, accept again at once (one
// connection went away before it was taken); kPause, accept again after a pause (the next may
// succeed: a full descriptor table, no memory); kEnd, stop serving (the listener is unusable).
enum class AcceptVerdict { kSkip, kPause, kEnd };
AcceptVerdict JudgeAcceptError(int err);

// The pause after each kPause error in a row: 5 ms, doubling up to 1 s; Reset once an accept
// succeeds.
class AcceptPause {
 public:
  std::chrono::milliseconds Next();
  void Reset() { next_ = kFirst; }

 private:
  static constexpr std::chrono::milliseconds kFirst{5};
  static constexpr std::chrono::milliseconds kMax{1000};
  std::chrono::milliseconds next_ = kFirst;
};

}  // namespace progutil
