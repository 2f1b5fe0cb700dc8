#include "cmd/tsy-proxy/front.h"

#include <unistd.h>

#include <array>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <ctime>
#include <deque>
#include <expected>
#include <limits>
#include <mutex>
#include <set>

#include "asyncio/beast/body.h"
#include "asyncio/executor.h"
#include "asyncio/serial.h"
#include "asyncio/timer.h"
#include "base/uuid.h"
#include "httputil/header.h"
#include "httputil/url.h"
#include "httputil/wire.h"
#include "pellix/tessary/http/caller.h"
#include "pellix/tessary/http/roundtrip.h"
#include "progutil/listen.h"
#include "rpcutil/client.h"

namespace tsyproxy {

namespace {

namespace bh = boost::beast::http;
namespace tun = pellix::tessary::http;
using Local = boost::asio::local::stream_protocol;
using Parser = bh::request_parser<bh::buffer_body>;

constexpr uint32_t kHeaderLimit = 64 << 10;
constexpr size_t kRun = tun::kCopyBuffer;

std::string LogDate() {
  time_t now = time(nullptr);
  struct tm tm {};
  localtime_r(&now, &tm);
  char buf[32];
  strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S", &tm);
  return buf;
}

bool Forbidden(const std::string& k) {
  return k == "Transfer-Encoding" || k == "Trailer" || k == "Content-Length";
}

// The trailer names a chunked request declares in its Trailer lines.
HeaderMap DeclaredTrailers(const HeaderMap& h) {
  HeaderMap out;
  auto it = h.find("Trailer");
  if (it == h.end()) return out;
  for (const std::string& v : it->second) {
    for (std::string_view name : httputil::SplitList(v)) {
      std::string key = httputil::CanonicalHeaderKey(name);
      if (!Forbidden(key)) out[key];
    }
  }
  return out;
}

}  // namespace

struct Proxy::State {
  Options opts;
  std::mutex mu;
  std::optional<Local::acceptor> acceptor;
  std::set<std::shared_ptr<void>> conns;  // each connection's closer handle
  std::function<void(base::Error)> ended;
  bool stopped = false;
  // The accept after a failure that may pass (a full descriptor table): its pause and timer.
  progutil::AcceptPause pause;
  asyncio::Timer retry;

