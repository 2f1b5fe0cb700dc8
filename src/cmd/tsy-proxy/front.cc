#include "cmd/tsy-proxy/front.h"

#include <unistd.h>

#include <boost/asio/post.hpp>
#include <ctime>
#include <mutex>

#include "asyncio/executor.h"
#include "asyncio/serial.h"
#include "base/uuid.h"
#include "httpserve/engine.h"
#include "httputil/header.h"
#include "httputil/url.h"
#include "httputil/wire.h"
#include "logutil/cut.h"
#include "pellix/tessary/http/caller.h"
#include "pellix/tessary/http/roundtrip.h"
#include "rpcutil/client.h"

namespace tsyproxy {

namespace {

namespace tun = pellix::tessary::http;
using httpserve::Gather;

constexpr size_t kRun = tun::kCopyBuffer;

std::string LogDate() {
  time_t now = time(nullptr);
  struct tm tm {};
  localtime_r(&now, &tm);
  char buf[32];
  strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S", &tm);
  return buf;
}

// The trailer names a chunked request declares in its Trailer lines.
HeaderMap DeclaredTrailers(const HeaderMap& h) {
  HeaderMap out;
  auto it = h.find("Trailer");
  if (it == h.end()) return out;
  for (const std::string& v : it->second) {
    for (std::string_view name : httputil::SplitList(v)) {
      std::string key = httputil::CanonicalHeaderKey(name);
      if (!httputil::IsFramingKey(key)) out[key];
    }
  }
  return out;
}

// The connection engine's rules for the front: a head of at most 64 KiB, a transfer coding
// other than a lone chunked 501 (see httpserve/engine.h for what differs from depot-api's).
httpserve::ConnOptions FrontOptions(const Proxy::Options& o) {
  httpserve::ConnOptions c;
  c.rules = httpserve::HeadRules{.header_limit = 64 << 10, .other_codings = 501, .unframed = 501};
  c.idle_timeout = o.idle_timeout;
  c.header_timeout = o.header_timeout;
  c.body_timeout = base::Duration::zero();
  c.linger_time = kLingerTime;
  c.linger_bytes = kLingerBytes;
  return c;
}

}  // namespace

struct Proxy::State {
  Options opts;
  std::shared_ptr<httpserve::Listener> listener;
  std::mutex mu;
  std::function<void(base::Error)> ended;  // guarded by mu

