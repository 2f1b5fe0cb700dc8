// The HTTP/1.1 connection engine under the programs' servers: it accepts on a listening TCP or
// Unix stream socket, runs each connection on an asyncio::Serial of its own (each event runs the
// connection's next step where it lands; no thread per connection), reads heads and checks them
// (httpserve/head.h), reads bodies, writes answers and ends connections. What a request means is
// a Driver's: one per connection, told of each request that passed the check; it reads the
// body, writes the answer and says when the exchange is over.
//
// A connection, step by step:
//   - idle: the first byte of the next head is awaited under the idle limit; a head that came
//     behind the last one (pipelined) is taken at once, up to 16 in a row, after which the
//     connection gives way to the others on the executor (its next step goes to the back of the
//     executor's queue), so that clients that pipeline cannot keep its threads;
//   - head: the head must be whole within the head limit; a head that does not parse or is
//     refused (head.h) is answered with httputil::Refusal and the connection ends in stages;
//   - exchange: Driver::OnRequest. The body is read with ReadBody, as the driver asks
//     (backpressure: the socket is read only for a read under way, and a read takes what is at
//     hand, up to the caller's buffer; a body of known length goes from the socket straight into
//     it, a chunked one is decoded into it from reads of up to 256 KiB), under the body limit
//     while a read waits; the first read answers "Expect: 100-continue" (a driver that answers
//     without reading refuses the body before any "100 Continue"). The answer goes out with
//     Write and SendFile: gathers tried at once, waiting for the socket only when it is full, in
//     the order given. Done ends the exchange: once the answer is out, the next head is read, or
//     the connection ends in stages;
//   - every write (an answer's head and body, "100 Continue", a refusal, what follows a 101)
//     that waits for the socket is cut when the peer takes no byte of what was written for the
//     idle limit (however slowly it reads, a peer that takes bytes keeps its connection); a
//     connection with nothing to write is not (an upgraded one, an answer whose next bytes are
//     still being made);
//   - the end in stages: the sending side is shut, and what the client still sends is read and
//     dropped, for linger_time and linger_bytes at most, then the connection is closed (closed
//     with bytes unread, it would be reset, and the client would lose the answer); a connection
//     ends so whenever it is not kept: the request asked, HTTP/1.0 without keep-alive, a body not
//     read to its end (a body whose framing is wrong among them: it fails the body's reads, and
//     the answer to it goes first), a refusal, CloseAfter;
//   - upgrade: after Upgrade the connection is a byte pipe without read limits (ReadRaw, Write)
//     until the driver closes it.
// A connection is closed at once (Close) when the peer goes, a limit passes, a write fails or the
// listener stops; the driver is told (OnClosed) once, after which nothing else of it is called.
//
// Ordering and threads: every Conn member below is called on the connection's serial, that is,
// inside one of its steps: a Driver call, a completion the engine runs (a read's done, a write's
// then), or a function posted to serial(). A driver whose work runs elsewhere (a pool, the RPC
// framework) comes back by posting to serial(). Callbacks given to the engine (ReadDone, then)
// run as steps of the serial, never inside the call that was given them, and must not block;
// they do not run once the connection has closed, except a body read's done, which then gets
// "http: connection closed" before OnClosed.
//
// Where the two programs' answers differ, the driver decides and the options say so (see
// ConnOptions and HeadRules). Each difference found between tsy-proxy's front and depot-api's
// server, and what settles it:
//   - a version other than 1.0 and 1.1: 400 in both (the server's 505 was never reached); no
//     program's rules name it; both suites pin 400;
//   - "Expect: 100-continue": one reading, the token in any Expect line of an HTTP/1.1 request
//     with a body, answered on the first body read; the proxy takes the field out of what it
//     forwards; no program's rules name it;
//   - the head limit: tsy-proxy 64 KiB, depot-api 1 MiB (HeadRules::header_limit); no program's
//     rules name it; each suite pins its own (431 at 70 KiB through the proxy);
//   - transfer codings: a lone chunked is read; chunked last among others is 501 in both; a
//     coding list without chunked last is 501 in tsy-proxy and 400 in depot-api
//     (HeadRules::unframed); no program's rules name it; each suite pins its own;
//   - target forms: origin, asterisk, absolute with a host, authority after CONNECT; a path
//     whose escapes do not decode is 400; the proxy took an absolute URL without a host and a
//     CONNECT target as a URL: unified on the forms above (the proxy answers a CONNECT 400);
//   - limits: idle 2 min and head 30 s in both (settings of each program), the idle one also
//     for a write whose peer takes nothing (cut in both; its socket reset, as what it holds
//     cannot be delivered); a stalled body read
//     is cut after 60 s in depot-api and has no limit in tsy-proxy (ConnOptions::body_timeout):
//     both programs' rules give the server no limits of its own; these are settings added to
//     each, kept as they were;
//   - the end after an answer that does not keep the connection: in stages in both; tsy-proxy
//     lingered 10 s / 16 MiB, only while the request might still be coming; depot-api 2 s /
//     8 MiB, always: unified on 10 s / 16 MiB, always (tsy-proxy's suite pins its figures); no
//     program's rules name it;
//   - a body the answer left unread: depot-api drains up to 256 KiB and keeps the connection,
//     tsy-proxy closes it (Drain is the driver's call); no program's rules name it;
//   - watching for the client's end while an answer is awaited: tsy-proxy does (Watch), as the
//     tunnelled exchange's scope is the browser's request (the proxy's tunnel rules: the stream
//     ends when the browser has gone away); depot-api does not, as a request's work is not tied
//     to its client (its HTTP API: the request's scope is not derived from the connection);
//   - a failed accept that may pass: paused and tried again in both; tsy-proxy logs the warning
//     "accept error" (Listener::Options::paused), depot-api logs nothing;
//   - a head or field line longer than the parser holds (64 KiB): 431 (it ended depot-api).
//
//   Listener::Options o;
//   o.conn.rules.header_limit = 64 << 10;
//   o.accept = [](const std::shared_ptr<Conn>& c) { return std::make_shared<MyDriver>(c); };
//   o.ended = [](const boost::system::error_code& ec) { ... };
//   auto l = Listener::New(std::move(o));
//   l->Serve(fd);  // ... l->Stop();
//
// Thread safety: Listener's members may be called from any thread; Conn's only on its serial
// (above).
#pragma once

