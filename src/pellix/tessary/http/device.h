// The HTTP client toward the devices on the node's network: HTTP/1.1 over plain TCP or TLS
// (the device's certificate chain and host name are not verified: devices carry self-signed
// certificates), without a thread per exchange: each exchange runs on its owner's strand.
//
// A DeviceRequest sends one request and reads its answer. It follows no redirect (a 3xx answer
// is the answer), skips interim 1xx answers other than 101, and sends exactly what the request
// says: the method, the URL's path and query, the Host value, the header lines (keys in byte
// order, values in order), and the body as the request's framing says: none, a stated length,
// or chunks followed by the trailer lines. It adds nothing of its own (no User-Agent, no
// Accept-Encoding); the request's own Host, Content-Length, Transfer-Encoding and Trailer lines
// give way to its framing; an empty User-Agent value asks for no User-Agent line (the proxy's
// mark of a browser that sent none). The answer's header is read as soon as the request's
// header is out, so a device may answer before it has read the whole body. A 101 answer leaves
// the connection to the owner as a two-way byte stream: the bytes the device sent past its
// header come first.
//
// Requests are checked before anything is sent: the method must be a token, the URL an http or
// https URL with a host, the Host value a host, and every header and trailer line a header name
// with a value without control characters (CR, LF and NUL among them). The answer's lines are
// checked the same way before they are handed on.
//
// DeviceTransport keeps the idle keep-alive connections (per scheme and host:port, at most 64
// each, as many as a busy device serves at once, so that a steady load dials nothing anew; 256
// in all; closed after 90 s idle) and the settings. An exchange whose request and
// answer both reached their end on a connection that may stay open gives the connection back;
// a request that failed on a reused connection before any answer byte is sent once more on a
// new one only when the device cannot have acted on it twice (MaySendAgain); otherwise that
// failure is the exchange's.
//
// Errors, in the platform's manner: before the answer `<Op> "<url>": <reason>` (Op is the
// method as "Get", "Post"; the URL with its passwords masked), such as
// `Get "http://10.0.0.5/": dial tcp 10.0.0.5:80: connect: connection refused`,
// `Get "http://10.0.0.5/": EOF` (closed before answering) or `Get "...": context deadline
// exceeded (Client.Timeout exceeded while awaiting headers)`; while the body is read the bare
// reason ("unexpected EOF", "context deadline exceeded (Client.Timeout or context cancellation
// while reading body)").
//
// Thread safety: DeviceTransport may be used from any thread. A DeviceRequest is used only on
// the strand (or asyncio::Serial) given to New, where its handlers run; each handler runs
// exactly once, and never from inside the call that passed it, but for ReadBody's (see there).
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "asyncio/beast/pool.h"
#include "asyncio/executor.h"
#include "base/error.h"
#include "base/timer.h"
#include "pellix/tessary/http/frames.h"

namespace pellix::tessary::http {

class DeviceTransport {
 public:
  struct Options {
    asyncio::Executor* executor = nullptr;  // null: asyncio::Shared()
    asyncio::beast::ConnPool::Options pool{.max_idle = 256, .max_idle_per_key = 64};
    base::Duration connect_timeout = std::chrono::seconds(30);
    base::Duration handshake_timeout = std::chrono::seconds(10);
    size_t header_limit = 10 << 20;  // bytes of an answer's header (and of its trailers)
  };

  explicit DeviceTransport(Options opts);
  DeviceTransport() : DeviceTransport(Options()) {}
  // Closes the idle connections; exchanges in progress keep what they use.
  ~DeviceTransport();
  DeviceTransport(const DeviceTransport&) = delete;
  DeviceTransport& operator=(const DeviceTransport&) = delete;

  void CloseIdleConnections();
  size_t IdleConnections() const;
  // The executor whose threads run the exchanges' I/O.
  asyncio::Executor& executor() const;

  // What the requests share (the settings, the pool, the TLS context): each request keeps it
  // for as long as it runs, so it may outlive the transport.
  struct Impl;
  const std::shared_ptr<Impl>& impl() const { return impl_; }

 private:
  std::shared_ptr<Impl> impl_;
};

// Whether a request whose reused connection ended before any answer byte may go once more on
// a new connection: when its body can be sent again (none, or one held whole; not a streamed
// body of which a run was taken), and either the connection took none of it (written false:
// the device cannot have received it) or its method is idempotent (GET, HEAD, OPTIONS, TRACE,
// PUT, DELETE), so that the device may see it twice.
bool MaySendAgain(std::string_view method, bool written, bool body_again);

class DeviceRequest {
 public:
  enum class Body {
    kNone,     // no body
    kLength,   // the whole body, its length stated
    kChunked,  // in chunks, the trailer lines after the last
    // Streamed; DecideBody says which of kNone or kChunked before the header goes. Without it
    // the header waits kBodyProbe once connected (and at most a kProbeTick more), then goes
    // with chunks, so that an owner that waits for the answer before the body's first event is
    // not held for good.
    kUndecided,
  };
  static constexpr base::Duration kBodyProbe = std::chrono::milliseconds(200);
  static constexpr base::Duration kProbeTick = std::chrono::milliseconds(50);

