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
// give way to its framing. The answer's header is read as soon as the request's header is out,
// so a device may answer before it has read the whole body. A 101 answer leaves the connection
// to the owner as a two-way byte stream: the bytes the device sent past its header come first.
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
// new one when its body can be sent again (none of it has been taken yet).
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

#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/fields.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "asyncio/beast/conn.h"
#include "asyncio/beast/dial.h"
#include "asyncio/beast/pool.h"
#include "asyncio/executor.h"
#include "base/error.h"
#include "httputil/url.h"
#include "pellix/tessary/http/frames.h"

namespace pellix::tessary::http {

class DeviceRequest;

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

  struct Impl {
    explicit Impl(const Options& o);
    Options opts;
    asyncio::Executor& ex;
    boost::asio::ssl::context tls;
    asyncio::beast::ConnPool pool;
    // The undecided bodies' waits for DecideBody: one timer checks them all every kProbeTick
    // while any is waiting, so that the owner's decision, which usually comes at once, has no
    // timer to cancel (a cancel from the RPC framework's thread would wake an executor thread).
    std::mutex probe_mu;
    std::vector<std::pair<base::TimePoint, std::weak_ptr<DeviceRequest>>> probes;  // probe_mu
    boost::asio::steady_timer probe_timer;  // guarded by probe_mu
    bool probe_armed = false;               // guarded by probe_mu
  };
  const std::shared_ptr<Impl>& impl() const { return impl_; }

 private:
  std::shared_ptr<Impl> impl_;
};

class DeviceRequest : public std::enable_shared_from_this<DeviceRequest> {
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
  DeviceRequest(const asyncio::AnyExecutor& strand,
                std::shared_ptr<DeviceTransport::Impl> transport, Spec spec, httputil::URL url);
  ~DeviceRequest();

  // Connects and sends; answered(Ok) once the answer's header is in (answer()), or the
  // exchange's failure.
  void Start(Done answered);
  // A kUndecided body: true for chunks, false for none (its trailers are then not sent).
  void DecideBody(bool chunked);
  // One run of a streamed body: done once it is on its way. data stays valid until then.
  // Runs wait for the request's header; an empty run sends nothing.
  void WriteBody(std::string_view data, Done done);
  // The streamed body's end: the last chunk and the trailer lines of trailer().
  void EndBody(Done done);
  // The streamed body fails before its end (its source failed): the device sees its request
  // cut before the body's end (the sending half of the connection is shut down once what is
  // being written is out), while the answer is still read. The connection is not kept. Nothing
  // changes once the body's end is out, or for a request without body.
  void AbortBody();
  HeaderMap& trailer() { return spec_.trailer; }

  const Answer& answer() const { return answer_; }
  bool upgraded() const { return upgraded_; }
  // True once the answer's body has reached its end (a further ReadBody gives 0).
  bool body_ended() const { return body_ended_; }
  // Reads the next run of the answer's body (after a 101: the device's bytes) into dst, at most
  // n bytes: the count, or 0 at the body's end (answer().trailer then holds the trailers).
  // A run already at hand (read from the connection before, or at once from its socket) is
  // handed over at once: done may then run inside this call. A ReadBody that done calls then
  // only takes its order and returns; the call that ran done serves it once done has returned.
  // So an owner that asks for each next run from done reads on at the same depth, where it
  // would go a call deeper for every run while the device keeps the socket fed.
  void ReadBody(char* dst, size_t n, ReadDone done);
  // After a 101: writes the bytes to the device.
  void WriteUpgraded(std::string_view data, Done done);
  // Ends the exchange: what is pending fails with why (before the answer, wrapped as an
  // `<Op> "<url>": ` error). The connection is closed. Harmless once it has ended.
  void Cancel(base::Error why);
  // The owner is done with a completed exchange: a connection that may be kept goes back to the
  // pool, at once or when the request's header (all that is left of a request without body) is
  // out; any other is closed now. Harmless once the exchange has ended.
  void Release();
  // The owner's exchange has ended with outcome: Release after a success, Cancel with the
  // failure otherwise.
  void Close(const base::Status& outcome) {
    if (outcome) {
      Release();
    } else {
      Cancel(outcome.error());
    }
  }