  // The error may quote what the browser or the device sent: it is cut as a log value is.
  void ProxyError(const std::string& err) const {
    std::string line = LogDate() + " http: proxy error: ";
    logutil::AppendCut(line, err);
    line += '\n';
    if (opts.proxy_error) return opts.proxy_error(line);
    (void)!::write(2, line.data(), line.size());
  }
};

namespace {

// A request as the front took it from its checked head.
struct Request {
  std::string method;
  unsigned version = 11;
  HeaderMap header;
  httputil::URL url;
  bool chunked = false;
};

// The request of a checked head, or 400 for a target the front cannot forward (an authority,
// a URL that does not parse).
std::expected<Request, int> ReadRequest(httpserve::Head& h) {
  Request req;
  req.method = std::move(h.method);
  req.version = h.version;
  req.chunked = h.framing == httpserve::Framing::kChunked;
  for (auto& [name, value] : h.fields) {
    req.header[httputil::CanonicalHeaderKey(name)].push_back(std::move(value));
  }
  if (h.form == httpserve::TargetForm::kAuthority) return std::unexpected(400);
  if (h.form == httpserve::TargetForm::kAsterisk) {
    req.url.path = "*";
  } else {
    // An origin-form target is a path throughout: "//images/x.png" names no host.
    auto u = httputil::URL::ParseRequestURI(h.target);
    if (!u) return std::unexpected(400);
    req.url = *u;
    req.url.scheme.clear();
    req.url.host.clear();
    req.url.has_user = false;
    req.url.user.clear();
  }
  // The expectation is the front's to answer: it does not go on.
  if (h.expect_continue) req.header.erase("Expect");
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

// A run of the body as the browser gets it: as it is, or as one chunk.
Gather Framed(Framing f, std::string run) {
  if (f != Framing::kChunked) return Gather(std::move(run));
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

// One browser connection's exchanges, driven on the connection engine (which reads the heads,
// the bodies and writes the bytes). Its phase says which part drives it; each part hands over
// to the next: kIdle -> kGate -> kUnary or kStream -> kIdle (the next request), kUpgrade, or
// kClosed.
class Conn final : public httpserve::Driver, public std::enable_shared_from_this<Conn> {
 public:
  Conn(std::shared_ptr<Proxy::State> s, std::shared_ptr<httpserve::Conn> wire)
      : s_(std::move(s)), wire_(std::move(wire)) {
    auto [ctx, cancel] = base::WithCancel(base::Background());
    ctx_ = ctx;
    cancel_ = cancel;
  }
  // The connection's last step may run on the RPC framework's thread: what may hold the last
  // reference to one of its channels goes on the executor's.
  ~Conn() override {
    asyncio::ReleaseOnPool(std::move(s_));
    asyncio::ReleaseOnPool(std::move(stream_));
    asyncio::ReleaseOnPool(std::move(left_));
    if (transport_) {
      asyncio::ReleaseOnPool(std::make_shared<tun::Transport>(std::move(*transport_)));
    }
  }

  void OnRequest(httpserve::Head& head) override {
    auto req = ReadRequest(head);
    if (!req) return wire_->Refuse(req.error());
    req_ = std::move(*req);
    body_ = wire_->BodyEnded() ? Body::kDone : Body::kOpen;
    length_ = head.framing == httpserve::Framing::kLength ? static_cast<size_t>(head.length) : 0;
    refused_ = 0;
    failed_ = false;
    framing_ = Framing::kNone;
    Gate();
  }

  void OnClosed() override {
    phase_ = Phase::kClosed;
    cancel_();
    if (stream_) stream_->Close();
    stream_.reset();
    left_.reset();  // the connection's scope, just cancelled, was its scope's parent
  }

 private:
  enum class Phase {
    kIdle,     // no request under way: the engine reads the next head
    kGate,     // the request's token is being checked
    kUnary,    // one unary exchange: the body read whole, then the answer awaited
    kStream,   // one streamed exchange: both bodies in runs
    kUpgrade,  // a two-way byte pipe after a 101 answer
    kClosed,
  };
  // The request body: more to read, read to its end, or cut (the answer came first; the rest
  // is not read).
  enum class Body { kOpen, kDone, kCut };

  bool closed() const { return phase_ == Phase::kClosed || wire_->closed(); }

  // The answer's last bytes: then the next request, or the end of the connection in stages.
  void Finish(Gather out) {
    wire_->Write(std::move(out), [self = shared_from_this()] { self->Next(); });
  }

  // The exchange is over: the engine reads the next head, or ends the connection.
  void Next() {
    if (closed()) return;
    phase_ = Phase::kIdle;
    if (!wire_->KeepAlive()) {
      cancel_();
      if (stream_) stream_->Close();
      stream_.reset();
      left_.reset();
      return wire_->Done();
    }
    // A stream that ended whole is left to its node's status until the next exchange ends
    // here; then it is cut if it has not ended, so a node that holds calls open holds one per
    // connection at most.
    if (left_) left_->Cancel();
    left_ = std::move(stream_);
    transport_.reset();
    wire_->Done();
  }

  // A refusal of the request (its body at fault), then the end in stages.
  void Refuse(int status) {
    cancel_();
    if (stream_) stream_->Close();
    stream_.reset();
    left_.reset();
    wire_->Refuse(status);
  }

  // An answer of the proxy's own: status and the bare reason as the body.
  void Answer(int code, const std::string& body) {
    std::string out = httputil::StatusLine(code);
    if (!body.empty()) out += "Content-Type: text/plain; charset=utf-8\r\n";
    out += "Date: " + httputil::DateNow() + "\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\n";
    // A body left unread cannot be skipped safely: the connection ends after the answer.
    if (body_ != Body::kDone) wire_->CloseAfter();
    wire_->EndHead(out, /*has_date=*/true);
    out += body;
    Finish(Gather(std::move(out)));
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
          asyncio::AnyExecutor serial = self->wire_->serial();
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
    const HeaderMap declared = req_.chunked ? DeclaredTrailers(req_.header) : HeaderMap{};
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
    // A stated length that cannot go as one message is refused before the body is asked for
    // (no "100 Continue" for a body that would be refused).
    if (length_ > 0 && !transport_->FitsOneMessage(creq_, length_, id_)) return TooLarge();
    ReadWhole();
  }

  // --- what both exchanges share

  // A failed round trip: its line on standard error, once, also when the browser has gone
  // (which ends the round trip); then 502 with an empty body, or, when the browser's own body
  // was at fault, the refusal of that body.
  void Failed(const base::Error& err) {
    if (stream_) stream_->Close();
    stream_.reset();
    if (!failed_) {
      failed_ = true;
      s_->ProxyError(err.Text());
    }
    if (closed()) return;
    if (refused_ == 413 || refused_ == 400) return Refuse(refused_);
    Answer(502, "");
  }

  // A failed read of the request body: a body that does not parse is the browser's fault (400);
  // a connection that broke is not.
  void BodyFailed(const base::Error& err) {
    if (!closed()) wire_->CloseAfter();
    if (err.Is(base::ErrorKind::kInvalidArgument)) refused_ = 400;
  }

  // The next run of the request body into run_: done(bytes), 0 at the body's end. "Expect:
  // 100-continue" is answered by the engine on the first read. A read that fails as the
  // connection closes is reported too: it ends the round trip.
  template <typename Done>
  void ReadBodyRun(Done done) {
    run_.resize(kRun);
    reading_ = true;
    httpserve::Conn::ReadDone later = [self = shared_from_this(),
                                       done](base::Result<size_t> r) mutable {
      self->reading_ = false;
      if (self->closed() && r) return;
      done(r);
    };
    if (auto r = wire_->ReadBody(run_.data(), run_.size(), later)) {
      reading_ = false;
      done(*r);
    }
  }

  // The request's trailer lines, once its body has ended (the node keeps a stream's declared
  // ones only).
  HeaderMap RequestTrailers() const {
    HeaderMap t;
    for (const auto& [name, value] : wire_->Trailers()) {
      std::string key = httputil::CanonicalHeaderKey(name);
      if (!httputil::IsFramingKey(key)) t[key].push_back(value);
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
    if (framing_ == Framing::kUntilClose) wire_->CloseAfter();
    httputil::AppendFields(out, a.header);
    wire_->EndHead(out, /*has_date=*/true);
    return out;
  }

  // --- the unary exchange: the body read whole, then the answer written whole

  // Runs at hand are taken at once; the depth stays small, as a run at hand fills run_ or
  // empties the socket, and the body is bounded by the message limit.
  void ReadWhole() {
    if (body_ == Body::kDone) return SendUnary();
    ReadBodyRun([self = shared_from_this()](const base::Result<size_t>& r) {
      if (self->TakeWholeRun(r)) self->ReadWhole();
    });
  }

  // A run of the unary body: true when the body goes on (read on, or send once ended).
  bool TakeWholeRun(const base::Result<size_t>& r) {
    if (!r) {
      BodyFailed(r.error());
      Failed(r.error());
      return false;
    }
    if (*r == 0) {
      body_ = Body::kDone;
      return true;
    }
    whole_.append(run_.data(), *r);
    // The body alone is over what one message may carry: the rest is not read.
    if (whole_.size() > tun::kMessageLimit) {
      TooLarge();
      return false;
    }
    if (wire_->BodyEnded()) body_ = Body::kDone;
    return true;
  }

  // A unary request that cannot go as one message (the node would refuse it) is refused: 413.
  void TooLarge() {
    wire_->CloseAfter();
    refused_ = 413;
    Failed(base::Error("http: request body too large"));
  }

  void SendUnary() {
    if (req_.chunked) creq_.trailer = RequestTrailers();
    if (!transport_->FitsOneMessage(creq_, whole_.size(), id_)) return TooLarge();
    wire_->Watch();
    transport_->RoundTripProxy(ctx_, wire_->serial(), creq_, std::move(whole_), id_,
                               [self = shared_from_this()](base::Result<tun::CallerAnswer> a) {
                                 if (!a) return self->Failed(a.error());
                                 if (self->closed()) return;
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
    Gather out;
    if (!a.body.empty()) out = Framed(framing_, std::move(a.body));
    out.lead = Head(a, trailers) + out.lead;
    out.tail += Last(framing_, a.trailer);
    Finish(std::move(out));
  }

  // --- the streamed exchange: both bodies in runs, each taken once the previous one left

  void StartStream() {
    phase_ = Phase::kStream;
    stream_ = transport_->OpenStream(ctx_, wire_->serial(), creq_, id_);
    stream_->Header([self = shared_from_this()](base::Result<tun::CallerAnswer> a) {
      // A failure is the round trip's also when the browser has gone (its going cancels it).
      if (self->closed() && a) return;
      self->OnStreamHeader(std::move(a));
    });
    PumpRequest();
  }

  // The request body, one run at a time: the next is read once the previous one left.
  void PumpRequest() {
    if (closed() || !stream_ || body_ == Body::kCut) return;
    if (body_ == Body::kDone) {
      stream_->SendEnd(req_.chunked ? RequestTrailers() : HeaderMap{}, [](const base::Status&) {});
      return wire_->Watch();
    }
    ReadBodyRun([self = shared_from_this()](const base::Result<size_t>& r) {
      if (!self->stream_) return;
      if (!r) {
        // The browser's body broke off: the connection cannot serve another request.
        self->BodyFailed(r.error());
        return self->stream_->Abort(r.error());
      }
      if (self->body_ == Body::kCut) {
        // The answer came first: the body goes no further.
        self->stream_->Abort(base::ClosedPipe());
        return self->MaybeStartUpgrade();
      }
      if (self->wire_->BodyEnded()) self->body_ = Body::kDone;
      if (*r == 0) return self->PumpRequest();
      self->stream_->SendBody(std::string(self->run_.data(), *r), [self](const base::Status& st) {
        if (!st) return;
        self->PumpRequest();
      });
    });
  }

  void OnStreamHeader(base::Result<tun::CallerAnswer> a) {
    if (!a) {
      if (body_ != Body::kDone && !closed()) wire_->CloseAfter();
      return Failed(a.error());
    }
    if (body_ == Body::kOpen) {
      // The request body is closed once the answer is in: the rest is not read.
      body_ = Body::kCut;
      wire_->CloseAfter();
      if (!reading_) stream_->Abort(base::ClosedPipe());
    }
    if (!auth_.FromHeader) MungeSetCookies(a->header);
    if (a->status == 101) {
      if (auto st = CheckUpgrade(req_.header, a->header); !st) {
        wire_->CloseAfter();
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
    wire_->Write(Gather(Head(*a, trailers && framing_ == Framing::kChunked)));
    PumpAnswer();
  }

  // The answer body, one run at a time: the next frame is taken once the browser took this.
  void PumpAnswer() {
    stream_->ReadBody([self = shared_from_this()](base::Result<std::optional<std::string>> r) {
      if (self->closed() || !self->stream_) return;
      // A body that broke off ends the connection: the browser must not take it for whole.
      if (!r) return self->wire_->Close();
      if (!*r) {
        std::string last = Last(self->framing_, self->stream_->trailer());
        self->stream_->Close();
        return self->Finish(Gather({}, {}, std::move(last)));
      }
      if (self->framing_ == Framing::kNone) return self->PumpAnswer();
      self->wire_->Write(Framed(self->framing_, std::move(**r)), [self] { self->PumpAnswer(); });
    });
  }

  // --- an upgraded connection: bytes both ways until either side ends

  void StartUpgrade(tun::CallerAnswer a) {
    phase_ = Phase::kUpgrade;
    // Bytes that came behind the request wait in the engine's buffer: the browser's side
    // starts with them.
    wire_->Upgrade();
    std::string out = httputil::StatusLine(101);
    httputil::AppendFields(out, a.header);
    wire_->Write(Gather(out + "\r\n"));
    UpgradeDown();
    MaybeStartUpgrade();
  }

  // The browser's side starts once no read of the body is under way.
  void MaybeStartUpgrade() {
    if (phase_ != Phase::kUpgrade || reading_ || upgrading_) return;
    upgrading_ = true;
    UpgradeUp();
  }

  // Browser to device: what was read past the request first, then the socket.
  void UpgradeUp() {
    if (closed() || !stream_) return;
    run_.resize(kRun);
    httpserve::Conn::ReadDone later = [self = shared_from_this()](base::Result<size_t> r) {
      self->RawRun(r);
    };
    if (auto r = wire_->ReadRaw(run_.data(), run_.size(), later)) RawRun(*r);
  }

  void RawRun(const base::Result<size_t>& r) {
    if (closed() || !stream_) return;
    if (!r || *r == 0) return wire_->Close();
    stream_->SendBody(std::string(run_.data(), *r),
                      [self = shared_from_this()](const base::Status& st) {
                        if (!st) return self->wire_->Close();
                        self->UpgradeUp();
                      });
  }

  // Device to browser.
  void UpgradeDown() {
    stream_->ReadBody([self = shared_from_this()](base::Result<std::optional<std::string>> r) {
      if (self->closed() || !self->stream_) return;
      if (!r || !*r) return self->wire_->Close();
      self->wire_->Write(Gather(std::move(**r)), [self] { self->UpgradeDown(); });
    });
  }

  // The connection.
  std::shared_ptr<Proxy::State> s_;
  std::shared_ptr<httpserve::Conn> wire_;
  base::Context ctx_;
  base::CancelFunc cancel_;
  Phase phase_ = Phase::kIdle;
  bool reading_ = false;    // a read of the request body is under way
  bool upgrading_ = false;  // the browser's side of an upgrade runs

  // The request under way.
  Request req_;
  Body body_ = Body::kDone;
  size_t length_ = 0;    // a stated Content-Length
  int refused_ = 0;      // 400 or 413: the request's body was at fault, the answer is that refusal
  bool failed_ = false;  // its round trip failed: the line is written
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

}  // namespace

std::shared_ptr<Proxy> Proxy::New(Options opts) {
  auto s = std::make_shared<State>();
  s->opts = std::move(opts);
  httpserve::Listener::Options l;
  l.conn = FrontOptions(s->opts);
  std::weak_ptr<State> w = s;
  l.accept = [w](const std::shared_ptr<httpserve::Conn>& c) -> std::shared_ptr<httpserve::Driver> {
    auto s = w.lock();
    if (!s) return nullptr;
    return std::make_shared<Conn>(std::move(s), c);
  };
  l.paused = [w](const boost::system::error_code& ec) {
    if (auto s = w.lock()) {
      s->opts.log->WithError(base::Error("accept: " + ec.message()))->Warn("accept error");
    }
  };
  l.ended = [w](const boost::system::error_code& ec) {
    auto s = w.lock();
    if (!s) return;
    EndServing(s, ec == boost::asio::error::operation_aborted
                      ? base::Canceled()
                      : base::Error("accept: " + ec.message()));
  };
  s->listener = httpserve::Listener::New(std::move(l));
  return std::shared_ptr<Proxy>(new Proxy(std::move(s)));
}

Proxy::~Proxy() { Stop(); }

void Proxy::Serve(int listen_fd, std::function<void(base::Error)> ended) {
  {
    std::lock_guard lock(s_->mu);
    s_->ended = std::move(ended);
  }
  if (auto st = s_->listener->Serve(listen_fd); !st) {
    EndServing(s_, base::Error("serve: " + st.error().Text()));
  }
}

void Proxy::Stop() { s_->listener->Stop(); }

size_t Proxy::Connections() const { return s_->listener->Connections(); }

}  // namespace tsyproxy