  void ProxyError(const std::string& err) const {
    const std::string line = LogDate() + " http: proxy error: " + err + "\n";
    if (opts.proxy_error) return opts.proxy_error(line);
    (void)!::write(2, line.data(), line.size());
  }
};

namespace {

// A request as the front read it.
struct Request {
  std::string method, target;
  unsigned version = 11;
  HeaderMap header;
  size_t fields = 0;  // header lines; the trailer lines of a chunked body follow them
  httputil::URL url;
  bool keep_alive = true;
  bool expect_continue = false;
};

// The request of a parsed head, or the status that refuses it: 400 for a malformed head, 501
// for a transfer coding the front cannot read a body in.
std::expected<Request, int> ReadRequest(const Parser& p) {
  const auto& msg = p.get();
  Request req;
  req.method = std::string(msg.method_string());
  req.target = std::string(msg.target());
  req.version = msg.version();
  size_t lengths = 0, encodings = 0, hosts = 0;
  std::string length;
  bool differing = false;
  for (const auto& f : msg) {
    std::string key = httputil::CanonicalHeaderKey(std::string(f.name_string()));
    std::string value(f.value());
    if (key == "Content-Length") {
      if (lengths++ > 0 && value != length) differing = true;
      length = value;
    }
    if (key == "Transfer-Encoding") ++encodings;
    if (key == "Host") ++hosts;
    req.header[key].push_back(std::move(value));
    ++req.fields;
  }
  // A length stated twice differently, or both ways, would let two readers of the same bytes
  // see different requests.
  if (differing || (lengths > 0 && encodings > 0) || req.version / 10 != 1 ||
      (req.version == 11 && hosts == 0) || hosts > 1) {
    return std::unexpected(400);
  }
  // Chunked is the one coding the front reads a body in; under any other the body would be
  // taken for the next request.
  if (encodings > 0 && !ChunkedOnly(req.header)) return std::unexpected(501);
  if (req.target == "*") {
    req.url.path = "*";
  } else {
    auto u = httputil::URL::Parse(req.target);
    if (!u || (!req.target.starts_with("/") && !u->IsAbs())) return std::unexpected(400);
    req.url = *u;
    req.url.scheme.clear();
    req.url.host.clear();
    req.url.has_user = false;
    req.url.user.clear();
  }
  req.keep_alive = p.keep_alive();
  if (auto it = req.header.find("Expect"); it != req.header.end()) {
    std::string v = it->second.empty() ? "" : it->second.front();
    for (char& c : v) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    req.expect_continue = v == "100-continue" && req.version == 11;
    if (req.expect_continue) req.header.erase(it);
  }
  return req;
}

// Whether an exchange goes as a stream rather than as one unary call. A request of a method
// that carries a body (PUT, POST, PATCH) goes unary, so that the device gets the body whole
// with its length stated, as upload handlers of device servers expect; unless it asks for an
// upgrade, which only a stream can carry. Every other request goes as a stream, so that its
// answer moves in runs however long it is.
bool Streamed(const tun::CallerRequest& r) {
  if (r.method == "PUT" || r.method == "POST" || r.method == "PATCH") {
    auto it = r.header.find("Upgrade");
    return it != r.header.end() && !it->second.empty() && !it->second.front().empty();
  }
  return true;
}

// How an answer's body is framed toward the browser.
enum class Framing { kNone, kLength, kChunked, kUntilClose };

// Bytes for the browser's socket, written as one gather: what goes before the body (a head, a
// chunk's size line), the body as it came, and what follows it; so a body is never copied to be
// framed.
struct Out {
  Out(std::string b = {}) : body(std::move(b)) {}  // NOLINT: plain bytes are an Out
  Out(std::string l, std::string b, std::string t)
      : lead(std::move(l)), body(std::move(b)), tail(std::move(t)) {}
  std::string lead;
  std::string body;
  std::string tail;
};

// A run of the body as the browser gets it: as it is, or as one chunk.
Out Framed(Framing f, std::string run) {
  if (f != Framing::kChunked) return Out(std::move(run));
  char size[24];
  const int n = snprintf(size, sizeof size, "%zx\r\n", run.size());
  return {std::string(size, static_cast<size_t>(n)), std::move(run), "\r\n"};
}

// The end of a chunked body: the last chunk and the trailer lines.
std::string Last(Framing f, const HeaderMap& trailer) {
  if (f != Framing::kChunked) return "";
  std::string out = "0\r\n";
  httputil::AppendFields(out, trailer);
  return out + "\r\n";
}

class Conn;

// What the proxy keeps of an open connection: a way to close it from outside.
struct ConnHandle {
  std::weak_ptr<Conn> conn;
};

// One browser connection. Its phase says which part drives it; each part hands over to the
// next: kIdle -> kHead -> kGate -> kUnary or kStream -> kIdle (the next request), kUpgrade,
// or kClosed. One read of the socket at a time (reader_): the head part's, the body's (of
// either exchange), the watch that tells when the browser goes away while an answer is
// awaited, or the upgrade's.
class Conn : public std::enable_shared_from_this<Conn> {
 public:
  Conn(std::shared_ptr<Proxy::State> s, Local::socket sock)
      : s_(std::move(s)),
        sock_(std::move(sock)),
        serial_(sock_.get_executor()),
        cut_timer_(serial_) {
    auto [ctx, cancel] = base::WithCancel(base::Background());
    ctx_ = ctx;
    cancel_ = cancel;
    // Writes are tried at once and wait for the socket only when it would block.
    boost::system::error_code ec;
    sock_.non_blocking(true, ec);
  }
  // The connection's last step may run on the RPC framework's thread: what may hold the last
  // reference to one of its channels goes on the executor's.
  ~Conn() {
    asyncio::ReleaseOnPool(std::move(s_));
    asyncio::ReleaseOnPool(std::move(stream_));
    if (transport_) {
      asyncio::ReleaseOnPool(std::make_shared<tun::Transport>(std::move(*transport_)));
    }
  }

  void Start(std::shared_ptr<void> handle) {
    handle_ = std::move(handle);
    ReadHead();
  }

  const asyncio::AnyExecutor& serial() const { return serial_; }

  // From any thread.
  void Shut() {
    boost::asio::post(serial_, [self = shared_from_this()] { self->Close(); });
  }

 private:
  enum class Phase {
    kIdle,     // no request under way: the first byte of the next head is awaited
    kHead,     // a head is being read
    kGate,     // the request's token is being checked
    kUnary,    // one unary exchange: the body read whole, then the answer awaited
    kStream,   // one streamed exchange: both bodies in runs
    kUpgrade,  // a two-way byte pipe after a 101 answer
    kLinger,   // the answer is out; what the client still sends is dropped before the close
    kClosed,
  };
  enum class Reader { kNone, kHead, kBody, kWatch, kUpgrade, kDrop };
  // The request body: more to read, read to its end, or cut (the answer came first; the rest
  // is not read).
  enum class Body { kOpen, kDone, kCut };

  bool closed() const { return phase_ == Phase::kClosed; }

  // --- the socket's writes, one at a time in the order asked

