#include "pellix/tessary/http/device.h"

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/http/chunk_encode.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/fields.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/serializer.hpp>
#include <cctype>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "asyncio/beast/conn.h"
#include "asyncio/beast/dial.h"
#include "base/quote.h"
#include "base/state.h"
#include "httputil/header.h"
#include "httputil/url.h"
#include "httputil/wire.h"
#include "pellix/tessary/http/device_answer.h"

namespace pellix::tessary::http {

namespace net = boost::asio;
namespace bhttp = boost::beast::http;
using asyncio::beast::Conn;

namespace {

// The bytes a Host value may hold (host, IP literal in brackets, port, percent escapes).
bool ValidHost(std::string_view h) {
  static constexpr std::string_view kOthers = "!$%&'()*+,-.:;=[]_~";
  for (unsigned char c : h) {
    if (!std::isalnum(c) && kOthers.find(static_cast<char>(c)) == std::string_view::npos) {
      return false;
    }
  }
  return true;
}

// A URL parse error with the URL masked: `parse "<masked>": <reason>`.
base::Error MaskedParseError(const std::string& url, const base::Error& err) {
  const std::string prefix = "parse \"" + url + "\": ";
  std::string reason = err.Text();
  if (reason.starts_with(prefix)) reason = reason.substr(prefix.size());
  return base::Error("parse \"" + MaskURL(url) + "\": " + reason,
                     base::ErrorKind::kInvalidArgument);
}

bool IsEnd(const boost::system::error_code& ec) {
  return ec == net::error::eof || ec == bhttp::error::end_of_stream ||
         ec == bhttp::error::partial_message || ec == net::ssl::error::stream_truncated;
}

// What one read from a device's socket may take while a body is read: a few runs, handed out
// from the buffer without another read.
constexpr size_t kSocketRead = 64 << 10;
// What the first read of an answer takes: its header, and all of a small answer.
constexpr size_t kHeaderRead = 4 << 10;

// A request's header as the serializer puts it on the wire.
std::string HeaderBytes(const bhttp::request<bhttp::empty_body>& req) {
  bhttp::request_serializer<bhttp::empty_body> sr(req);
  sr.split(true);
  std::string out;
  boost::system::error_code ec;
  while (!ec && !sr.is_header_done()) {
    size_t n = 0;
    sr.next(ec, [&](boost::system::error_code&, const auto& buffers) {
      for (auto b : boost::beast::buffers_range_ref(buffers)) {
        out.append(static_cast<const char*>(b.data()), b.size());
      }
      n = net::buffer_size(buffers);
    });
    sr.consume(n);
  }
  return out;
}

class DeviceExchange;

}  // namespace

// What the requests of one transport share. The undecided bodies' waits for DecideBody: one
// timer checks them all every kProbeTick while any is waiting, so that the owner's decision,
// which usually comes at once, has no timer to cancel (a cancel from the RPC framework's thread
// would wake an executor thread).
struct DeviceTransport::Impl {
  explicit Impl(const Options& o);
  Options opts;
  asyncio::Executor& ex;
  net::ssl::context tls;
  asyncio::beast::ConnPool pool;
  std::mutex probe_mu;
  std::vector<std::pair<base::TimePoint, std::weak_ptr<DeviceExchange>>> probes;  // probe_mu
  net::steady_timer probe_timer;  // guarded by probe_mu
  bool probe_armed = false;       // guarded by probe_mu
};

namespace {

// The request's way from the connection to its end on the wire.
enum class Sending {
  kConnecting,   // no connection yet: not started, or being dialed
  kUndecided,    // connected; the header waits for DecideBody (or the probe's end)
  kHeader,       // the header's write is under way; the answer is awaited meanwhile
  kBodyIdle,     // the header is out; the body's next write waits for its turn
  kBodyWriting,  // a write of the body (the whole, a run, or the end) is under way
  kComplete,     // the request has reached its end on the wire
  kShut,         // the body was cut: the sending half of the connection is shut down
};
enum class SendStep {
  kAwaitDecision,
  kHeaderStarts,
  kHeaderWritten,
  kRunStarts,
  kRunWritten,  // a run is out, or a write ended without reaching the body's end
  kEndWritten,  // the whole body, or the streamed body's end, is out
  kShut,
  kRetry,  // the request goes once more on a new connection
};

std::optional<Sending> Next(Sending s, SendStep e, DeviceRequest::Body body) {
  switch (s) {
    case Sending::kConnecting:
      if (e == SendStep::kAwaitDecision) return Sending::kUndecided;
      if (e == SendStep::kHeaderStarts) return Sending::kHeader;
      break;
    case Sending::kUndecided:
      if (e == SendStep::kHeaderStarts) return Sending::kHeader;
      break;
    case Sending::kHeader:
      if (e == SendStep::kHeaderWritten) {
        return body == DeviceRequest::Body::kNone ? Sending::kComplete : Sending::kBodyIdle;
      }
      if (e == SendStep::kRetry) return Sending::kConnecting;
      break;
    case Sending::kBodyIdle:
      if (e == SendStep::kRunStarts) return Sending::kBodyWriting;
      if (e == SendStep::kShut) return Sending::kShut;
      if (e == SendStep::kRetry) return Sending::kConnecting;
      break;
    case Sending::kBodyWriting:
      if (e == SendStep::kRunWritten) return Sending::kBodyIdle;
      if (e == SendStep::kEndWritten) return Sending::kComplete;
      if (e == SendStep::kRetry) return Sending::kConnecting;
      break;
    case Sending::kComplete:
    case Sending::kShut:
      if (e == SendStep::kRetry) return Sending::kConnecting;
      break;
  }
  return std::nullopt;
}

// A streamed body's runs, as the owner hands them over.
enum class Source {
  kOpen,       // nothing taken: the request may go once more
  kTaken,      // a run or the end was taken: it may not
  kCutUnsent,  // cut (AbortBody) before anything was taken
  kCut,        // cut after a run was taken
};
enum class SourceStep { kTake, kCut };

std::optional<Source> Next(Source s, SourceStep e) {
  switch (s) {
    case Source::kOpen:
      return e == SourceStep::kTake ? Source::kTaken : Source::kCutUnsent;
    case Source::kTaken:
      return e == SourceStep::kTake ? Source::kTaken : Source::kCut;
    case Source::kCutUnsent:
    case Source::kCut:
      break;
  }
  return std::nullopt;
}

// The answer.
enum class Receiving {
  kHead,          // its header is awaited (interim 1xx answers are skipped)
  kBody,          // its body is read
  kEnded,         // its body and trailers are in
  kUpgraded,      // 101: the connection is a two-way byte stream
  kUpgradeEnded,  // 101, and the device's side of the stream has ended
};
enum class ReceiveStep { kHeadIn, kUpgradeIn, kBodyEnds };

std::optional<Receiving> Next(Receiving s, ReceiveStep e) {
  switch (s) {
    case Receiving::kHead:
      if (e == ReceiveStep::kHeadIn) return Receiving::kBody;
      if (e == ReceiveStep::kUpgradeIn) return Receiving::kUpgraded;
      break;
    case Receiving::kBody:
      if (e == ReceiveStep::kBodyEnds) return Receiving::kEnded;
      break;
    case Receiving::kEnded:
      break;
    case Receiving::kUpgraded:
    case Receiving::kUpgradeEnded:
      if (e == ReceiveStep::kBodyEnds) return Receiving::kUpgradeEnded;
      break;
  }
  return std::nullopt;
}

// The exchange's end.
enum class Ending {
  kRunning,
  kReleased,  // the owner is done; the connection waits for the header's write to be kept
  kPooled,    // the connection went back to the pool
  kFailed,    // the first failure ended it (failure_)
};
enum class EndStep { kRelease, kPool, kFail };

std::optional<Ending> Next(Ending s, EndStep e) {
  switch (s) {
    case Ending::kRunning:
    case Ending::kReleased:
      switch (e) {
        case EndStep::kRelease:
          return Ending::kReleased;
        case EndStep::kPool:
          return Ending::kPooled;
        case EndStep::kFail:
          return Ending::kFailed;
      }
      break;
    case Ending::kPooled:
    case Ending::kFailed:
      break;
  }
  return std::nullopt;
}

// The connection the exchange uses. Handlers keep the attempt they belong to: those of an
// earlier one do nothing.
enum class Attempt {
  kFresh,    // dialed for it
  kReused,   // taken from the pool: a failure before any answer byte sends the request again
  kRetried,  // the request's second sending, on a connection dialed for it
};
enum class AttemptStep { kReuse, kRetry };

std::optional<Attempt> Next(Attempt s, AttemptStep e) {
  switch (s) {
    case Attempt::kFresh:
      if (e == AttemptStep::kReuse) return Attempt::kReused;
      break;
    case Attempt::kReused:
      if (e == AttemptStep::kRetry) return Attempt::kRetried;
      break;
    case Attempt::kRetried:
      break;
  }
  return std::nullopt;
}

// One exchange with a device: the states above, one per axis, changed only by Go.
class DeviceExchange final : public DeviceRequest,
                             public std::enable_shared_from_this<DeviceExchange> {
 public:
  DeviceExchange(const asyncio::AnyExecutor& strand,
                 std::shared_ptr<DeviceTransport::Impl> transport, Spec spec, httputil::URL url);
  ~DeviceExchange() override;

  void Start(Done answered) override;
  void DecideBody(bool chunked) override;
  void WriteBody(std::string_view data, Done done) override;
  void EndBody(Done done) override;
  void AbortBody() override;
  HeaderMap& trailer() override { return spec_.trailer; }
  const Answer& answer() const override { return answer_; }
  bool upgraded() const override {
    return receiving_ == Receiving::kUpgraded || receiving_ == Receiving::kUpgradeEnded;
  }
  bool body_ended() const override {
    return receiving_ == Receiving::kEnded || receiving_ == Receiving::kUpgradeEnded;
  }
  void ReadBody(char* dst, size_t n, ReadDone done) override;
  void WriteUpgraded(std::string_view data, Done done) override;
  void Cancel(base::Error why) override;
  void Release() override;

  // The transport's probe timer: the waits that are due end; it ticks again while any is left.
  static void ProbeTick(const std::shared_ptr<DeviceTransport::Impl>& t);

 private:
  bool answered() const { return receiving_ != Receiving::kHead; }
  bool failed() const { return ending_ == Ending::kFailed; }
  // Neither given back nor failed.
  bool live() const { return ending_ == Ending::kRunning || ending_ == Ending::kReleased; }
  bool cut() const { return source_ == Source::kCutUnsent || source_ == Source::kCut; }

  // The transitions: each takes its axis from the state it is in to the next, then checks the
  // whole state (in builds that check invariants); a step its state does not allow is a fault.
  void Go(SendStep e) {
    if (base::Transit(sending_, Next(sending_, e, spec_.body), "DeviceRequest request", e)) {
      CheckState();
    }
  }
  void Go(SourceStep e) {
    if (base::Transit(source_, Next(source_, e), "DeviceRequest body source", e)) CheckState();
  }
  void Go(ReceiveStep e) {
    if (base::Transit(receiving_, Next(receiving_, e), "DeviceRequest answer", e)) CheckState();
  }
  void Go(EndStep e) {
    if (base::Transit(ending_, Next(ending_, e), "DeviceRequest end", e)) CheckState();
  }
  void Go(AttemptStep e) {
    if (base::Transit(attempt_, Next(attempt_, e), "DeviceRequest attempt", e)) CheckState();
  }
  void CheckState() const;

  void Connect(bool fresh);
  void Connected();
  void ArmProbe();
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
  // The steps of ReadBody: what it finds at once; a read of an upgraded connection; a run
  // parsed from the bytes already buffered (false when it yields none and the socket is to be
  // read); a run read from the socket.
  void ReadBodyNow(char* dst, size_t n);
  void ReadUpgraded(char* dst, size_t n);
  bool ParseBuffered(char* dst, size_t n);
  void ReadBodyFromSocket(char* dst, size_t n);
  void BodyEnded();
  // The connection's I/O. A plain connection's socket is written and read at once on the
  // calling thread, as far as it goes without blocking (what fits its buffer, the bytes it
  // has): only the rest waits for the socket. A TLS connection goes through its stream.
  // Writes all of b (valid until done), then handler(ec, n) as a step of its own.
  template <typename Buffers, typename Handler>
  void Send(const Buffers& b, Handler handler);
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

  Sending sending_ = Sending::kConnecting;
  Source source_ = Source::kOpen;
  Receiving receiving_ = Receiving::kHead;
  Ending ending_ = Ending::kRunning;
  Attempt attempt_ = Attempt::kFresh;
  std::optional<base::Error> failure_;  // the first failure, once ending_ is kFailed

  std::unique_ptr<asyncio::beast::Conn> conn_;
  std::shared_ptr<asyncio::beast::Dialer> dialer_;
  boost::asio::steady_timer timer_;
  std::unique_ptr<asyncio::beast::Conn> old_conn_;  // the failed first attempt's, until the end
  // What this attempt's connection took of the request: some bytes; a write not reported yet.
  bool written_ = false;
  bool write_open_ = false;

  // The request.
  std::optional<bhttp::request<bhttp::empty_body>> req_;
  std::string header_bytes_;  // the request's header as it goes on the wire
  bhttp::fields trailer_fields_;
  struct Pending {
    bool end = false;
    std::string_view data;
    Done done;
  };
  std::optional<Pending> pending_;  // a streamed run or the end, waiting for its turn
  Done write_done_;                 // the streamed write on the wire

  // The answer.
  boost::beast::flat_buffer buf_;
  std::optional<AnswerParser> parser_;
  int interim_ = 0;  // 1xx answers skipped
  size_t header_fields_ = 0;
  Answer answer_;
  Done answered_handler_;
  ReadDone read_done_;
  // A read of the socket into the owner's buffer is under way: its completion, not a
  // failure meanwhile, hands the outcome over, so that the owner keeps the buffer until then.
  bool socket_reading_ = false;
  // ReadBody's loop runs: a ReadBody from a handler it ran leaves its order here.
  bool in_read_body_ = false;
  std::optional<std::pair<char*, size_t>> next_read_;
  Done upgraded_write_done_;
  ReadDone held_end_;  // the body's end, until the header's write has reported
  size_t held_count_ = 0;
};

}  // namespace

bool MaySendAgain(std::string_view method, bool written, bool body_again) {
  if (!body_again) return false;
  if (!written) return true;
  return method == "GET" || method == "HEAD" || method == "OPTIONS" || method == "TRACE" ||
         method == "PUT" || method == "DELETE";
}

DeviceTransport::Impl::Impl(const Options& o)
    : opts(o),
      ex(o.executor != nullptr ? *o.executor : asyncio::Shared()),
      tls(net::ssl::context::tls_client),
      pool(ex.context(), o.pool),
      probe_timer(ex.context()) {
  // Devices carry self-signed certificates: neither the chain nor the name is verified.
  tls.set_verify_mode(net::ssl::verify_none);
}

DeviceTransport::DeviceTransport(Options opts) : impl_(std::make_shared<Impl>(opts)) {}
DeviceTransport::~DeviceTransport() { impl_->pool.CloseIdle(); }
void DeviceTransport::CloseIdleConnections() { impl_->pool.CloseIdle(); }
size_t DeviceTransport::IdleConnections() const { return impl_->pool.Idle(); }
asyncio::Executor& DeviceTransport::executor() const { return impl_->ex; }

std::string DeviceRequest::Answer::StatusLine() const {
  return reason.empty() ? std::to_string(status) : std::to_string(status) + " " + reason;
}

base::Result<std::shared_ptr<DeviceRequest>> DeviceRequest::New(
    const asyncio::AnyExecutor& strand, std::shared_ptr<DeviceTransport::Impl> transport,
    Spec spec) {
  if (spec.method.empty()) spec.method = "GET";
  if (!httputil::ValidHeaderName(spec.method)) {
    return base::Err("invalid method " + base::Quote(spec.method),
                     base::ErrorKind::kInvalidArgument);
  }
  auto url = httputil::URL::Parse(spec.url);
  if (!url) return base::Err(MaskedParseError(spec.url, url.error()));
  const std::string before =
      httputil::OpName(spec.method) + " " + base::Quote(MaskURL(spec.url)) + ": ";
  auto refuse = [&](std::string reason) {
    return base::Err(before + reason, base::ErrorKind::kInvalidArgument);
  };
  if (url->scheme != "http" && url->scheme != "https") {
    return refuse("unsupported protocol scheme " + base::Quote(url->scheme));
  }
  if (url->host.empty()) return refuse("http: no Host in request URL");
  if (spec.host.empty()) spec.host = url->host;
  if (!ValidHost(spec.host)) return refuse("http: invalid Host header");
  if (auto st = CheckFields(spec.header, "header"); !st) return refuse(st.error().Text());
  for (const auto& [k, v] : spec.trailer) {
    if (httputil::IsFramingKey(CanonicalKey(k)))
      return refuse("invalid Trailer key " + base::Quote(k));
  }
  if (auto st = CheckFields(spec.trailer, "trailer"); !st) return refuse(st.error().Text());
  return std::make_shared<DeviceExchange>(strand, std::move(transport), std::move(spec),
                                          std::move(*url));
}

DeviceExchange::DeviceExchange(const asyncio::AnyExecutor& strand,
                               std::shared_ptr<DeviceTransport::Impl> transport, Spec spec,
                               httputil::URL url)
    : strand_(strand),
      t_(std::move(transport)),
      spec_(std::move(spec)),
      url_(std::move(url)),
      masked_url_(MaskURL(spec_.url)),
      op_(httputil::OpName(spec_.method)),
      timer_(t_->ex.context()) {
  std::string port = url_.Port();
  if (port.empty()) port = url_.scheme == "https" ? "443" : "80";
  key_ = url_.scheme + "://" + url_.Hostname() + ":" + port;
  if (auto it = spec_.header.find("Connection"); it != spec_.header.end()) {
    for (const std::string& v : it->second) {
      std::string lower = v;
      for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (lower.find("close") != std::string::npos) close_after_ = true;
    }
  }
}

DeviceExchange::~DeviceExchange() {
  if (conn_) conn_->Close();
  if (old_conn_) old_conn_->Close();
}

void DeviceExchange::CheckState() const {
  if constexpr (!base::kCheckInvariants) return;
  auto require = [this](bool holds, const char* what) {
    base::Require(holds, what, "DeviceRequest", "request", sending_, "source", source_, "answer",
                  receiving_, "end", ending_, "attempt", attempt_);
  };
  const bool undecided = spec_.body == Body::kUndecided;
  require(failed() == failure_.has_value(), "a failure is kept exactly when it ended the exchange");
  require(ending_ != Ending::kPooled ||
              (!conn_ && sending_ == Sending::kComplete && receiving_ == Receiving::kEnded),
          "only a complete exchange gives its connection back");
  require(ending_ == Ending::kPooled || (conn_ != nullptr) == (sending_ != Sending::kConnecting),
          "a connection is held from the connection's start on");
  require(sending_ != Sending::kUndecided || undecided, "only an undecided body waits");
  require(!undecided || sending_ == Sending::kConnecting || sending_ == Sending::kUndecided,
          "the header waits for the body's decision");
  require((sending_ != Sending::kBodyIdle && sending_ != Sending::kBodyWriting) ||
              spec_.body == Body::kLength || spec_.body == Body::kChunked,
          "only a request with a body writes one");
  require(sending_ != Sending::kShut || cut(), "only a cut body shuts the sending half");
  require(source_ == Source::kOpen || spec_.streamed, "only a streamed body has runs");
  require(!answered() || (sending_ != Sending::kConnecting && sending_ != Sending::kUndecided),
          "an answer comes after the request's header");
  require(!upgraded() || answer_.status == 101, "only a 101 answer upgrades");
  require(attempt_ != Attempt::kRetried || old_conn_ != nullptr,
          "the first connection is kept once the request went once more");
  require(!socket_reading_ || read_done_, "a socket read into the owner's buffer is awaited");
}

void DeviceExchange::ProbeTick(const std::shared_ptr<DeviceTransport::Impl>& t) {
  std::vector<std::shared_ptr<DeviceExchange>> due;
  {
    std::lock_guard lock(t->probe_mu);
    t->probe_armed = false;
    const base::TimePoint now = base::Clock::now();
    std::erase_if(t->probes, [&](const auto& p) {
      if (p.first > now) return false;
      if (auto r = p.second.lock()) due.push_back(std::move(r));
      return true;
    });
    ArmProbeTimerLocked(t);
  }
  for (auto& r : due) {
    // No word yet whether a body follows: it may, so the header goes with chunks.
    net::post(r->strand_, [r] { r->DecideBody(true); });
  }
}

void DeviceExchange::ArmProbeTimerLocked(const std::shared_ptr<DeviceTransport::Impl>& t) {
  if (t->probe_armed || t->probes.empty()) return;
  t->probe_armed = true;
  t->probe_timer.expires_after(kProbeTick);
  t->probe_timer.async_wait([t](boost::system::error_code ec) {
    if (!ec) ProbeTick(t);
  });
}

base::Error DeviceExchange::Before(const base::Error& cause) const {
  return cause.WrapAs(op_ + " " + base::Quote(masked_url_) + ": " + cause.Text(), cause.Kind());
}

base::Error DeviceExchange::IoError(const boost::system::error_code& ec, const char* what) const {
  if (!answered()) {
    if (ec == bhttp::error::end_of_stream || (ec == net::error::eof && buf_.size() == 0)) {
      return Before(base::Error("EOF"));
    }
    if (IsEnd(ec)) return Before(base::Error("unexpected EOF"));
    return Before(base::Error(std::string(what) + ": " + asyncio::beast::ErrorText(ec)));
  }
  if (IsEnd(ec)) return base::Error("unexpected EOF");
  return base::Error(std::string(what) + ": " + asyncio::beast::ErrorText(ec));
}

void DeviceExchange::Deliver(Done& h, base::Status st) {
  if (!h) return;
  net::post(strand_, [h = std::move(h), st = std::move(st)]() mutable { h(st); });
  h = nullptr;
}

template <typename Buffers, typename Handler>
void DeviceExchange::Send(const Buffers& b, Handler handler) {
  // Whether the connection took any of the request is known once the write reports; until
  // then it may have.
  write_open_ = true;
  auto done = [self = shared_from_this(), a = attempt_, handler = std::move(handler)](
                  boost::system::error_code ec, size_t n) mutable {
    if (a == self->attempt_) {
      self->write_open_ = false;
      if (n > 0) self->written_ = true;
    }
    handler(ec, n);
  };
  if (conn_->tls() != nullptr) {
    net::async_write(*conn_, b, net::bind_executor(strand_, std::move(done)));
    return;
  }
  boost::system::error_code ec;
  const size_t n = net::write(conn_->socket(), b, ec);
  if (n > 0) written_ = true;
  if (ec != net::error::would_block && ec != net::error::try_again) {
    net::post(strand_, [done = std::move(done), ec, n]() mutable { done(ec, n); });
    return;
  }
  // The rest waits for room in the socket's buffer.
  auto rest = std::make_shared<boost::beast::buffers_suffix<Buffers>>(b);
  rest->consume(n);
  net::async_write(conn_->socket(), *rest,
                   net::bind_executor(strand_, [rest, n, done = std::move(done)](
                                                   boost::system::error_code ec2,
                                                   size_t m) mutable { done(ec2, n + m); }));
}

void DeviceExchange::ReadSocket(bool now,
                                std::move_only_function<void(boost::system::error_code)> then) {
  // Room for a few runs of a body, so that one read from the socket can fill them; for a
  // header (and a small answer with it), a few KiB.
  const size_t want = parser_ && parser_->is_header_done() ? kSocketRead : kHeaderRead;
  if (buf_.capacity() < want) buf_.reserve(want);
  const size_t room = boost::beast::read_size(buf_, kSocketRead);
  if (conn_->tls() != nullptr) {
    conn_->async_read_some(
        buf_.prepare(room),
        net::bind_executor(strand_, [self = shared_from_this(), then = std::move(then)](
                                        boost::system::error_code ec, size_t got) mutable {
          self->buf_.commit(got);
          then(ec);
        }));
    return;
  }
  if (now) {
    boost::system::error_code ec;
    const size_t got = conn_->socket().read_some(buf_.prepare(room), ec);
    if (ec != net::error::would_block && ec != net::error::try_again) {
      buf_.commit(got);
      return then(ec);
    }
  }
  conn_->socket().async_wait(
      asyncio::beast::Tcp::socket::wait_read,
      net::bind_executor(strand_, [self = shared_from_this(), a = attempt_,
                                   then = std::move(then)](boost::system::error_code ec) mutable {
        // A wait on the connection of an earlier attempt reads nothing of the next one's.
        if (!ec && a != self->attempt_) ec = net::error::operation_aborted;
        if (ec) return then(ec);
        self->ReadSocket(true, std::move(then));
      }));
}

void DeviceExchange::Invoke(Done& h, const base::Status& st) {
  if (!h) return;
  Done run = std::move(h);
  h = nullptr;
  run(st);
}

bool DeviceExchange::HoldEnd(const base::Result<size_t>& r) {
  if (!r || receiving_ != Receiving::kEnded || sending_ != Sending::kHeader || !read_done_) {
    return false;
  }
  held_end_ = std::move(read_done_);
  read_done_ = nullptr;
  held_count_ = *r;
  return true;
}

void DeviceExchange::ReleaseHeldEnd() {
  if (!held_end_) return;
  net::post(strand_, [h = std::move(held_end_), n = held_count_]() mutable { h(n); });
  held_end_ = nullptr;
}

void DeviceExchange::InvokeRead(const base::Result<size_t>& r) {
  if (!read_done_ || HoldEnd(r)) return;
  ReadDone run = std::move(read_done_);
  read_done_ = nullptr;
  run(r);
}

void DeviceExchange::DeliverRead(base::Result<size_t> r) {
  if (!read_done_ || HoldEnd(r)) return;
  net::post(strand_, [h = std::move(read_done_), r = std::move(r)]() mutable { h(r); });
  read_done_ = nullptr;
}

void DeviceExchange::Start(Done answered) {
  answered_handler_ = std::move(answered);
  if (spec_.timeout > base::Duration::zero()) {
    timer_.expires_after(spec_.timeout);
    timer_.async_wait(
        net::bind_executor(strand_, [self = shared_from_this()](boost::system::error_code ec) {
          if (ec || !self->live()) return;
          if (!self->answered()) {
            self->Fail(self->Before(base::Error(
                "context deadline exceeded (Client.Timeout exceeded while awaiting headers)",
                base::ErrorKind::kDeadlineExceeded)));
          } else {
            self->Fail(base::Error(
                "context deadline exceeded (Client.Timeout or context cancellation while reading "
                "body)",
                base::ErrorKind::kDeadlineExceeded));
          }
        }));
  }
  Connect(false);
}

void DeviceExchange::Connect(bool fresh) {
  if (!fresh) {
    if (auto conn = t_->pool.Get(key_)) {
      Go(AttemptStep::kReuse);
      conn_ = std::move(conn);
      Connected();  // starts the header's write; no handler runs here
      return;
    }
  }
  asyncio::beast::DialOptions opts;
  opts.host = url_.Hostname();
  opts.port = url_.Port().empty() ? (url_.scheme == "https" ? "443" : "80") : url_.Port();
  opts.tls = url_.scheme == "https" ? &t_->tls : nullptr;
  opts.connect_timeout = t_->opts.connect_timeout;
  opts.handshake_timeout = t_->opts.handshake_timeout;
  dialer_ = asyncio::beast::Dialer::Start(
      strand_, t_->ex.context(), std::move(opts),
      [self = shared_from_this(), a = attempt_](base::Result<std::unique_ptr<Conn>> r) {
        if (a != self->attempt_ || self->failed()) return;
        self->dialer_.reset();
        if (!r) return self->Fail(self->Before(r.error()));
        self->conn_ = std::move(*r);
        self->Connected();
      });
}

void DeviceExchange::Connected() {
  if (conn_->tls() == nullptr) {
    // Its I/O is tried at once (Send, ReadSocket).
    boost::system::error_code ec;
    conn_->socket().non_blocking(true, ec);
  }
  if (spec_.body != Body::kUndecided) return WriteHeader();
  // The header waits for DecideBody, for a while.
  Go(SendStep::kAwaitDecision);
  ArmProbe();
}

void DeviceExchange::ArmProbe() {
  std::lock_guard lock(t_->probe_mu);
  t_->probes.emplace_back(base::Clock::now() + kBodyProbe, weak_from_this());
  ArmProbeTimerLocked(t_);
}

void DeviceExchange::DecideBody(bool chunked) {
  if (spec_.body != Body::kUndecided || failed()) return;
  spec_.body = chunked ? Body::kChunked : Body::kNone;
  if (sending_ == Sending::kUndecided) WriteHeader();
}

void DeviceExchange::WriteHeader() {
  req_.emplace();
  req_->method_string(spec_.method);
  req_->target(url_.RequestURI());
  req_->version(11);
  req_->insert("Host", spec_.host);
  for (const auto& [k, values] : spec_.header) {
    // The framing is the request's own: these lines of the caller's give way.
    if (k == "Host" || httputil::IsFramingKey(k)) continue;
    for (const std::string& v : values) {
      // An empty User-Agent is how a request asks for none: no line goes.
      if (v.empty() && k == "User-Agent") continue;
      req_->insert(k, v);
    }
  }
  switch (spec_.body) {
    case Body::kLength:
      req_->insert("Content-Length", std::to_string(spec_.whole.size()));
      break;
    case Body::kChunked: {
      req_->insert("Transfer-Encoding", "chunked");
      std::vector<std::string> names;
      for (const auto& [k, v] : spec_.trailer) {
        names = StringInsertSort(std::move(names), CanonicalKey(k));
      }
      std::string line;
      for (const std::string& n : names) line += (line.empty() ? "" : ",") + n;
      if (!line.empty()) req_->insert("Trailer", line);
      break;
    }
    default:
      if (spec_.method == "POST" || spec_.method == "PUT" || spec_.method == "PATCH") {
        req_->insert("Content-Length", "0");
      }
      break;
  }
  header_bytes_ = HeaderBytes(*req_);
  Go(SendStep::kHeaderStarts);
  // The answer is awaited from now on: a device may answer as soon as it has the header, and
  // the read waits in the reactor instead of starting after the write's completion.
  ReadAnswerHeader();
  Send(net::buffer(header_bytes_),
       [self = shared_from_this(), a = attempt_](boost::system::error_code ec, size_t) {
         if (a != self->attempt_ || self->failed()) return;
         if (ec) {
           if (self->Retry(ec)) return;
           // The answer is whole: its end is handed on all the same.
           self->ReleaseHeldEnd();
           return self->Fail(self->IoError(ec, "write"));
         }
         self->HeaderWritten();
       });
}

void DeviceExchange::HeaderWritten() {
  Go(SendStep::kHeaderWritten);
  MaybeReuse();
  if (!spec_.streamed) {
    WriteWhole();
  } else {
    NextStreamed();
  }
  ReleaseHeldEnd();
}

void DeviceExchange::WriteWhole() {
  if (sending_ != Sending::kBodyIdle) return;  // no body
  auto done = [self = shared_from_this(), a = attempt_](boost::system::error_code ec, size_t) {
    if (a != self->attempt_) return;
    const bool out = !ec && !self->failed();
    self->Go(out ? SendStep::kEndWritten : SendStep::kRunWritten);
    if (self->failed()) return;
    if (ec) {
      if (self->Retry(ec)) return;
      return self->Fail(self->IoError(ec, "write"));
    }
    self->MaybeReuse();
  };
  Go(SendStep::kRunStarts);
  if (spec_.body == Body::kLength) {
    Send(net::buffer(spec_.whole.data(), spec_.whole.size()), std::move(done));
    return;
  }
  trailer_fields_.clear();
  for (const auto& [k, values] : spec_.trailer) {
    for (const std::string& v : values) trailer_fields_.insert(k, v);
  }
  if (spec_.whole.empty()) {
    Send(bhttp::make_chunk_last(trailer_fields_), std::move(done));
    return;
  }
  Send(bhttp::make_chunk(net::buffer(spec_.whole.data(), spec_.whole.size())),
       [self = shared_from_this(), a = attempt_, done = std::move(done)](
           boost::system::error_code ec, size_t n) mutable {
         if (a != self->attempt_) return;
         if (ec || self->failed()) return done(ec, n);
         self->Send(bhttp::make_chunk_last(self->trailer_fields_), std::move(done));
       });
}

void DeviceExchange::WriteBody(std::string_view data, Done done) {
  if (failed()) {
    Done d = std::move(done);
    return Deliver(d, base::Err(*failure_));
  }
  pending_ = Pending{false, data, std::move(done)};
  NextStreamed();
}

void DeviceExchange::EndBody(Done done) {
  if (failed()) {
    Done d = std::move(done);
    return Deliver(d, base::Err(*failure_));
  }
  pending_ = Pending{true, {}, std::move(done)};
  NextStreamed();
}

void DeviceExchange::AbortBody() {
  if (!spec_.streamed || !live() || sending_ == Sending::kComplete || cut()) return;
  if (spec_.body == Body::kNone) return;
  Go(SourceStep::kCut);
  if (spec_.body == Body::kUndecided) DecideBody(true);
  if (pending_) {
    Deliver(pending_->done, base::Err(base::ClosedPipe()));
    pending_.reset();
  }
  MaybeShutSend();
}

void DeviceExchange::MaybeShutSend() {
  if (!cut() || sending_ != Sending::kBodyIdle || failed() || !conn_) return;
  Go(SendStep::kShut);
  boost::system::error_code ec;
  conn_->socket().shutdown(net::ip::tcp::socket::shutdown_send, ec);
}

void DeviceExchange::NextStreamed() {
  if (cut()) {
    if (pending_) {
      Deliver(pending_->done, base::Err(base::ClosedPipe()));
      pending_.reset();
    }
    return MaybeShutSend();
  }
  if (!pending_ || failed() || sending_ == Sending::kHeader || sending_ == Sending::kBodyWriting) {
    return;
  }
  if (spec_.body == Body::kNone) {
    // A body decided empty: runs and the end send nothing.
    Pending p = std::move(*pending_);
    pending_.reset();
    return Deliver(p.done, base::Ok());
  }
  // Runs wait for the request's header.
  if (sending_ != Sending::kBodyIdle) return;
  Pending p = std::move(*pending_);
  pending_.reset();
  if (!p.end && p.data.empty()) return Deliver(p.done, base::Ok());
  Go(SourceStep::kTake);
  if (p.end) {
    // The trailer lines are checked as they are about to go: a bad one fails the exchange,
    // and the last chunk is not sent.
    if (auto st = CheckFields(spec_.trailer, "trailer"); !st) {
      Deliver(p.done, base::Err(st.error()));
      return Fail(Before(st.error()));
    }
    trailer_fields_.clear();
    for (const auto& [k, values] : spec_.trailer) {
      for (const std::string& v : values) trailer_fields_.insert(k, v);
    }
  }
  write_done_ = std::move(p.done);
  Go(SendStep::kRunStarts);
  auto done = [self = shared_from_this(), a = attempt_, end = p.end](boost::system::error_code ec,
                                                                     size_t) {
    if (a != self->attempt_) return;
    const bool out = !ec && !self->failed();
    self->Go(out && end ? SendStep::kEndWritten : SendStep::kRunWritten);
    if (self->failed()) return self->Invoke(self->write_done_, base::Err(*self->failure_));
    if (ec) {
      base::Error err = self->IoError(ec, "write");
      self->Invoke(self->write_done_, base::Err(err));
      return self->Fail(err);
    }
    self->Invoke(self->write_done_, base::Ok());
    if (end) self->MaybeReuse();
    self->NextStreamed();
  };
  if (!p.end) {
    Send(bhttp::make_chunk(net::buffer(p.data.data(), p.data.size())), std::move(done));
    return;
  }
  Send(bhttp::make_chunk_last(trailer_fields_), std::move(done));
}

void DeviceExchange::ReadAnswerHeader() {
  StartAnswerParser(parser_, t_->opts.header_limit, spec_.method == "HEAD");
  ParseAnswerHeader();
}

void DeviceExchange::ParseAnswerHeader() {
  while (buf_.size() > 0) {
    boost::system::error_code ec;
    const size_t used = parser_->put(buf_.data(), ec);
    buf_.consume(used);
    if (ec == bhttp::error::need_more) break;
    if (ec) return Fail(IoError(ec, "read"));
    if (parser_->is_header_done()) return AnswerHeaderRead();
    if (used == 0) break;
  }
  // The device's bytes are awaited (before the header is out nothing can be there).
  ReadSocket(false, [self = shared_from_this(), a = attempt_](boost::system::error_code ec) {
    if (a != self->attempt_ || self->failed()) return;
    if (ec == net::error::eof) {
      // As the HTTP layer reads it: no byte at all is the stream's end, some a cut message.
      if (self->parser_->got_some()) {
        self->parser_->put_eof(ec);
      } else {
        ec = bhttp::error::end_of_stream;
      }
    }
    if (ec) {
      if (self->buf_.size() == 0 && self->Retry(ec)) return;
      return self->Fail(self->IoError(ec, "read"));
    }
    self->ParseAnswerHeader();
  });
}

void DeviceExchange::AnswerHeaderRead() {
  const unsigned code = parser_->get().result_int();
  if (InterimStatus(code)) {
    // Interim answers are skipped; a device that sends nothing else is refused.
    if (++interim_ > 5) return Fail(Before(base::Error("too many 1xx informational responses")));
    return ReadAnswerHeader();
  }
  auto head = ReadAnswerHead(*parser_);
  if (!head) return Fail(Before(head.error()));
  answer_ = std::move(head->answer);
  header_fields_ = head->fields;
  Go(code == 101 ? ReceiveStep::kUpgradeIn : ReceiveStep::kHeadIn);
  Invoke(answered_handler_, base::Ok());
}

void DeviceExchange::ReadBody(char* dst, size_t n, ReadDone done) {
  read_done_ = std::move(done);
  next_read_.emplace(dst, n);
  // Asked from a handler that the loop below runs: taken once that handler has returned.
  if (in_read_body_) return;
  auto keep = shared_from_this();  // the last handler may let go of the owner, and so of this
  in_read_body_ = true;
  while (next_read_) {
    auto [d, k] = *next_read_;
    next_read_.reset();
    ReadBodyNow(d, k);
  }
  in_read_body_ = false;
}

void DeviceExchange::ReadBodyNow(char* dst, size_t n) {
  if (failed()) return DeliverRead(base::Err(*failure_));
  if (upgraded()) return ReadUpgraded(dst, n);
  if (body_ended() || parser_->is_done()) {
    BodyEnded();
    if (failed()) return DeliverRead(base::Err(*failure_));
    return DeliverRead(size_t{0});
  }
  if (buf_.size() > 0 && ParseBuffered(dst, n)) return;
  ReadBodyFromSocket(dst, n);
}

void DeviceExchange::ReadUpgraded(char* dst, size_t n) {
  if (buf_.size() > 0) {
    // What the device sent right after its 101 header.
    const size_t k = net::buffer_copy(net::buffer(dst, n), buf_.data());
    buf_.consume(k);
    // Later reads go straight into the caller's buffer: the header's buffer is let go.
    if (buf_.size() == 0) buf_.shrink_to_fit();
    return InvokeRead(k);
  }
  auto done = [self = shared_from_this()](boost::system::error_code ec, size_t got) {
    self->socket_reading_ = false;
    if (self->failed()) return self->InvokeRead(base::Err(*self->failure_));
    if (ec && IsEnd(ec)) {
      self->Go(ReceiveStep::kBodyEnds);
      return self->InvokeRead(size_t{0});
    }
    if (ec) {
      base::Error err = self->IoError(ec, "read");
      self->InvokeRead(base::Err(err));
      return self->Fail(err);
    }
    self->InvokeRead(got);
  };
  socket_reading_ = true;
  if (conn_->tls() != nullptr) {
    conn_->async_read_some(net::buffer(dst, n), net::bind_executor(strand_, std::move(done)));
    return;
  }
  boost::system::error_code ec;
  const size_t got = conn_->socket().read_some(net::buffer(dst, n), ec);
  if (ec != net::error::would_block && ec != net::error::try_again) return done(ec, got);
  // Nothing yet: the read waits for the device's bytes, straight into the owner's buffer.
  conn_->socket().async_read_some(net::buffer(dst, n),
                                  net::bind_executor(strand_, std::move(done)));
}

bool DeviceExchange::ParseBuffered(char* dst, size_t n) {
  // Bytes read past the header (or the last run) are parsed here, without a round through
  // the reactor.
  auto& body = parser_->get().body();
  body.data = dst;
  body.size = n;
  body.more = true;
  boost::system::error_code ec;
  for (;;) {
    const size_t used = parser_->put(buf_.data(), ec);
    buf_.consume(used);
    if (ec == bhttp::error::need_buffer || ec == bhttp::error::need_more) ec = {};
    if (ec || used == 0 || body.size == 0 || parser_->is_done() || buf_.size() == 0) break;
  }
  const size_t got = n - body.size;
  if (ec) {
    base::Error err = IoError(ec, "read");
    InvokeRead(base::Err(err));
    Fail(err);
    return true;
  }
  if (got == 0 && !parser_->is_done()) return false;
  if (parser_->is_done()) BodyEnded();
  if (failed()) {
    InvokeRead(base::Err(*failure_));
  } else {
    InvokeRead(got);
  }
  return true;
}

void DeviceExchange::ReadBodyFromSocket(char* dst, size_t n) {
  socket_reading_ = true;
  ReadSocket(true, [self = shared_from_this(), dst, n](boost::system::error_code ec) {
    self->socket_reading_ = false;
    if (self->failed()) return self->InvokeRead(base::Err(*self->failure_));
    // The stream's end ends a body that runs to it; any other it cuts.
    if (ec == net::error::eof) self->parser_->put_eof(ec);
    if (ec) {
      base::Error err = self->IoError(ec, "read");
      self->InvokeRead(base::Err(err));
      return self->Fail(err);
    }
    if (self->parser_->is_done()) {
      self->BodyEnded();
      if (self->failed()) return self->InvokeRead(base::Err(*self->failure_));
      return self->InvokeRead(size_t{0});
    }
    // A run that reaches the body's end ends it now (its trailers are in, the connection is
    // free), so that the owner need not ask once more. Framing alone (a chunk's size line)
    // gives no run: the socket is read on.
    if (!self->ParseBuffered(dst, n)) self->ReadBodyFromSocket(dst, n);
  });
}

void DeviceExchange::BodyEnded() {
  if (body_ended()) return;
  Go(ReceiveStep::kBodyEnds);
  auto received = ReadAnswerTrailers(*parser_, header_fields_);
  if (!received) return Fail(received.error());
  for (auto& [k, v] : *received) answer_.trailer[k] = std::move(v);
  MaybeReuse();
}

void DeviceExchange::WriteUpgraded(std::string_view data, Done done) {
  upgraded_write_done_ = std::move(done);
  if (failed()) return Deliver(upgraded_write_done_, base::Err(*failure_));
  Send(net::buffer(data.data(), data.size()),
       [self = shared_from_this()](boost::system::error_code ec, size_t) {
         if (self->failed()) {
           return self->Invoke(self->upgraded_write_done_, base::Err(*self->failure_));
         }
         if (ec) {
           base::Error err = self->IoError(ec, "write");
           self->Invoke(self->upgraded_write_done_, base::Err(err));
           return self->Fail(err);
         }
         self->Invoke(self->upgraded_write_done_, base::Ok());
       });
}

bool DeviceExchange::AnswerKeepsConnection() const {
  return receiving_ == Receiving::kEnded && !close_after_ && conn_ && parser_ &&
         parser_->keep_alive() && buf_.size() == 0;
}

void DeviceExchange::MaybeReuse() {
  if (!live()) return;
  if (!AnswerKeepsConnection() || sending_ != Sending::kComplete) {
    // Once the owner is done, nothing else will make the connection reusable.
    if (ending_ == Ending::kReleased) Fail(base::Canceled());
    return;
  }
  std::unique_ptr<Conn> conn = std::move(conn_);
  Go(EndStep::kPool);
  timer_.cancel();
  t_->pool.Put(key_, std::move(conn));
}

void DeviceExchange::Release() {
  if (!live()) return;
  Go(EndStep::kRelease);
  // A request without body whose header write has not reported yet: its completion decides.
  // Any other write in flight reads the owner's memory, which goes now: closed.
  if (sending_ == Sending::kHeader && spec_.body == Body::kNone && AnswerKeepsConnection()) {
    return;
  }
  MaybeReuse();
}

bool DeviceExchange::Retry(const boost::system::error_code& ec) {
  if (attempt_ != Attempt::kReused || failed() || answered()) return false;
  if (!(IsEnd(ec) || ec == net::error::connection_reset || ec == net::error::broken_pipe)) {
    return false;
  }
  // A body of which a run was taken cannot go again; a whole one, or none, can.
  const bool body_again = source_ != Source::kTaken && source_ != Source::kCut;
  if (!MaySendAgain(spec_.method, written_ || write_open_, body_again)) return false;
  // The device closed the idle connection as it was taken: once more on a new one. Operations
  // still pending on the old one end with it (their handlers see another attempt).
  old_conn_ = std::move(conn_);
  old_conn_->Close();
  Go(SendStep::kRetry);
  Go(AttemptStep::kRetry);
  buf_.clear();
  parser_.reset();
  interim_ = 0;
  written_ = false;
  write_open_ = false;
  Connect(true);
  return true;
}

void DeviceExchange::Cancel(base::Error why) {
  if (!live()) return;
  Fail(answered() ? std::move(why) : Before(why));
}

void DeviceExchange::Fail(base::Error err) {
  if (!live()) return;
  failure_ = err;
  Go(EndStep::kFail);
  timer_.cancel();
  if (dialer_) dialer_->Cancel(err);
  if (conn_) conn_->Close();
  Deliver(answered_handler_, base::Err(err));
  if (pending_) {
    Deliver(pending_->done, base::Err(err));
    pending_.reset();
  }
  Deliver(write_done_, base::Err(err));
  Deliver(upgraded_write_done_, base::Err(err));
  if (held_end_) {
    read_done_ = std::move(held_end_);
    held_end_ = nullptr;
  }
  // A socket read still filling the owner's buffer reports the failure when it completes:
  // delivering now would let the owner free that buffer under it.
  if (!socket_reading_) DeliverRead(base::Err(err));
}

}  // namespace pellix::tessary::http
