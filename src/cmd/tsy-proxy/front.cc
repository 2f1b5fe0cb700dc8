#include "cmd/tsy-proxy/front.h"

#include <unistd.h>

#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <ctime>
#include <deque>
#include <limits>
#include <mutex>
#include <set>

#include "asyncio/beast/body.h"
#include "asyncio/executor.h"
#include "asyncio/timer.h"
#include "base/uuid.h"
#include "httputil/header.h"
#include "httputil/wire.h"
#include "logutil/limit.h"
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
// A unary exchange holds the body whole; beyond what one message may carry it cannot go.
constexpr size_t kUnaryBodyLimit = 4 << 20;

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

class Conn;

// What the proxy keeps of an open connection: a way to close it from outside.
struct ConnHandle {
  std::weak_ptr<Conn> conn;
};

class Conn : public std::enable_shared_from_this<Conn> {
 public:
  Conn(std::shared_ptr<Proxy::State> s, Local::socket sock)
      : s_(std::move(s)), sock_(std::move(sock)), strand_(sock_.get_executor()) {
    auto [ctx, cancel] = base::WithCancel(base::Background());
    ctx_ = ctx;
    cancel_ = cancel;
  }

  void Start(std::shared_ptr<void> handle) {
    handle_ = std::move(handle);
    ReadHead();
  }

  const asyncio::AnyExecutor& strand() const { return strand_; }

  // From any thread.
  void Shut() {
    boost::asio::post(strand_, [self = shared_from_this()] { self->Close(); });
  }

 private:
  // --- the socket's writes, one at a time in the order asked

  void Write(std::string bytes, std::function<void()> then = nullptr) {
    if (closed_) return;
    wq_.push_back({std::move(bytes), std::move(then)});
    if (wq_.size() == 1) NextWrite();
  }
  void NextWrite() {
    boost::asio::async_write(sock_, boost::asio::buffer(wq_.front().bytes),
                             [self = shared_from_this()](boost::system::error_code ec, size_t) {
                               if (self->closed_) return;
                               if (ec) return self->Close();
                               auto then = std::move(self->wq_.front().then);
                               self->wq_.pop_front();
                               if (!self->wq_.empty()) self->NextWrite();
                               if (then) then();
                             });
  }
  // Writes bytes, then closes the connection.
  void WriteAndClose(std::string bytes) {
    close_after_ = true;
    Write(std::move(bytes), [self = shared_from_this()] { self->Close(); });
  }

  void Close() {
    if (closed_) return;
    closed_ = true;
    cut_.Stop();
    cancel_();
    if (stream_) stream_->Close();
    stream_.reset();
    boost::system::error_code ec;
    sock_.shutdown(Local::socket::shutdown_both, ec);
    sock_.close(ec);
    wq_.clear();
    // The proxy lets its handle go; what is still posted holds the connection until it ran.
    std::lock_guard lock(s_->mu);
    s_->conns.erase(handle_);
    handle_.reset();
  }

  // --- the request head

  // A connection with no request under way (new, or kept alive) waits for the first byte of
  // the next head under the idle limit; a head that has begun must be complete within the head
  // limit. Either cuts the connection, without an answer.
  void ReadHead() {
    if (closed_) return;
    if (buf_.size() > 0) return ReadHeadNow();
    CutAfter(s_->opts.idle_timeout);
    sock_.async_wait(Local::socket::wait_read,
                     [self = shared_from_this()](boost::system::error_code ec) {
                       if (self->closed_) return;
                       if (ec) return self->Close();
                       self->ReadHeadNow();
                     });
  }

  void CutAfter(base::Duration limit) {
    cut_ = limit > base::Duration::zero() ? asyncio::After(strand_, limit,
                                                           [w = weak_from_this()] {
                                                             if (auto self = w.lock())
                                                               self->Close();
                                                           })
                                          : asyncio::Timer();
  }

  void ReadHeadNow() {
    CutAfter(s_->opts.header_timeout);
    parser_.emplace();
    parser_->header_limit(kHeaderLimit);
    parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
    bh::async_read_header(
        sock_, buf_, *parser_,
        [self = shared_from_this()](boost::beast::error_code ec, size_t) { self->OnHead(ec); });
  }

