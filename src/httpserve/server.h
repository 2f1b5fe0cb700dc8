// Server: an HTTP/1.1 server on the shared executor. Connections are asynchronous (Boost.Beast)
// and hold no thread while they wait. A handler meets its connection only through the Request and
// the ResponseWriter, and its exchange ends when ServeHTTP returns:
//
//   - ServeHTTP runs as a task with a stack of its own. It starts on the call pool, where it may
//     block (a remote store). A wait that parks (base/park.h: a channel, a key's lock) leaves the
//     thread instead, and the task goes on on the call pool once woken (on the small pool below
//     once its body has ended), so that handlers waiting for each other hold no thread; code in
//     the task must not hold a std::mutex across such a wait. Its body reads never hold a
//     thread: a read with no bytes at hand parks the task until they come, and the task goes on
//     on the connection's strand, where the bytes landed (no thread hop per read), so code
//     between two reads must not block (a local file write is fine). Once the body has ended or
//     failed, the task moves to a small pool of the server's own, where what follows may block
//     again (a rename, an index update) without queueing behind handlers that wait on the call
//     pool. Work that waits for long is the handler's to keep off the strand.
//   - The body is read as the handler asks (backpressure: the next socket read starts with the
//     next Read, so an upload goes at the speed of its store and is never held whole); a body of
//     known length goes from the socket straight into the handler's buffer, as much as one read
//     gives, and a chunked one is decoded into it from reads of up to 256 KiB. "Expect:
//     100-continue" is answered on the first Read. Read from a thread other than the task's, the
//     body blocks that thread until the bytes are there.
//   - The handler sets the status and headers and writes a small body (kept until it returns),
//     or hands over Content: after the handler returned the connection sends its segments, from
//     a local file inside the kernel (sendfile) or by reads on the call pool, and then releases
//     it (content from a local file where its sending ended, other content on the call pool).
//
// A request without a body may be answered on the connection's own thread instead, when the
// handler can do so without waiting (Handler::ServeWithoutWaiting).
//
// Connections run on the connection engine (httpserve/engine.h), whose rules this server takes
// with a head of up to Options::header_limit and 400 for a transfer coding without chunked last:
// keep-alive follows HTTP/1.1 (and "Connection: keep-alive" of HTTP/1.0); a request whose body
// the handler left unread is drained (up to 256 KiB) or its connection ends after the answer. A
// malformed request (a version other than 1.0 and 1.1 among them) is answered 400, a header over
// the limit 431, and its connection ended in stages. Every answer carries "Date". Time limits
// (Options): a connection idle between requests, a head that does not finish, and a body read
// that gets no byte are each cut after their limit (the connection is closed; a handler's read
// fails), and so is an answer whose client takes no byte of it for the idle limit (its content
// let go of with the connection).
//
//   httpserve::Server srv(handler);
//   if (auto st = srv.Listen(":8080"); !st) ...
//   st = srv.Serve(ctx);  // until ctx ends; then every connection is closed and waited for
//
// Thread safety: Listen, Port and Serve are called by one thread. Handlers run concurrently, one
// per request; a Request and a ResponseWriter serve their handler only.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/io.h"
#include "httpserve/head.h"
#include "httputil/header.h"

namespace asyncio {
class CallPool;
class Executor;
}  // namespace asyncio

namespace httpserve {

class Exchange;

struct Request {
  std::string method;
  // The request target as sent.
  std::string target;
  // The target's path, percent-decoded.
  std::string path;
  // The target's query, without "?".
  std::string raw_query;
  // 10 or 11.
  unsigned version = 11;
  httputil::Header header;
  // The body's length; -1 when it is chunked.
  int64_t content_length = 0;
  std::string remote_addr;
  // The server's scope: it ends when the server stops, not when the client goes away.
  base::Context ctx;

  // The body as a stream (the end of the body is EOF); see the top of this file for how its
  // reads wait. Failures of the connection read "unexpected EOF" or name the cause.
  base::Reader& Body() const;
  // The first value of a query parameter, or "".
  std::string Query(std::string_view name) const;

  // The exchange this request belongs to (which owns it).
  Exchange* exchange = nullptr;
};

// Content sent after the handler returned.
class Content {
 public:
  virtual ~Content() = default;
  // The descriptor of a local file that holds the content, or -1 (then ReadAt is used).
  virtual int FileDescriptor() { return -1; }
  // Reads up to n bytes at offset; called on the call pool, where it may block.
  virtual base::Result<size_t> ReadAt(char* buf, size_t n, int64_t offset) = 0;
};

// One part of a response body: bytes, then length bytes of the content from offset.
struct Segment {
  std::string bytes;
  int64_t offset = 0;
  int64_t length = 0;
};

class ResponseWriter {
 public:
  explicit ResponseWriter(Exchange& ex) : ex_(ex) {}
  httputil::Header& Header();
  // The status (200 unless set); the first call wins.
  void WriteHeader(int status);
  // Appends to the body, which is sent once the handler returns; implies WriteHeader(200).
  base::Result<size_t> Write(std::string_view data);
  // After the handler returns, sends these segments (after what Write gave); the connection
  // keeps the content until they are sent or the connection fails. Without a "Content-Length"
  // header the segments' total is sent as the length.
  void SendContent(std::shared_ptr<Content> content, std::vector<Segment> segments);

 private:
  Exchange& ex_;
};

class Handler {
 public:
  virtual ~Handler() = default;
  virtual void ServeHTTP(ResponseWriter& w, Request& r) = 0;
  // A request without a body is first offered here, on its connection's own thread, which must
  // not block: true when it was answered (as by ServeHTTP), false to have ServeHTTP answer it on
  // the call pool, with what the writer was given before the false dropped. Its Body is empty.
  virtual bool ServeWithoutWaiting(ResponseWriter&, Request&) { return false; }
};

struct Options {
  // Where handlers and content reads run; nullptr: the process's shared call pool.
  asyncio::CallPool* pool = nullptr;
  // Where connections run; nullptr: the process's shared executor.
  asyncio::Executor* executor = nullptr;
  // The largest request header, request line included.
  size_t header_limit = 1 << 20;
  // How long a keep-alive connection may wait for its next request (and an answer for its
  // client to take a byte of it), a request's head may take once its first byte came, and a
  // body read may wait for a byte; zero: no limit.
  base::Duration idle_timeout = std::chrono::minutes(2);
  base::Duration header_timeout = std::chrono::seconds(30);
  base::Duration body_timeout = std::chrono::seconds(60);
};

class Server {
 public:
  explicit Server(std::shared_ptr<Handler> handler, Options options = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds and listens on "host:port" as progutil::ListenTCP does (host may be empty: every
  // address; port 0: one the system picks); an empty address means ":80". Errors read
  // "listen tcp <address>: <step>: <reason>".
  base::Status Listen(std::string_view address);
  // The port listened on, or 0.
  uint16_t Port() const;
  // Serves until ctx ends (OK) or accepting fails (the error); either way it then stops
  // accepting, closes every connection, ends the handlers' scope and returns once every handler
  // and every send has ended.
  base::Status Serve(const base::Context& ctx);

  struct Core;

 private:
  std::shared_ptr<Core> core_;
  std::string address_;
  int fd_ = -1;  // listened on, until Serve
  uint16_t port_ = 0;
};

}  // namespace httpserve
