// The proxy's HTTP/1.1 front on a listening Unix stream socket: each accepted connection runs on
// the connection engine (httpserve/engine.h: an asyncio::Serial of the shared executor, no
// thread per connection; each event, of the socket or of the token service and the tunnel,
// runs the connection's next step where it lands), serving its requests one after the other in
// the order they came (keep-alive, pipelining).
//
// Per request: the head is read (at most 64 KiB, else 431; a malformed head, or one whose
// length is stated twice differently or both ways, is answered 400, a transfer coding other
// than a lone chunked 501, and the connection closed); a connection that waits for a head
// longer than the idle limit, or whose head takes longer than the head limit, is cut (and so
// is one whose client takes no byte of what is written to it for the idle limit); the
// token gate answers 403 or 400 with its bare reason (a token check that cannot be made, the
// service being down or not answering within kValidateTimeout, is 403 "invalid secret" and a
// warning "token check failed"); the request is rewritten toward the token's target, logged at
// debug as "http proxy invoked" with its exchange id, method and target URL (a "password="
// value masked), and sent through the tunnel to the node, as one unary call or as a stream
// whose bodies move in runs of at most 32 KiB, each read only once the previous run has left;
// a body that does not parse is 400, a unary request that cannot go as one tunnel message (its
// body and its other fields over the node's limit) 413, both closing the connection (a stated
// length that cannot fit is refused before its body is asked for, without "100 Continue"); a 101
// answer for the protocol the request asked turns the connection into a two-way byte pipe,
// without time limit on its reads, until either side ends; a failed tunnel (or a 101 for
// another protocol) is 502 with an empty body. Every round trip that fails before the answer's
// head (the tunnel, the browser's body refused or broken off, the browser gone) writes the line
// "http: proxy error: <error>" on standard error, once (a long error cut as log values are,
// logutil/cut.h).
// "Expect: 100-continue" is answered when the body is first read.
//
// A connection that ends after an answer (a refused head, a refused or unread body, a request
// that did not keep it) ends in stages: the answer is written, the sending side shut, and what
// the client still sends is read and dropped, for kLingerTime and kLingerBytes at most, before
// the connection is closed. A close with bytes unread would reset it, and a client still
// sending would lose the answer.
//
// An accept that fails for a reason that may pass (a full descriptor table, no memory) is
// logged as a warning "accept error" and tried again after a pause; any other ends serving.
//
//   Proxy::Options opts;
//   opts.auth = auth_stub;  // and connect, log
//   auto proxy = Proxy::New(std::move(opts));
//   proxy->Serve(listen_fd, [](base::Error err) { /* serving ended with err */ });
//   proxy->Stop();  // closes the listener and every connection; ended gets cancelled
//
// Thread safety: every member may be called from any thread. Callbacks run on the shared
// executor.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/error.h"
#include "base/timer.h"
#include "cmd/tsy-proxy/rewrite.h"
#include "logutil/logger.h"
#include "pellix/tessary/auth.grpc.pb.h"
#include "pellix/tessary/remote.grpc.pb.h"

namespace tsyproxy {

// Longer than a front web server keeps an idle connection to the proxy (60 s is usual), so
// that the front does not send a request on a connection that the proxy is cutting.
inline constexpr base::Duration kDefaultIdleTimeout = std::chrono::minutes(2);
inline constexpr base::Duration kDefaultHeaderTimeout = std::chrono::seconds(30);
// What a token check may take; a token service that does not answer costs a request this.
inline constexpr base::Duration kValidateTimeout = std::chrono::seconds(5);
// How long, and how much, a connection that ends with its request still coming reads and drops.
inline constexpr base::Duration kLingerTime = std::chrono::seconds(10);
inline constexpr size_t kLingerBytes = 16 << 20;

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
    // The idle limit (a connection with no request under way, a write that the client takes
    // nothing of) and the head limit; zero: none.
    base::Duration idle_timeout = kDefaultIdleTimeout;
    base::Duration header_timeout = kDefaultHeaderTimeout;
  };

  static std::shared_ptr<Proxy> New(Options opts);
  ~Proxy();

  // Accepts connections on the listening socket (its descriptor is the proxy's from now on)
  // until accepting fails for good or Stop; ended gets the failure (cancelled after Stop).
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