  // then runs as the connection's next step once the bytes are written. A write with none
  // queued before it is tried at once (most fit the socket's buffer, and need no completion);
  // what does not fit waits for the socket.
  void Write(Out out, std::function<void()> then = nullptr) {
    if (closed() || phase_ == Phase::kLinger) return;
    wq_.push_back({std::move(out), 0, std::move(then)});
    if (wq_.size() > 1) return;
    boost::system::error_code ec;
    Pending& p = wq_.front();
    const auto all = p.Buffers();
    const size_t n = sock_.write_some(all, ec);
    // A failure is met again, and handled, as the completion of the write below.
    if (!ec && n == boost::asio::buffer_size(all)) {
      auto done = std::move(p.then);
      wq_.pop_front();
      if (done) {
        boost::asio::post(serial_, [self = shared_from_this(), done = std::move(done)] {
          if (!self->closed()) done();
        });
      }
      return;
    }
    if (!ec) p.sent = n;
    NextWrite();
  }
  void NextWrite() {
    boost::beast::buffers_suffix<std::array<boost::asio::const_buffer, 3>> rest(
        wq_.front().Buffers());
    rest.consume(wq_.front().sent);
    boost::asio::async_write(sock_, rest,
                             [self = shared_from_this()](boost::system::error_code ec, size_t) {
                               if (self->closed()) return;
                               if (ec) return self->Close();
                               auto then = std::move(self->wq_.front().then);
                               self->wq_.pop_front();
                               if (!self->wq_.empty()) self->NextWrite();
                               if (then) then();
                             });
  }
  // Writes bytes, then ends the connection: at once when the request was read to its end, else
  // in stages (Linger).
  void WriteAndClose(Out out) {
    close_after_ = true;
    Write(std::move(out), [self = shared_from_this()] {
      if (self->body_ != Body::kDone) return self->Linger();
      self->Close();
    });
  }

  // The connection ends while its request may still be coming: nothing more is written (the
  // client reads the end after the answer), what comes is read and dropped, for kLingerTime and
  // kLingerBytes at most, then the connection is closed. Closed with bytes unread, it would be
  // reset, and a client still sending would lose the answer.
  void Linger() {
    if (closed()) return;
    phase_ = Phase::kLinger;
    cancel_();
    if (stream_) stream_->Close();
    stream_.reset();
    left_.reset();
    boost::system::error_code ec;
    sock_.shutdown(Local::socket::shutdown_send, ec);
    linger_left_ = kLingerBytes;
    CutAfter(kLingerTime);
    // A read under way hands over to Drop when it completes.
    if (reader_ == Reader::kNone) Drop();
  }
  void Drop() {
    reader_ = Reader::kDrop;
    run_.resize(kRun);
    sock_.async_read_some(boost::asio::buffer(run_),
                          [self = shared_from_this()](boost::system::error_code ec, size_t got) {
                            self->reader_ = Reader::kNone;
                            if (self->closed()) return;
                            if (ec || got >= self->linger_left_) return self->Close();
                            self->linger_left_ -= got;
                            self->Drop();
                          });
  }

  void Close() {
    if (closed()) return;
    phase_ = Phase::kClosed;
    cut_at_.reset();
    cut_timer_.cancel();
    cancel_();
    if (stream_) stream_->Close();
    stream_.reset();
    left_.reset();  // the connection's scope, just cancelled, was its scope's parent
    boost::system::error_code ec;
    sock_.shutdown(Local::socket::shutdown_both, ec);
    sock_.close(ec);
    wq_.clear();
    // The proxy lets its handle go; what is still posted holds the connection until it ran.
    std::lock_guard lock(s_->mu);
    s_->conns.erase(handle_);
    handle_.reset();
  }

  // --- the head: read under the idle and head limits, then parsed

  // A connection with no request under way (new, or kept alive) waits for the first byte of
  // the next head under the idle limit; a head that has begun must be complete within the head
  // limit. Either cuts the connection, without an answer.
  void ReadHead() {
    if (closed()) return;
    phase_ = Phase::kIdle;
    if (buf_.size() > 0) return ReadHeadNow();
    CutAfter(s_->opts.idle_timeout);
    reader_ = Reader::kHead;
    sock_.async_wait(Local::socket::wait_read,
                     [self = shared_from_this()](boost::system::error_code ec) {
                       self->reader_ = Reader::kNone;
                       if (self->closed()) return;
                       if (self->phase_ == Phase::kLinger) return self->Drop();
                       if (ec) return self->Close();
                       self->ReadHeadNow();
                     });
  }

  // The connection is cut once limit has passed (none for zero), unless CutAfter or StopCut
  // comes first. One wait of the timer at a time: a later cut lets the wait under way run out
  // and be made again then, and only an earlier one ends it now (a cancelled wait costs a
  // wake-up, which a cut at every request would).
  void CutAfter(base::Duration limit) {
    if (limit <= base::Duration::zero()) return StopCut();
    cut_at_ = base::Clock::now() + limit;
    if (!cut_waiting_) return WaitCut();
    if (*cut_at_ < cut_timer_.expiry()) cut_timer_.cancel();
  }
  void StopCut() { cut_at_.reset(); }
  void WaitCut() {
    cut_waiting_ = true;
    cut_timer_.expires_at(*cut_at_);
    cut_timer_.async_wait([w = weak_from_this()](boost::system::error_code) {
      auto self = w.lock();
      if (!self) return;
      self->cut_waiting_ = false;
      if (self->closed() || !self->cut_at_) return;
      if (base::Clock::now() >= *self->cut_at_) return self->Close();
      self->WaitCut();
    });
  }

