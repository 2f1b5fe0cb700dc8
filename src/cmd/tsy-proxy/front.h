// The proxy's HTTP/1.1 front on a listening Unix stream socket: each accepted connection is one
// state machine on a strand of the shared executor (no thread per connection), serving its
// requests one after the other in the order they came (keep-alive, pipelining).
//
// Per request: the head is read (at most 64 KiB, else 431; a malformed head, or one whose
// length is stated twice differently or both ways, is answered 400 and the connection
// closed); the token gate answers 403 or 400 with its bare reason; the request is rewritten
// toward the token's target and sent through the tunnel to the node, as one unary call or as
// a stream whose bodies move in runs of at most 32 KiB, each read only once the previous run
// has left; a 101 answer turns the connection into a two-way byte pipe, without time limit,
// until either side ends; a failed tunnel is 502 with an empty body and the line
// "http: proxy error: <error>" on standard error. "Expect: 100-continue" is answered when the
// body is first read.
//
//   auto proxy = Proxy::New(opts);
//   proxy->Serve(listen_fd, [](base::Error err) { ... serving ended ... });
//   ...
//   proxy->Stop();   // closes the listener and every connection
//
// Thread safety: every member may be called from any thread. Callbacks run on the shared
// executor.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/error.h"
#include "cmd/tsy-proxy/rewrite.h"
#include "logutil/logger.h"
#include "pellix/tessary/auth.grpc.pb.h"
#include "pellix/tessary/remote.grpc.pb.h"

namespace tsyproxy {

class Proxy {
 public:
  // The node's Remote service for the request's token (from the connection cache).
  using Connect =
      std::function<base::Result<std::shared_ptr<pellix::tessary::Remote::StubInterface>>(
          const Auth&)>;
  struct Options {
    std::shared_ptr<pellix::tessary::Auth::StubInterface> auth;  // ValidateToken
    Connect connect;
    logutil::FieldLoggerPtr log;
    // Where the plain line of a failed tunnel goes; empty: standard error.
    std::function<void(const std::string& line)> proxy_error;
  };

  static std::shared_ptr<Proxy> New(Options opts);
  ~Proxy();

  // Accepts connections on the listening socket (its descriptor is the proxy's from now on)
  // until accepting fails or Stop; ended gets the failure (cancelled after Stop).
  void Serve(int listen_fd, std::function<void(base::Error)> ended);
  // Closes the listener and every open connection.
  void Stop();
  // Connections open now.
  size_t Connections() const;

  struct State;

 private:
  explicit Proxy(std::shared_ptr<State> s) : s_(std::move(s)) {}
  std::shared_ptr<State> s_;
};

}  // namespace tsyproxy