  struct Spec {
    std::string method;  // "" is GET
    std::string url;
    std::string host;  // the Host value; "" takes the URL's host
    HeaderMap header;
    // The trailer map: the declared names (for the request's Trailer line) and the values
    // known at the start. A streamed body's owner adds the rest before EndBody (trailer()).
    HeaderMap trailer;
    Body body = Body::kNone;
    // Whole-body requests: the body (not owned; valid until the exchange ends). Streamed
    // requests (kUndecided, or kChunked with streamed set) get it by WriteBody and EndBody.
    std::string_view whole;
    bool streamed = false;
    // The limit of the whole exchange (connecting, sending, awaiting and reading the answer);
    // zero or less: none.
    base::Duration timeout{0};
  };

  struct Answer {
    unsigned status = 0;
    std::string reason;   // as the device sent it
    std::string version;  // "HTTP/1.1"
    HeaderMap header;     // keys in canonical form
    HeaderMap trailer;    // the declared names; their values once the body has ended
    // "101 Switching Protocols": the code and the reason as sent.
    std::string StatusLine() const;
  };

  using Done = std::move_only_function<void(const base::Status&)>;
  using ReadDone = std::move_only_function<void(const base::Result<size_t>&)>;

  // Checks the request; an error (the request's fault) means nothing was sent.
  static base::Result<std::shared_ptr<DeviceRequest>> New(
      const asyncio::AnyExecutor& strand, std::shared_ptr<DeviceTransport::Impl> transport,
      Spec spec);
  virtual ~DeviceRequest() = default;

  // Connects and sends; answered(Ok) once the answer's header is in (answer()), or the
  // exchange's failure.
  virtual void Start(Done answered) = 0;
  // A kUndecided body: true for chunks, false for none (its trailers are then not sent).
  virtual void DecideBody(bool chunked) = 0;
  // One run of a streamed body: done once it is on its way. data stays valid until then.
  // Runs wait for the request's header; an empty run sends nothing.
  virtual void WriteBody(std::string_view data, Done done) = 0;
  // The streamed body's end: the last chunk and the trailer lines of trailer().
  virtual void EndBody(Done done) = 0;
  // The streamed body fails before its end (its source failed): the device sees its request
  // cut before the body's end (the sending half of the connection is shut down once what is
  // being written is out), while the answer is still read. The connection is not kept. Nothing
  // changes once the body's end is out, or for a request without body.
  virtual void AbortBody() = 0;
  virtual HeaderMap& trailer() = 0;

  virtual const Answer& answer() const = 0;
  virtual bool upgraded() const = 0;
  // True once the answer's body has reached its end (a further ReadBody gives 0).
  virtual bool body_ended() const = 0;
  // Reads the next run of the answer's body (after a 101: the device's bytes) into dst, at most
  // n bytes: the count, or 0 at the body's end (answer().trailer then holds the trailers).
  // A run already at hand (read from the connection before, or at once from its socket) is
  // handed over at once: done may then run inside this call. A ReadBody that done calls then
  // only takes its order and returns; the call that ran done serves it once done has returned.
  // So an owner that asks for each next run from done reads on at the same depth, where it
  // would go a call deeper for every run while the device keeps the socket fed.
  virtual void ReadBody(char* dst, size_t n, ReadDone done) = 0;
  // After a 101: writes the bytes to the device.
  virtual void WriteUpgraded(std::string_view data, Done done) = 0;
  // Ends the exchange: what is pending fails with why (before the answer, wrapped as an
  // `<Op> "<url>": ` error). The connection is closed. Harmless once it has ended.
  virtual void Cancel(base::Error why) = 0;
  // The owner is done with a completed exchange: a connection that may be kept goes back to the
  // pool, at once or when the request's header (all that is left of a request without body) is
  // out; any other is closed now. Harmless once the exchange has ended.
  virtual void Release() = 0;
  // The owner's exchange has ended with outcome: Release after a success, Cancel with the
  // failure otherwise.
  void Close(const base::Status& outcome) {
    if (outcome) {
      Release();
    } else {
      Cancel(outcome.error());
    }
  }
};

}  // namespace pellix::tessary::http