  void ReadHeadNow() {
    phase_ = Phase::kHead;
    parser_.emplace();
    parser_->header_limit(kHeaderLimit);
    parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
    // What has come is parsed at once: a head that came whole, as most do, needs no head limit
    // and no completion.
    boost::beast::error_code ec;
    bh::read_header(sock_, buf_, *parser_, ec);
    if (ec != boost::asio::error::would_block) return OnHead(ec);
    CutAfter(s_->opts.header_timeout);
    reader_ = Reader::kHead;
    bh::async_read_header(sock_, buf_, *parser_,
                          [self = shared_from_this()](boost::beast::error_code ec, size_t) {
                            self->reader_ = Reader::kNone;
                            self->OnHead(ec);
                          });
  }

  void OnHead(boost::beast::error_code ec) {
    if (closed()) return;
    if (phase_ == Phase::kLinger) return Drop();
    StopCut();
    if (ec == bh::error::header_limit) return RefuseHead(431);
    if (ec == bh::error::end_of_stream || ec == boost::asio::error::eof ||
        ec == boost::asio::error::connection_reset || ec == boost::asio::error::operation_aborted) {
      return Close();
    }
    if (ec) return RefuseHead(400);
    auto req = ReadRequest(*parser_);
    if (!req) return RefuseHead(req.error());
    req_ = std::move(*req);
    body_ = parser_->is_done() ? Body::kDone : Body::kOpen;
    Gate();
  }

  // A head that is refused: whatever follows it is not read.
  void RefuseHead(int status) {
    body_ = Body::kCut;
    WriteAndClose(httputil::Refusal(status));
  }

  // An answer of the proxy's own: status and the bare reason as the body.
  void Answer(int code, const std::string& body) {
    std::string out = httputil::StatusLine(code);
    if (!body.empty()) out += "Content-Type: text/plain; charset=utf-8\r\n";
    out += "Date: " + httputil::DateNow() + "\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\n";
    // A body left unread cannot be skipped safely: the connection ends after the answer.
    const bool close = !req_.keep_alive || body_ != Body::kDone || close_after_;
    if (close) out += "Connection: close\r\n";
    out += "\r\n" + body;
    if (close) return WriteAndClose(std::move(out));
    Write(std::move(out), [self = shared_from_this()] { self->Next(); });
  }

  // --- the token gate

  void Gate() {
    phase_ = Phase::kGate;
    auto a = ParseAuth(req_.header);
    if (!a) return Answer(403, a.error().Text());
    auth_ = std::move(*a);
    struct Call {
      Call(const base::Context& ctx)
          : call(ctx, {[](grpc::ClientContext& cc) {
                   cc.set_deadline(std::chrono::system_clock::now() + kValidateTimeout);
                 }}) {}
      rpcutil::ClientCall call;
      pellix::tessary::ValidateTokenRequest req;
      pellix::tessary::ValidateTokenResponse resp;
    };
    auto c = std::make_shared<Call>(ctx_);
    c->req.set_token(auth_.Token);
    s_->opts.auth->async()->ValidateToken(
        c->call.context(), &c->req, &c->resp,
        [self = shared_from_this(), c](grpc::Status st) mutable {
          // The answer is the connection's next step, here when the connection is idle. The
          // call goes while the connection (and through it the channel's stub) is held: its
          // context is never the channel's last reference.
          asyncio::AnyExecutor serial = self->serial_;
          std::optional<base::Error> failed;
          if (!st.ok()) failed = c->call.Failure(st);
          boost::asio::post(serial, [self = std::move(self), c = std::move(c),
                                     failed = std::move(failed)]() mutable {
            const bool valid = c->resp.valid();
            c.reset();
            if (self->closed()) return;
            // The service's refusal of a token comes back UNKNOWN with its reason; any other
            // failure means that the token could not be checked.
            if (failed && failed->Code() != static_cast<int>(grpc::StatusCode::UNKNOWN)) {
              self->s_->opts.log->WithError(*failed)->Warn("token check failed");
            }
            if (failed || !valid) return self->Answer(403, "invalid secret");
            self->Checked();
          });
        });
  }

  // The token is good: the request is rewritten toward its target and its exchange starts.
  void Checked() {
    auto target = CheckClaims(auth_);
    if (!target) return Answer(400, target.error().Text());
    Outgoing out;
    out.header = req_.header;
    out.header.erase("Host");
    out.url = req_.url;
    const HeaderMap declared = parser_->chunked() ? DeclaredTrailers(req_.header) : HeaderMap{};
    Direct(out, *target, auth_.FromHeader);
    creq_ = tun::CallerRequest{};
    creq_.method = req_.method;
    creq_.url = out.url.String();
    creq_.host = out.host;
    creq_.header = std::move(out.header);
    creq_.trailer = declared;

    auto stub = s_->opts.connect(auth_);
    if (!stub) return Failed(stub.error());
    transport_.emplace(tun::Transport::Options{.stub = *stub, .timeout = 0});
    id_ = base::NewUUID();
    // One line per tunnelled request: its id, method and target URL (a password masked).
    if (const auto& log = s_->opts.log; log->Enabled(logutil::Level::kDebug)) {
      log->WithFields(
             {{"id", id_}, {"method", creq_.method}, {"url", httputil::ObfuscateURL(creq_.url)}})
          ->Debug("http proxy invoked");
    }
    if (Streamed(creq_)) return StartStream();
    phase_ = Phase::kUnary;
    ReadWhole();
  }