#include <boost/system/error_code.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "asyncio/executor.h"
#include "base/error.h"
#include "base/timer.h"
#include "httpserve/head.h"

namespace httpserve {

struct ConnOptions {
  HeadRules rules;
  // A connection waiting for the first byte of a head, a head under way, and a body read waiting
  // for its next byte are cut after these; zero: no limit. A write waiting for the peer to take
  // bytes is cut when it takes none for idle_timeout.
  base::Duration idle_timeout = std::chrono::minutes(2);
  base::Duration header_timeout = std::chrono::seconds(30);
  base::Duration body_timeout{};
  // The end in stages: how long, and how much, a connection reads and drops before its close.
  base::Duration linger_time = std::chrono::seconds(10);
  size_t linger_bytes = 16 << 20;
};

// Bytes written as one gather: what goes before a body (a head, a chunk's size line), the body
// as it came, and what follows it; so a body is never copied to be framed.
struct Gather {
  Gather(std::string b = {}) : body(std::move(b)) {}  // NOLINT: plain bytes are a gather
  Gather(std::string l, std::string b, std::string t)
      : lead(std::move(l)), body(std::move(b)), tail(std::move(t)) {}
  std::string lead;
  std::string body;
  std::string tail;
};

class Conn;

// A connection's exchanges as a program serves them. Called on the connection's serial.
class Driver {
 public:
  virtual ~Driver() = default;
  // A head that passed the check: the exchange is the driver's until it calls Done (after its
  // answer), Refuse, Upgrade or Close. The driver may take what it needs from head.
  virtual void OnRequest(Head& head) = 0;
  // The connection has closed; nothing else of the driver is called after this.
  virtual void OnClosed() {}
};

class Conn : public std::enable_shared_from_this<Conn> {
 public:
  // A body read's result: bytes read (0 at the body's end), or the failure: "unexpected EOF"
  // (the body was cut short) and "read <net>: bad chunk" (or the framing's other fault) are
  // kInvalidArgument; "read <net>: request body timed out"; "http: connection closed"
  // (kClosed); "read <net>: <reason>" of the socket. <net> is tcp or unix.
  using ReadDone = std::move_only_function<void(base::Result<size_t>)>;
  using Then = std::move_only_function<void()>;

  virtual ~Conn() = default;