 private:
  void Connect(bool fresh);
  void Connected();
  void ArmProbe();
  // The transport's probe timer: the waits that are due end; it ticks again while any is left.
  static void ProbeTick(const std::shared_ptr<DeviceTransport::Impl>& t);
  // Starts the probe timer unless it runs or nothing waits. Under t->probe_mu.
  static void ArmProbeTimerLocked(const std::shared_ptr<DeviceTransport::Impl>& t);
  void WriteHeader();
  void HeaderWritten();
  void WriteWhole();
  void NextStreamed();
  // An aborted body: the sending half goes once no write is under way.
  void MaybeShutSend();
  void ReadAnswerHeader();
  // Parses the answer's header from buf_, reading on while it is incomplete.
  void ParseAnswerHeader();
  void AnswerHeaderRead();
  // The steps of ReadBody: what it finds at once; a read of an upgraded connection; a run parsed from the bytes
  // already buffered (false when it yields none and the socket is to be read); a run read
  // from the socket.
  void ReadBodyNow(char* dst, size_t n);
  void ReadUpgraded(char* dst, size_t n);
  bool ParseBuffered(char* dst, size_t n);
  void ReadBodyFromSocket(char* dst, size_t n);
  void BodyEnded();
  // The connection's I/O. A plain connection's socket is written and read at once on the
  // calling thread, as far as it goes without blocking (what fits its buffer, the bytes it
  // has): only the rest waits for the socket. A TLS connection goes through its stream.
  // Writes all of b (valid until done), then done(ec, n) as a step of its own.
  template <typename Buffers, typename Handler>
  void Send(const Buffers& b, Handler done);
  // Reads what the connection has into buf_, then then(ec): at once when now and the socket
  // has bytes (or an error), else once bytes have come. The end of the stream is net's eof.
  void ReadSocket(bool now, std::move_only_function<void(boost::system::error_code)> then);
  void MaybeReuse();
  // The answer allows the connection to be kept (what the request still writes aside).
  bool AnswerKeepsConnection() const;
  bool Retry(const boost::system::error_code& ec);
  // The first failure ends the exchange; pending handlers get it.
  void Fail(base::Error err);
  base::Error Before(const base::Error& cause) const;
  base::Error IoError(const boost::system::error_code& ec, const char* what) const;
  // Hands a handler its outcome: posted (from a call of the owner's), or at once (from an
  // operation's completion, already on the strand).
  void Deliver(Done& h, base::Status st);
  void DeliverRead(base::Result<size_t> r);
  void Invoke(Done& h, const base::Status& st);
  void InvokeRead(const base::Result<size_t>& r);
  // The body's end waits for the report of the request header's write, so that a connection
  // the answer allows to keep is back in the pool before the owner hears of the end (and may
  // send its next request). False: r goes out now.
  bool HoldEnd(const base::Result<size_t>& r);
  void ReleaseHeldEnd();

  asyncio::AnyExecutor strand_;
  std::shared_ptr<DeviceTransport::Impl> t_;
  Spec spec_;
  httputil::URL url_;
  std::string masked_url_;
  std::string key_;           // the pool's key: scheme://host:port
  std::string op_;            // "Get"
  bool close_after_ = false;  // the request asked for "Connection: close"

  std::unique_ptr<asyncio::beast::Conn> conn_;
  std::shared_ptr<asyncio::beast::Dialer> dialer_;
  boost::asio::steady_timer timer_;
  bool probing_ = false;  // an undecided body's wait for DecideBody has begun
  bool reused_ = false;
  bool retried_ = false;
  int attempt_ = 0;  // handlers of an earlier attempt's operations do nothing
  std::unique_ptr<asyncio::beast::Conn> old_conn_;  // the failed first attempt's, until the end

  // The request.
  std::optional<boost::beast::http::request<boost::beast::http::empty_body>> req_;
  std::string header_bytes_;  // the request's header as it goes on the wire
  boost::beast::http::fields trailer_fields_;
  bool connected_ = false;
  bool decided_ = false;
  bool header_written_ = false;
  bool writing_ = false;
  bool body_complete_ = false;   // the request reached its end on the wire
  bool streamed_taken_ = false;  // a streamed run or the end was taken: no resend
  bool body_aborted_ = false;
  bool send_shut_ = false;
  struct Pending {
    bool end = false;
    std::string_view data;
    Done done;
  };
  std::optional<Pending> pending_;  // a streamed run or the end, waiting for its turn
  Done write_done_;                 // the streamed write on the wire

  // The answer.
  boost::beast::flat_buffer buf_;
  std::optional<boost::beast::http::response_parser<boost::beast::http::buffer_body>> parser_;
  int interim_ = 0;  // 1xx answers skipped
  size_t header_fields_ = 0;
  bool answered_ = false;
  bool upgraded_ = false;
  bool body_ended_ = false;
  Answer answer_;
  Done answered_handler_;
  ReadDone read_done_;
  // A read of the socket into the owner's buffer is under way: its completion, not a
  // failure meanwhile, hands the outcome over, so that the owner keeps the buffer until then.
  bool socket_reading_ = false;
  // ReadBody's loop runs: a ReadBody from a handler it ran leaves its order here.
  bool in_read_body_ = false;
  std::optional<std::pair<char*, size_t>> next_read_;
  bool upgraded_writing_ = false;
  Done upgraded_write_done_;
  ReadDone held_end_;  // the body's end, until the header's write has reported
  size_t held_count_ = 0;

  std::optional<base::Error> failed_;
  bool done_ = false;      // the connection was given back or closed
  bool released_ = false;  // the owner is done: what cannot be kept is closed
};

}  // namespace pellix::tessary::http