  // --- what both exchanges share

  // A failed round trip: 502 with an empty body; or, when the browser's own body was at fault,
  // the refusal of that body.
  void Failed(const base::Error& err) {
    if (stream_) stream_->Close();
    stream_.reset();
    if (refused_ == 413) return WriteAndClose(httputil::Refusal(413));
    if (refused_ == 400) return WriteAndClose(httputil::Refusal(400));
    s_->ProxyError(err.Text());
    Answer(502, "");
  }

  // A failed read of the request body: a body that does not parse is the browser's fault (400);
  // a connection that broke is not.
  void BodyFailed(boost::beast::error_code ec) {
    close_after_ = true;
    if (ec.category() == bh::make_error_code(bh::error::bad_chunk).category()) refused_ = 400;
  }

  // "Expect: 100-continue" is answered when the body is first read.
  void Continue() {
    if (!req_.expect_continue || continued_) return;
    continued_ = true;
    Write(httputil::StatusLine(100) + "\r\n");
  }

  // The next run of the request body into run_; done(ec, got).
  template <typename Done>
  void ReadBodyRun(Done done) {
    Continue();
    run_.resize(kRun);
    reader_ = Reader::kBody;
    asyncio::beast::AsyncReadBodySome(sock_, buf_, *parser_, run_.data(), run_.size(),
                                      [self = shared_from_this(), done = std::move(done)](
                                          boost::beast::error_code ec, size_t got) mutable {
                                        self->reader_ = Reader::kNone;
                                        if (self->closed()) return;
                                        if (self->phase_ == Phase::kLinger) return self->Drop();
                                        done(ec, got);
                                      });
  }

  // The request's trailer lines, once its body has ended (the node keeps a stream's declared
  // ones only).
  HeaderMap RequestTrailers() const {
    HeaderMap t;
    size_t i = 0;
    for (const auto& f : parser_->get()) {
      if (i++ < req_.fields) continue;
      std::string key = httputil::CanonicalHeaderKey(std::string(f.name_string()));
      if (!Forbidden(key)) t[key].push_back(std::string(f.value()));
    }
    return t;
  }

  bool NoBody(uint32_t status) const {
    return req_.method == "HEAD" || !httputil::BodyAllowed(static_cast<int>(status));
  }

  // The answer's head as the browser gets it.
  std::string Head(tun::CallerAnswer& a, bool announce_trailers) {
    std::string out = httputil::StatusLine(static_cast<int>(a.status));
    if (announce_trailers) {
      std::string names;
      for (const auto& [k, v] : a.trailer) names += (names.empty() ? "" : ", ") + k;
      a.header["Trailer"] = {names};
    }
    if (a.header.find("Date") == a.header.end()) a.header["Date"] = {httputil::DateNow()};
    if (framing_ == Framing::kChunked) a.header["Transfer-Encoding"] = {"chunked"};
    if (framing_ == Framing::kUntilClose) close_after_ = true;
    httputil::AppendFields(out, a.header);
    if (!req_.keep_alive || close_after_) {
      out += "Connection: close\r\n";
    } else if (req_.version == 10) {
      out += "Connection: keep-alive\r\n";
    }
    return out + "\r\n";
  }

  // The answer's last bytes: then the next request, or the end of the connection.
  void Done(Out out) {
    if (close_after_ || !req_.keep_alive || body_ != Body::kDone ||
        framing_ == Framing::kUntilClose) {
      return WriteAndClose(std::move(out));
    }
    Write(std::move(out), [self = shared_from_this()] { self->Next(); });
  }

  // The exchange is over and the connection kept: the next head follows.
  void Next() {
    if (closed()) return;
    // A stream that ended whole is left to its node's status until the next exchange ends
    // here; then it is cut if it has not ended, so a node that holds calls open holds one
    // per connection at most.
    if (left_) left_->Cancel();
    left_ = std::move(stream_);
    transport_.reset();
    continued_ = false;
    phase_ = Phase::kIdle;
    if (reader_ == Reader::kWatch) {
      // With nothing read ahead, the watch under way waits for the next head's first bytes in
      // place of ReadHead's wait, under the idle limit; else it ends now (with what it took, if
      // anything), and the head that waits in the buffer is read then.
      if (buf_.size() == 0) return CutAfter(s_->opts.idle_timeout);
      boost::system::error_code ec;
      sock_.cancel(ec);
      return;
    }
    ReadHead();
  }