  virtual const asyncio::AnyExecutor& serial() const = 0;
  // The peer's "host:port" (IPv6 in brackets); "" for a Unix socket.
  virtual const std::string& remote() const = 0;
  virtual bool closed() const = 0;

  // --- the request's body

  // Reads at most n body bytes into buf: the result when it is at hand, else nullopt, and done
  // gets it later (done is taken only then). One read at a time.
  virtual std::optional<base::Result<size_t>> ReadBody(char* buf, size_t n, ReadDone& done) = 0;
  // True once the body has been read to its end (at once for a request without one).
  virtual bool BodyEnded() const = 0;
  // The trailer lines of a chunked body that has ended.
  virtual std::vector<Field> Trailers() const = 0;
  // Reads and drops what is left of the body, limit bytes at most: then(true) once it has
  // ended, then(false) when more is left (the connection will not be kept); a body the client
  // waits to send ("100 Continue" not answered) is not asked for. A body at the client's fault
  // (kInvalidArgument above, now or in an earlier read) is then(false) too: the answer goes,
  // then the end in stages. Another failure closes.
  virtual void Drain(size_t limit, std::move_only_function<void(bool)> then) = 0;

  // --- the answer

  // True when the connection is kept after this answer (see the top); fixed once the answer's
  // head is written.
  virtual bool KeepAlive() const = 0;
  // The connection ends after this answer.
  virtual void CloseAfter() = 0;
  // Ends an answer's head in out: "Date" unless it has one, the "Connection" line KeepAlive
  // asks ("close", or "keep-alive" for a kept HTTP/1.0 connection), and the blank line.
  virtual void EndHead(std::string& out, bool has_date) = 0;
  // Writes bytes after those given before; then runs once they are written.
  virtual void Write(Gather out, Then then = nullptr) = 0;
  // Writes length bytes of the file fd from offset (inside the kernel), after what was given
  // before; then runs once they are written. A file that ends early closes the connection.
  // fd must stay open until then runs or the connection has closed.
  virtual void SendFile(int fd, int64_t offset, int64_t length, Then then = nullptr) = 0;
  // The exchange is over once what was written is out: the next head, or the end in stages.
  virtual void Done() = 0;
  // A refusal (httputil::Refusal), then the end in stages; the body is not read.
  virtual void Refuse(int status) = 0;

  // --- while an answer is awaited, and after a 101

  // With the request read to its end: reads ahead (into the engine's buffer, up to the head
  // limit) so that the client's end is seen while the answer is awaited; the end closes.
  virtual void Watch() = 0;
  // From now on the connection is a byte pipe: no limits, no heads; ReadRaw and Write.
  virtual void Upgrade() = 0;
  // Reads at most n bytes of an upgraded connection (what came behind the request first): as
  // ReadBody, 0 at the client's end.
  virtual std::optional<base::Result<size_t>> ReadRaw(char* buf, size_t n, ReadDone& done) = 0;

  // Closes at once.
  virtual void Close() = 0;
};

class Listener {
 public:
  struct Options {
    // Where the connections run; nullptr: the process's shared executor.
    asyncio::Executor* executor = nullptr;
    ConnOptions conn;
    // The driver of a new connection, on its serial before anything is read.
    std::function<std::shared_ptr<Driver>(const std::shared_ptr<Conn>&)> accept;
    // A failed accept that may pass (a full descriptor table, no memory): accepting goes on
    // after a pause (5 ms, doubling to 1 s).
    std::function<void(const boost::system::error_code&)> paused;
    // Accepting has ended: the failure that ended it, or operation_aborted after Stop. Once, on
    // the executor, never inside Serve or Stop.
    std::function<void(const boost::system::error_code&)> ended;
  };

  static std::shared_ptr<Listener> New(Options opts);
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // Accepts on a listening stream socket (TCP or Unix) until Stop or a failure for good; the
  // descriptor is the listener's from now on. A descriptor that cannot be served is closed and
  // the failure returned (its text the platform's, "Bad file descriptor"); ended is not called.
  base::Status Serve(int fd);
  // Stops accepting and closes every connection.
  void Stop();
  // Connections open now.
  size_t Connections() const;

  struct State;

 private:
  explicit Listener(std::shared_ptr<State> s) : s_(std::move(s)) {}
  std::shared_ptr<State> s_;
};

}  // namespace httpserve