  void OnHead(boost::beast::error_code ec) {
    if (closed_) return;
    cut_.Stop();
    if (ec == bh::error::header_limit) {
      return WriteAndClose(httputil::Refusal(431));
    }
    if (ec == bh::error::end_of_stream || ec == boost::asio::error::eof ||
        ec == boost::asio::error::connection_reset || ec == boost::asio::error::operation_aborted) {
      return Close();
    }
    if (ec) return WriteAndClose(httputil::Refusal(400));

    auto& msg = parser_->get();
    req_ = Request{};
    req_.method = std::string(msg.method_string());
    req_.target = std::string(msg.target());
    req_.version = msg.version();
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
      req_.header[key].push_back(std::move(value));
      ++req_.fields;
    }
    // A length stated twice differently, or both ways, would let two readers of the same
    // bytes see different requests.
    if (differing || (lengths > 0 && encodings > 0) || req_.version / 10 != 1 ||
        (req_.version == 11 && hosts == 0) || hosts > 1) {
      return WriteAndClose(httputil::Refusal(400));
    }
    // Chunked is the one coding the front reads a body in; under any other the body would be
    // taken for the next request.
    if (encodings > 0 && !ChunkedOnly(req_.header)) {
      return WriteAndClose(httputil::Refusal(501));
    }
    if (req_.target == "*") {
      req_.url.path = "*";
    } else {
      auto u = httputil::URL::Parse(req_.target);
      if (!u || (!req_.target.starts_with("/") && !u->IsAbs())) {
        return WriteAndClose(httputil::Refusal(400));
      }
      req_.url = *u;
      req_.url.scheme.clear();
      req_.url.host.clear();
      req_.url.has_user = false;
      req_.url.user.clear();
    }
    req_.keep_alive = parser_->keep_alive();
    req_.body_done = parser_->is_done();
    if (auto it = req_.header.find("Expect"); it != req_.header.end()) {
      std::string v = it->second.empty() ? "" : it->second.front();
      for (char& c : v) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      req_.expect_continue = v == "100-continue" && req_.version == 11;
      if (req_.expect_continue) req_.header.erase(it);
    }
    Gate();
  }

  // --- the token gate

  // An answer of the proxy's own: status and the bare reason as the body.
  void Answer(int code, const std::string& body) {
    std::string out = httputil::StatusLine(code);
    if (!body.empty()) out += "Content-Type: text/plain; charset=utf-8\r\n";
    out += "Date: " + httputil::DateNow() + "\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\n";
    // A body left unread cannot be skipped safely: the connection ends after the answer.
    const bool close = !req_.keep_alive || !req_.body_done || close_after_;
    if (close) out += "Connection: close\r\n";
    out += "\r\n" + body;
    if (close) return WriteAndClose(std::move(out));
    Write(std::move(out), [self = shared_from_this()] { self->Next(); });
  }

  void Gate() {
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
          // Both references move into the handler, so that they are let go on the strand and
          // never on the framework's thread (the call's context holds the channel, the
          // connection its tunnel's).
          asyncio::AnyExecutor strand = self->strand_;
          std::optional<base::Error> failed;
          if (!st.ok()) failed = c->call.Failure(st);
          boost::asio::post(
              strand, [self = std::move(self), c = std::move(c), failed = std::move(failed)] {
                if (self->closed_) return;
                // The service's refusal of a token comes back UNKNOWN with its reason; any other
                // failure means that the token could not be checked.
                if (failed && failed->Code() != static_cast<int>(grpc::StatusCode::UNKNOWN)) {
                  self->s_->opts.log->WithError(*failed)->Warn("token check failed");
                }
                if (failed || !c->resp.valid()) return self->Answer(403, "invalid secret");
                self->Checked();
              });
        });
  }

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
    tun::Transport::Options topts;
    topts.stub = *stub;
    topts.id = [log = s_->opts.log](const tun::CallerRequest& r) {
      std::string id = base::NewUUID();
      log->WithFields({{"id", id}, {"method", r.method}, {"url", logutil::ObfuscateURL(r.url)}})
          ->Debug("http proxy invoked");
      return id;
    };
    topts.stream = [](const tun::CallerRequest& r) {
      if (r.method == "PUT" || r.method == "POST" || r.method == "PATCH") {
        auto it = r.header.find("Upgrade");
        return it != r.header.end() && !it->second.empty() && !it->second.front().empty();
      }
      return true;
    };
    transport_.emplace(std::move(topts));
    const std::string id = transport_->ID(ctx_, creq_);
    if (transport_->Streamed(creq_)) return StartStream(id);
    ReadWhole(id);
  }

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

  void Continue() {
    if (!req_.expect_continue || continued_) return;
    continued_ = true;
    Write(httputil::StatusLine(100) + "\r\n");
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

  // --- the unary exchange

  void ReadWhole(const std::string& id) {
    id_ = id;
    if (req_.body_done) return SendUnary();
    Continue();
    run_.resize(kRun);
    asyncio::beast::AsyncReadBodySome(
        sock_, buf_, *parser_, run_.data(), run_.size(),
        [self = shared_from_this()](boost::beast::error_code ec, size_t got) {
          if (self->closed_) return;
          if (ec) {
            self->BodyFailed(ec);
            return self->Failed(base::Error(ec.message()));
          }
          self->whole_.append(self->run_.data(), got);
          if (self->whole_.size() > kUnaryBodyLimit) {
            self->close_after_ = true;
            self->refused_ = 413;
            return self->Failed(base::Error("http: request body too large"));
          }
          if (self->parser_->is_done()) {
            self->req_.body_done = true;
            return self->SendUnary();
          }
          self->ReadWhole(self->id_);
        });
  }

  void SendUnary() {
    if (parser_->chunked()) creq_.trailer = RequestTrailers();
    Watch();
    transport_->RoundTripProxy(ctx_, strand_, creq_, std::move(whole_), id_,
                               [self = shared_from_this()](base::Result<tun::CallerAnswer> a) {
                                 if (self->closed_) return;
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
    mode_ = no_body ? Mode::kNone : trailers ? Mode::kChunked : Mode::kLength;
    if (mode_ == Mode::kChunked && req_.version == 10) mode_ = Mode::kUntilClose;
    std::string out = Head(a, trailers);
    if (!a.body.empty()) out += Framed(a.body);
    out += Last(a.trailer);
    Done(std::move(out));
  }

  bool NoBody(uint32_t status) const {
    return req_.method == "HEAD" || !httputil::BodyAllowed(static_cast<int>(status));
  }

  enum class Mode { kNone, kLength, kChunked, kUntilClose };

  std::string Head(tun::CallerAnswer& a, bool announce_trailers) {
    std::string out = httputil::StatusLine(static_cast<int>(a.status));
    if (announce_trailers) {
      std::string names;
      for (const auto& [k, v] : a.trailer) names += (names.empty() ? "" : ", ") + k;
      a.header["Trailer"] = {names};
    }
    if (a.header.find("Date") == a.header.end()) a.header["Date"] = {httputil::DateNow()};
    if (mode_ == Mode::kChunked) a.header["Transfer-Encoding"] = {"chunked"};
    if (mode_ == Mode::kUntilClose) close_after_ = true;
    httputil::AppendFields(out, a.header);
    if (!req_.keep_alive || close_after_) {
      out += "Connection: close\r\n";
    } else if (req_.version == 10) {
      out += "Connection: keep-alive\r\n";
    }
    return out + "\r\n";
  }

  std::string Framed(const std::string& run) const {
    if (mode_ != Mode::kChunked) return run;
    char size[24];
    snprintf(size, sizeof size, "%zx\r\n", run.size());
    return size + run + "\r\n";
  }

  std::string Last(const HeaderMap& trailer) const {
    if (mode_ != Mode::kChunked) return "";
    std::string out = "0\r\n";
    httputil::AppendFields(out, trailer);
    return out + "\r\n";
  }

  // The answer's last bytes: then the next request, or the end of the connection.
  void Done(std::string out) {
    if (close_after_ || !req_.keep_alive || !req_.body_done || mode_ == Mode::kUntilClose) {
      return WriteAndClose(std::move(out));
    }
    Write(std::move(out), [self = shared_from_this()] { self->Next(); });
  }

  void Next() {
    if (closed_) return;
    stream_.reset();
    transport_.reset();
    continued_ = false;
    if (watching_) {
      // The watch's read ends (with what it took, if anything), and the next head follows.
      resume_ = true;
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
    if (watching_ || closed_ || upgraded_ || buf_.size() >= kHeaderLimit) return;
    watching_ = true;
    sock_.async_read_some(
        buf_.prepare(4096), [self = shared_from_this()](boost::system::error_code ec, size_t got) {
          self->watching_ = false;
          if (self->closed_) return;
          if (!ec) self->buf_.commit(got);
          if (self->resume_) {
            self->resume_ = false;
            if (ec && ec != boost::asio::error::operation_aborted) return self->Close();
            return self->ReadHead();
          }
          if (self->upgraded_ && (!ec || ec == boost::asio::error::operation_aborted)) {
            return self->MaybeStartUpgrade();
          }
          if (ec) return self->Close();
          self->Watch();
        });
  }

  // --- the streamed exchange

  void StartStream(const std::string& id) {
    stream_ = transport_->OpenStream(ctx_, strand_, creq_, id);
    stream_->Header([self = shared_from_this()](base::Result<tun::CallerAnswer> a) {
      if (self->closed_) return;
      self->OnStreamHeader(std::move(a));
    });
    PumpRequest();
  }

  // The request body, one run at a time: the next is read once the previous one left.
  void PumpRequest() {
    if (closed_ || !stream_ || body_closed_) return;
    if (req_.body_done) {
      stream_->SendEnd(parser_->chunked() ? RequestTrailers() : HeaderMap{},
                       [](const base::Status&) {});
      return Watch();
    }
    Continue();
    run_.resize(kRun);
    reading_body_ = true;
    asyncio::beast::AsyncReadBodySome(
        sock_, buf_, *parser_, run_.data(), run_.size(),
        [self = shared_from_this()](boost::beast::error_code ec, size_t got) {
          self->reading_body_ = false;
          if (self->closed_ || !self->stream_) return;
          if (ec) {
            // The browser's body broke off: the connection cannot serve another request.
            self->BodyFailed(ec);
            return self->stream_->Abort(base::Error(ec.message()));
          }
          if (self->parser_->is_done()) self->req_.body_done = true;
          if (self->body_closed_) {
            // The answer came first: the body goes no further.
            self->stream_->Abort(base::ClosedPipe());
            return self->MaybeStartUpgrade();
          }
          if (got == 0) return self->PumpRequest();
          self->stream_->SendBody(std::string(self->run_.data(), got),
                                  [self](const base::Status& st) {
                                    if (!st) return;
                                    self->PumpRequest();
                                  });
        });
  }

  void OnStreamHeader(base::Result<tun::CallerAnswer> a) {
    if (!a) {
      if (!req_.body_done) close_after_ = true;
      return Failed(a.error());
    }
    if (!req_.body_done) {
      // The request body is closed once the answer is in: the rest is not read.
      body_closed_ = true;
      close_after_ = true;
      if (!reading_body_) stream_->Abort(base::ClosedPipe());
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
      mode_ = Mode::kNone;
    } else if (!trailers && a->header.count("Content-Length") != 0 &&
               a->header["Content-Length"].size() == 1) {
      mode_ = Mode::kLength;
    } else {
      a->header.erase("Content-Length");
      mode_ = req_.version == 10 ? Mode::kUntilClose : Mode::kChunked;
    }
    Write(Head(*a, trailers && mode_ == Mode::kChunked));
    PumpAnswer();
  }

  // The answer body, one run at a time: the next frame is taken once the browser took this.
  void PumpAnswer() {
    stream_->ReadBody([self = shared_from_this()](base::Result<std::optional<std::string>> r) {
      if (self->closed_ || !self->stream_) return;
      // A body that broke off ends the connection: the browser must not take it for whole.
      if (!r) return self->Close();
      if (!*r) {
        std::string last = self->Last(self->stream_->trailer());
        self->stream_->Close();
        return self->Done(std::move(last));
      }
      if (self->mode_ == Mode::kNone) return self->PumpAnswer();
      self->Write(self->Framed(**r), [self] { self->PumpAnswer(); });
    });
  }

  // --- an upgraded connection: bytes both ways until either side ends

  void StartUpgrade(tun::CallerAnswer a) {
    close_after_ = true;
    upgraded_ = true;
    if (watching_) {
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

  void MaybeStartUpgrade() {
    if (!upgraded_ || reading_body_ || watching_ || up_started_) return;
    up_started_ = true;
    UpgradeUp();
  }

  // Browser to device: what was read past the request first, then the socket.
  void UpgradeUp() {
    if (closed_) return;
    if (buf_.size() > 0) {
      std::string run(static_cast<const char*>(buf_.data().data()), std::min(buf_.size(), kRun));
      buf_.consume(run.size());
      return stream_->SendBody(std::move(run), [self = shared_from_this()](const base::Status& st) {
        if (!st) return self->Close();
        self->UpgradeUp();
      });
    }
    run_.resize(kRun);
    sock_.async_read_some(boost::asio::buffer(run_), [self = shared_from_this()](
                                                         boost::system::error_code ec, size_t got) {
      if (self->closed_ || !self->stream_) return;
      if (ec) return self->Close();
      self->stream_->SendBody(std::string(self->run_.data(), got), [self](const base::Status& st) {
        if (!st) return self->Close();
        self->UpgradeUp();
      });
    });
  }

  // Device to browser.
  void UpgradeDown() {
    stream_->ReadBody([self = shared_from_this()](base::Result<std::optional<std::string>> r) {
      if (self->closed_ || !self->stream_) return;
      if (!r || !*r) return self->Close();
      self->Write(std::move(**r), [self] { self->UpgradeDown(); });
    });
  }

  struct Request {
    std::string method, target;
    unsigned version = 11;
    HeaderMap header;
    size_t fields = 0;  // header lines; the trailer lines of a chunked body follow them
    httputil::URL url;
    bool keep_alive = true;
    bool body_done = true;
    bool expect_continue = false;
  };
  struct Pending {
    std::string bytes;
    std::function<void()> then;
  };

  std::shared_ptr<Proxy::State> s_;
  Local::socket sock_;
  asyncio::AnyExecutor strand_;
  base::Context ctx_;
  base::CancelFunc cancel_;
  std::shared_ptr<void> handle_;
  boost::beast::flat_buffer buf_;
  std::optional<Parser> parser_;
  std::deque<Pending> wq_;
  asyncio::Timer cut_;  // the idle or head limit, while one runs
  bool closed_ = false;
  bool close_after_ = false;
  int refused_ = 0;  // 400 or 413: the request's body was at fault, the answer is that refusal

  Request req_;
  Auth auth_;
  tun::CallerRequest creq_;
  std::optional<tun::Transport> transport_;
  std::shared_ptr<tun::CallerStream> stream_;
  std::string id_;
  std::string run_;
  std::string whole_;
  bool continued_ = false;
  bool reading_body_ = false;
  bool body_closed_ = false;
  Mode mode_ = Mode::kNone;
  bool upgraded_ = false;
  bool up_started_ = false;
  bool watching_ = false;
  bool resume_ = false;  // the next head is read once the watch has ended
};

// Serving ends: ended gets err, once.
void EndServing(const std::shared_ptr<Proxy::State>& s, base::Error err) {
  std::function<void(base::Error)> ended;
  {
    std::lock_guard lock(s->mu);
    ended = std::move(s->ended);
    s->ended = nullptr;
  }
  if (ended) ended(std::move(err));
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
  auto strand = asyncio::Shared().MakeStrand();
  {
    std::lock_guard lock(s->mu);
    if (!s->stopped && s->acceptor) {
      s->acceptor->async_accept(strand, [s](boost::system::error_code ec, Local::socket sock) {
        if (ec) return AcceptFailed(s, ec);
        auto conn = std::make_shared<Conn>(s, std::move(sock));
        auto handle = std::make_shared<ConnHandle>(ConnHandle{conn});
        {
          std::lock_guard lock(s->mu);
          s->pause.Reset();
          s->conns.insert(handle);
        }
        boost::asio::post(conn->strand(), [conn, handle] { conn->Start(handle); });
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
  {
    std::lock_guard lock(s_->mu);
    s_->acceptor.emplace(asyncio::Shared().context());
    boost::system::error_code ec;
    s_->acceptor->assign(Local(), listen_fd, ec);
    s_->ended = std::move(ended);
    if (ec) {
      auto cb = std::move(s_->ended);
      s_->ended = nullptr;
      s_->acceptor.reset();
      ::close(listen_fd);
      cb(base::Error("serve: " + ec.message()));
      return;
    }
  }
  Accept(s_);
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