  // While an exchange runs with the request read to its end, a read of the connection tells
  // when the browser goes away (which ends the exchange); bytes it takes (the next request,
  // or the first of an upgraded connection) wait in the buffer, up to a limit.
  void Watch() {
    if (reader_ != Reader::kNone || closed() || phase_ == Phase::kUpgrade ||
        buf_.size() >= kHeaderLimit) {
      return;
    }
    reader_ = Reader::kWatch;
    sock_.async_read_some(buf_.prepare(4096), [self = shared_from_this()](
                                                  boost::system::error_code ec, size_t got) {
      self->reader_ = Reader::kNone;
      if (self->closed()) return;
      if (self->phase_ == Phase::kLinger) return self->Drop();
      if (!ec) self->buf_.commit(got);
      if (self->phase_ == Phase::kIdle) {
        if (ec && ec != boost::asio::error::operation_aborted) return self->Close();
        return self->ReadHead();
      }
      if (self->phase_ == Phase::kUpgrade && (!ec || ec == boost::asio::error::operation_aborted)) {
        return self->MaybeStartUpgrade();
      }
      if (ec) return self->Close();
      self->Watch();
    });
  }

  // --- the unary exchange: the body read whole, then the answer written whole

  void ReadWhole() {
    if (body_ == Body::kDone) return SendUnary();
    ReadBodyRun([self = shared_from_this()](boost::beast::error_code ec, size_t got) {
      if (self->closed()) return;
      if (ec) {
        self->BodyFailed(ec);
        return self->Failed(base::Error(ec.message()));
      }
      self->whole_.append(self->run_.data(), got);
      // The body alone is over what one message may carry: the rest is not read.
      if (self->whole_.size() > tun::kMessageLimit) return self->TooLarge();
      if (self->parser_->is_done()) self->body_ = Body::kDone;
      self->ReadWhole();
    });
  }

  // A unary request that cannot go as one message (the node would refuse it) is refused: 413.
  void TooLarge() {
    close_after_ = true;
    refused_ = 413;
    Failed(base::Error("http: request body too large"));
  }

  void SendUnary() {
    if (parser_->chunked()) creq_.trailer = RequestTrailers();
    if (!transport_->FitsOneMessage(creq_, whole_.size(), id_)) return TooLarge();
    Watch();
    transport_->RoundTripProxy(ctx_, serial_, creq_, std::move(whole_), id_,
                               [self = shared_from_this()](base::Result<tun::CallerAnswer> a) {
                                 if (self->closed()) return;
                                 if (!a) return self->Failed(a.error());
                                 self->WriteAnswer(std::move(*a));
                               });
    whole_.clear();
  }

  void WriteAnswer(tun::CallerAnswer a) {
    if (!auth_.FromHeader) MungeSetCookies(a.header);
    RemoveHopByHop(a.header);
    const bool trailers = !a.trailer.empty();
    const bool no_body = NoBody(a.status);
    if (no_body) {
      a.body.clear();
    } else if (!trailers) {
      a.header["Content-Length"] = {std::to_string(a.body.size())};
    }
    framing_ = no_body ? Framing::kNone : trailers ? Framing::kChunked : Framing::kLength;
    if (framing_ == Framing::kChunked && req_.version == 10) framing_ = Framing::kUntilClose;
    Out out;
    if (!a.body.empty()) out = Framed(framing_, std::move(a.body));
    out.lead = Head(a, trailers) + out.lead;
    out.tail += Last(framing_, a.trailer);
    Done(std::move(out));
  }

  // --- the streamed exchange: both bodies in runs, each taken once the previous one left

  void StartStream() {
    phase_ = Phase::kStream;
    stream_ = transport_->OpenStream(ctx_, serial_, creq_, id_);
    stream_->Header([self = shared_from_this()](base::Result<tun::CallerAnswer> a) {
      if (self->closed()) return;
      self->OnStreamHeader(std::move(a));
    });
    PumpRequest();
  }

  // The request body, one run at a time: the next is read once the previous one left.
  void PumpRequest() {
    if (closed() || !stream_ || body_ == Body::kCut) return;
    if (body_ == Body::kDone) {
      stream_->SendEnd(parser_->chunked() ? RequestTrailers() : HeaderMap{},
                       [](const base::Status&) {});
      return Watch();
    }
    ReadBodyRun([self = shared_from_this()](boost::beast::error_code ec, size_t got) {
      if (self->closed() || !self->stream_) return;
      if (ec) {
        // The browser's body broke off: the connection cannot serve another request.
        self->BodyFailed(ec);
        return self->stream_->Abort(base::Error(ec.message()));
      }
      if (self->body_ == Body::kCut) {
        // The answer came first: the body goes no further.
        self->stream_->Abort(base::ClosedPipe());
        return self->MaybeStartUpgrade();
      }
      if (self->parser_->is_done()) self->body_ = Body::kDone;
      if (got == 0) return self->PumpRequest();
      self->stream_->SendBody(std::string(self->run_.data(), got), [self](const base::Status& st) {
        if (!st) return;
        self->PumpRequest();
      });
    });
  }

  void OnStreamHeader(base::Result<tun::CallerAnswer> a) {
    if (!a) {
      if (body_ != Body::kDone) close_after_ = true;
      return Failed(a.error());
    }
    if (body_ == Body::kOpen) {
      // The request body is closed once the answer is in: the rest is not read.
      body_ = Body::kCut;
      close_after_ = true;
      if (reader_ != Reader::kBody) stream_->Abort(base::ClosedPipe());
    }
    if (!auth_.FromHeader) MungeSetCookies(a->header);
    if (a->status == 101) {
      if (auto st = CheckUpgrade(req_.header, a->header); !st) {
        close_after_ = true;
        return Failed(st.error());
      }
      return StartUpgrade(std::move(*a));
    }
    RemoveHopByHop(a->header);
    const bool trailers = !a->trailer.empty();
    if (NoBody(a->status)) {
      framing_ = Framing::kNone;
    } else if (!trailers && a->header.count("Content-Length") != 0 &&
               a->header["Content-Length"].size() == 1) {
      framing_ = Framing::kLength;
    } else {
      a->header.erase("Content-Length");
      framing_ = req_.version == 10 ? Framing::kUntilClose : Framing::kChunked;
    }
    Write(Head(*a, trailers && framing_ == Framing::kChunked));
    PumpAnswer();
  }

  // The answer body, one run at a time: the next frame is taken once the browser took this.
  void PumpAnswer() {
    stream_->ReadBody([self = shared_from_this()](base::Result<std::optional<std::string>> r) {
      if (self->closed() || !self->stream_) return;
      // A body that broke off ends the connection: the browser must not take it for whole.
      if (!r) return self->Close();
      if (!*r) {
        std::string last = Last(self->framing_, self->stream_->trailer());
        self->stream_->Close();
        return self->Done(Out({}, {}, std::move(last)));
      }
      if (self->framing_ == Framing::kNone) return self->PumpAnswer();
      self->Write(Framed(self->framing_, std::move(**r)), [self] { self->PumpAnswer(); });
    });
  }

  // --- an upgraded connection: bytes both ways until either side ends

  void StartUpgrade(tun::CallerAnswer a) {
    close_after_ = true;
    phase_ = Phase::kUpgrade;
    if (reader_ == Reader::kWatch) {
      // Bytes that came behind the request may be waiting in the buffer: the watch ends now
      // (before the answer's write is queued, which the cancel would take too), and the
      // browser's side starts with them.
      boost::system::error_code ec;
      sock_.cancel(ec);
    }
    std::string out = httputil::StatusLine(101);
    httputil::AppendFields(out, a.header);
    Write(out + "\r\n");
    UpgradeDown();
    MaybeStartUpgrade();
  }

  // The browser's side starts once no other read of the socket is under way.
  void MaybeStartUpgrade() {
    if (phase_ != Phase::kUpgrade || reader_ != Reader::kNone) return;
    reader_ = Reader::kUpgrade;
    UpgradeUp();
  }

  // Browser to device: what was read past the request first, then the socket.
  void UpgradeUp() {
    if (closed()) return;
    auto sent = [self = shared_from_this()](const base::Status& st) {
      if (!st) return self->Close();
      self->UpgradeUp();
    };
    if (buf_.size() > 0) {
      std::string run(static_cast<const char*>(buf_.data().data()), std::min(buf_.size(), kRun));
      buf_.consume(run.size());
      return stream_->SendBody(std::move(run), std::move(sent));
    }
    run_.resize(kRun);
    sock_.async_read_some(boost::asio::buffer(run_), [self = shared_from_this(), sent](
                                                         boost::system::error_code ec, size_t got) {
      if (self->closed() || !self->stream_) return;
      if (ec) return self->Close();
      self->stream_->SendBody(std::string(self->run_.data(), got), sent);
    });
  }

  // Device to browser.
  void UpgradeDown() {
    stream_->ReadBody([self = shared_from_this()](base::Result<std::optional<std::string>> r) {
      if (self->closed() || !self->stream_) return;
      if (!r || !*r) return self->Close();
      self->Write(std::move(**r), [self] { self->UpgradeDown(); });
    });
  }

  struct Pending {
    Out out;
    size_t sent = 0;  // written before the wait for the socket
    std::function<void()> then;
    std::array<boost::asio::const_buffer, 3> Buffers() const {
      return {boost::asio::buffer(out.lead), boost::asio::buffer(out.body),
              boost::asio::buffer(out.tail)};
    }
  };

  // The connection.
  std::shared_ptr<Proxy::State> s_;
  Local::socket sock_;
  asyncio::AnyExecutor serial_;
  base::Context ctx_;
  base::CancelFunc cancel_;
  std::shared_ptr<void> handle_;
  Phase phase_ = Phase::kIdle;
  Reader reader_ = Reader::kNone;
  boost::beast::flat_buffer buf_;
  std::deque<Pending> wq_;
  // The idle or head limit: when the connection is cut (none: no limit runs), and the timer
  // whose one wait (while cut_waiting_) ends at that time or before it.
  std::optional<base::TimePoint> cut_at_;
  boost::asio::steady_timer cut_timer_;
  bool cut_waiting_ = false;
  bool close_after_ = false;  // the connection ends after this answer
  size_t linger_left_ = 0;    // what may still be read and dropped before the close

  // The request under way.
  std::optional<Parser> parser_;
  Request req_;
  Body body_ = Body::kDone;
  bool continued_ = false;  // "100 Continue" sent
  int refused_ = 0;  // 400 or 413: the request's body was at fault, the answer is that refusal
  Auth auth_;

  // Its exchange.
  tun::CallerRequest creq_;
  std::optional<tun::Transport> transport_;
  std::shared_ptr<tun::CallerStream> stream_;
  std::shared_ptr<tun::CallerStream> left_;  // the last exchange's, left to end by itself
  std::string id_;
  std::string run_;    // one run of a body, as read from the socket
  std::string whole_;  // a unary request's body
  Framing framing_ = Framing::kNone;
};

// Serving ends: ended gets err, once, on the shared executor (never under the lock, nor on the
// thread of Serve or Stop).
void EndServing(const std::shared_ptr<Proxy::State>& s, base::Error err) {
  std::function<void(base::Error)> ended;
  {
    std::lock_guard lock(s->mu);
    ended = std::move(s->ended);
    s->ended = nullptr;
  }
  if (!ended) return;
  boost::asio::post(
      asyncio::Shared().get_executor(),
      [ended = std::move(ended), err = std::move(err)]() mutable { ended(std::move(err)); });
}

void Accept(const std::shared_ptr<Proxy::State>& s);

// An accept that failed: the next one at once when one connection went away before it was
// taken, after a pause when the failure may pass; otherwise serving ends.
void AcceptFailed(const std::shared_ptr<Proxy::State>& s, const boost::system::error_code& ec) {
  const bool aborted = ec == boost::asio::error::operation_aborted;
  const progutil::AcceptVerdict verdict =
      aborted || ec.category() != boost::system::system_category()
          ? progutil::AcceptVerdict::kEnd
          : progutil::JudgeAcceptError(ec.value());
  if (verdict == progutil::AcceptVerdict::kSkip) return Accept(s);
  const base::Error err("accept: " + ec.message());
  if (verdict == progutil::AcceptVerdict::kPause) {
    s->opts.log->WithError(err)->Warn("accept error");
    asyncio::Timer done;  // the last pause's, let go once the lock is
    std::lock_guard lock(s->mu);
    if (!s->stopped) {
      done = std::move(s->retry);
      s->retry = asyncio::After(asyncio::Shared().get_executor(), s->pause.Next(),
                                [w = std::weak_ptr<Proxy::State>(s)] {
                                  if (auto s = w.lock()) Accept(s);
                                });
      return;
    }
  }
  bool stopped;
  {
    std::lock_guard lock(s->mu);
    stopped = s->stopped;
  }
  EndServing(s, stopped || aborted ? base::Canceled() : err);
}

void Accept(const std::shared_ptr<Proxy::State>& s) {
  // Each connection's steps run where its events land, one at a time.
  asyncio::AnyExecutor serial = asyncio::Serial(asyncio::Shared().context());
  {
    std::lock_guard lock(s->mu);
    if (!s->stopped && s->acceptor) {
      s->acceptor->async_accept(serial, [s](boost::system::error_code ec, Local::socket sock) {
        if (ec) return AcceptFailed(s, ec);
        auto conn = std::make_shared<Conn>(s, std::move(sock));
        auto handle = std::make_shared<ConnHandle>(ConnHandle{conn});
        {
          std::lock_guard lock(s->mu);
          s->pause.Reset();
          s->conns.insert(handle);
        }
        boost::asio::post(conn->serial(), [conn, handle] { conn->Start(handle); });
        Accept(s);
      });
      return;
    }
  }
  EndServing(s, base::Canceled());
}

}  // namespace

std::shared_ptr<Proxy> Proxy::New(Options opts) {
  auto s = std::make_shared<State>();
  s->opts = std::move(opts);
  return std::shared_ptr<Proxy>(new Proxy(std::move(s)));
}

Proxy::~Proxy() { Stop(); }

void Proxy::Serve(int listen_fd, std::function<void(base::Error)> ended) {
  boost::system::error_code ec;
  {
    std::lock_guard lock(s_->mu);
    s_->acceptor.emplace(asyncio::Shared().context());
    s_->acceptor->assign(Local(), listen_fd, ec);
    s_->ended = std::move(ended);
    if (ec) s_->acceptor.reset();
  }
  if (!ec) return Accept(s_);
  ::close(listen_fd);
  EndServing(s_, base::Error("serve: " + ec.message()));
}

void Proxy::Stop() {
  std::set<std::shared_ptr<void>> conns;
  asyncio::Timer retry;
  {
    std::lock_guard lock(s_->mu);
    s_->stopped = true;
    if (s_->acceptor) {
      boost::system::error_code ec;
      s_->acceptor->close(ec);
    }
    retry = std::move(s_->retry);
    conns = s_->conns;
  }
  // An accept that waited for its pause will not come.
  if (retry.Stop()) EndServing(s_, base::Canceled());
  for (const auto& h : conns) {
    if (auto c = std::static_pointer_cast<ConnHandle>(h)->conn.lock()) c->Shut();
  }
}

size_t Proxy::Connections() const {
  std::lock_guard lock(s_->mu);
  return s_->conns.size();
}

}  // namespace tsyproxy
