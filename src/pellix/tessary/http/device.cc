#include "pellix/tessary/http/device.h"

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/http/chunk_encode.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/serializer.hpp>
#include <cctype>
#include <limits>

#include "asyncio/beast/body.h"
#include "base/quote.h"
#include "httputil/header.h"
#include "httputil/wire.h"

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

std::string OpName(const std::string& method) {
  if (method.empty()) return "Get";
  std::string op = method;
  for (size_t i = 1; i < op.size(); ++i) {
    op[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(op[i])));
  }
  return op;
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

bool Forbidden(const std::string& canonical) {
  return canonical == "Transfer-Encoding" || canonical == "Trailer" ||
         canonical == "Content-Length";
}

}  // namespace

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
  const std::string before = OpName(spec.method) + " " + base::Quote(MaskURL(spec.url)) + ": ";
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
    if (Forbidden(CanonicalKey(k))) return refuse("invalid Trailer key " + base::Quote(k));
  }
  if (auto st = CheckFields(spec.trailer, "trailer"); !st) return refuse(st.error().Text());
  return std::make_shared<DeviceRequest>(strand, std::move(transport), std::move(spec),
                                         std::move(*url));
}

DeviceRequest::DeviceRequest(const asyncio::AnyExecutor& strand,
                             std::shared_ptr<DeviceTransport::Impl> transport, Spec spec,
                             httputil::URL url)
    : strand_(strand),
      t_(std::move(transport)),
      spec_(std::move(spec)),
      url_(std::move(url)),
      masked_url_(MaskURL(spec_.url)),
      op_(OpName(spec_.method)),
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
  decided_ = spec_.body != Body::kUndecided;
}

DeviceRequest::~DeviceRequest() {
  if (conn_) conn_->Close();
  if (old_conn_) old_conn_->Close();
}

base::Error DeviceRequest::Before(const base::Error& cause) const {
  return cause.WrapAs(op_ + " " + base::Quote(masked_url_) + ": " + cause.Text(), cause.Kind());
}

base::Error DeviceRequest::IoError(const boost::system::error_code& ec, const char* what) const {
  if (!answered_) {
    if (ec == bhttp::error::end_of_stream || (ec == net::error::eof && buf_.size() == 0)) {
      return Before(base::Error("EOF"));
    }
    if (IsEnd(ec)) return Before(base::Error("unexpected EOF"));
    return Before(base::Error(std::string(what) + ": " + asyncio::beast::ErrorText(ec)));
  }
  if (IsEnd(ec)) return base::Error("unexpected EOF");
  return base::Error(std::string(what) + ": " + asyncio::beast::ErrorText(ec));
}

void DeviceRequest::Deliver(Done& h, base::Status st) {
  if (!h) return;
  net::post(strand_, [h = std::move(h), st = std::move(st)]() mutable { h(st); });
  h = nullptr;
}

template <typename Buffers, typename Handler>
void DeviceRequest::Send(const Buffers& b, Handler done) {
  if (conn_->tls() != nullptr) {
    net::async_write(*conn_, b, net::bind_executor(strand_, std::move(done)));
    return;
  }
  boost::system::error_code ec;
  const size_t n = net::write(conn_->socket(), b, ec);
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

void DeviceRequest::ReadSocket(bool now,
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

void DeviceRequest::Invoke(Done& h, const base::Status& st) {
  if (!h) return;
  Done run = std::move(h);
  h = nullptr;
  run(st);
}

bool DeviceRequest::HoldEnd(const base::Result<size_t>& r) {
  if (!r || !body_ended_ || upgraded_ || header_written_ || !writing_ || !read_done_) return false;
  held_end_ = std::move(read_done_);
  read_done_ = nullptr;
  held_count_ = *r;
  return true;
}

void DeviceRequest::ReleaseHeldEnd() {
  if (!held_end_) return;
  net::post(strand_, [h = std::move(held_end_), n = held_count_]() mutable { h(n); });
  held_end_ = nullptr;
}

void DeviceRequest::InvokeRead(const base::Result<size_t>& r) {
  if (!read_done_ || HoldEnd(r)) return;
  ReadDone run = std::move(read_done_);
  read_done_ = nullptr;
  run(r);
}

void DeviceRequest::DeliverRead(base::Result<size_t> r) {
  if (!read_done_ || HoldEnd(r)) return;
  net::post(strand_, [h = std::move(read_done_), r = std::move(r)]() mutable { h(r); });
  read_done_ = nullptr;
}

void DeviceRequest::Start(Done answered) {
  answered_handler_ = std::move(answered);
  if (spec_.timeout > base::Duration::zero()) {
    timer_.expires_after(spec_.timeout);
    timer_.async_wait(
        net::bind_executor(strand_, [self = shared_from_this()](boost::system::error_code ec) {
          if (ec || self->failed_ || self->done_) return;
          if (!self->answered_) {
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

void DeviceRequest::Connect(bool fresh) {
  if (!fresh) {
    if (auto conn = t_->pool.Get(key_)) {
      reused_ = true;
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
        if (a != self->attempt_ || self->failed_) return;
        self->dialer_.reset();
        if (!r) return self->Fail(self->Before(r.error()));
        self->conn_ = std::move(*r);
        self->Connected();
      });
}

void DeviceRequest::Connected() {
  connected_ = true;
  if (conn_->tls() == nullptr) {
    // Its I/O is tried at once (Send, ReadSocket).
    boost::system::error_code ec;
    conn_->socket().non_blocking(true, ec);
  }
  if (!decided_) return ArmProbe();  // the header waits for DecideBody, for a while
  WriteHeader();
}

void DeviceRequest::ArmProbe() {
  if (probing_) return;
  probing_ = true;
  std::lock_guard lock(t_->probe_mu);
  t_->probes.emplace_back(base::Clock::now() + kBodyProbe, weak_from_this());
  ArmProbeTimerLocked(t_);
}

void DeviceRequest::ArmProbeTimerLocked(const std::shared_ptr<DeviceTransport::Impl>& t) {
  if (t->probe_armed || t->probes.empty()) return;
  t->probe_armed = true;
  t->probe_timer.expires_after(kProbeTick);
  t->probe_timer.async_wait([t](boost::system::error_code ec) {
    if (!ec) ProbeTick(t);
  });
}

void DeviceRequest::ProbeTick(const std::shared_ptr<DeviceTransport::Impl>& t) {
  std::vector<std::shared_ptr<DeviceRequest>> due;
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
    net::post(r->strand_, [r] {
      if (r->failed_ || r->decided_) return;
      // No word yet whether a body follows: it may, so the header goes with chunks.
      r->DecideBody(true);
    });
  }
}

void DeviceRequest::DecideBody(bool chunked) {
  if (decided_) return;
  decided_ = true;
  spec_.body = chunked ? Body::kChunked : Body::kNone;
  if (connected_ && !failed_ && !header_written_ && !writing_) WriteHeader();
}

void DeviceRequest::WriteHeader() {
  req_.emplace();
  req_->method_string(spec_.method);
  req_->target(url_.RequestURI());
  req_->version(11);
  req_->insert("Host", spec_.host);
  for (const auto& [k, values] : spec_.header) {
    // The framing is the request's own: these lines of the caller's give way.
    if (k == "Host" || Forbidden(k)) continue;
    for (const std::string& v : values) req_->insert(k, v);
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
  writing_ = true;
  // The answer is awaited from now on: a device may answer as soon as it has the header, and
  // the read waits in the reactor instead of starting after the write's completion.
  ReadAnswerHeader();
  Send(net::buffer(header_bytes_),
       [self = shared_from_this(), a = attempt_](boost::system::error_code ec, size_t) {
         if (a != self->attempt_) return;
         self->writing_ = false;
         if (self->failed_) return;
         if (ec) {
           if (self->Retry(ec)) return;
           // The answer is whole: its end is handed on all the same.
           self->ReleaseHeldEnd();
           return self->Fail(self->IoError(ec, "write"));
         }
         self->HeaderWritten();
       });
}

void DeviceRequest::HeaderWritten() {
  header_written_ = true;
  if (spec_.body == Body::kNone) body_complete_ = true;
  MaybeReuse();
  if (!spec_.streamed && spec_.body != Body::kUndecided) {
    WriteWhole();
  } else {
    NextStreamed();
  }
  ReleaseHeldEnd();
}

void DeviceRequest::WriteWhole() {
  if (spec_.body == Body::kNone) return;
  auto done = [self = shared_from_this(), a = attempt_](boost::system::error_code ec, size_t) {
    if (a != self->attempt_) return;
    self->writing_ = false;
    if (self->failed_) return;
    if (ec) {
      if (self->Retry(ec)) return;
      return self->Fail(self->IoError(ec, "write"));
    }
    self->body_complete_ = true;
    self->MaybeReuse();
  };
  writing_ = true;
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
         if (ec || self->failed_) return done(ec, n);
         self->Send(bhttp::make_chunk_last(self->trailer_fields_), std::move(done));
       });
}

void DeviceRequest::WriteBody(std::string_view data, Done done) {
  if (failed_) {
    Done d = std::move(done);
    return Deliver(d, base::Err(*failed_));
  }
  pending_ = Pending{false, data, std::move(done)};
  NextStreamed();
}

void DeviceRequest::EndBody(Done done) {
  if (failed_) {
    Done d = std::move(done);
    return Deliver(d, base::Err(*failed_));
  }
  pending_ = Pending{true, {}, std::move(done)};
  NextStreamed();
}

void DeviceRequest::AbortBody() {
  if (!spec_.streamed || failed_ || done_ || body_complete_ || body_aborted_) return;
  if (decided_ && spec_.body == Body::kNone) return;
  body_aborted_ = true;
  if (!decided_) DecideBody(true);
  if (pending_) {
    Deliver(pending_->done, base::Err(base::ClosedPipe()));
    pending_.reset();
  }
  MaybeShutSend();
}

void DeviceRequest::MaybeShutSend() {
  if (!body_aborted_ || send_shut_ || writing_ || !header_written_ || failed_ || !conn_) return;
  send_shut_ = true;
  boost::system::error_code ec;
  conn_->socket().shutdown(net::ip::tcp::socket::shutdown_send, ec);
}

void DeviceRequest::NextStreamed() {
  if (body_aborted_) {
    if (pending_) {
      Deliver(pending_->done, base::Err(base::ClosedPipe()));
      pending_.reset();
    }
    return MaybeShutSend();
  }
  if (!pending_ || failed_ || writing_) return;
  if (spec_.body == Body::kNone && decided_) {
    // A body decided empty: runs and the end send nothing.
    Pending p = std::move(*pending_);
    pending_.reset();
    return Deliver(p.done, base::Ok());
  }
  if (!header_written_) return;
  Pending p = std::move(*pending_);
  pending_.reset();
  if (!p.end && p.data.empty()) return Deliver(p.done, base::Ok());
  streamed_taken_ = true;
  write_done_ = std::move(p.done);
  writing_ = true;
  auto done = [self = shared_from_this(), a = attempt_, end = p.end](boost::system::error_code ec,
                                                                     size_t) {
    if (a != self->attempt_) return;
    self->writing_ = false;
    if (self->failed_) return self->Invoke(self->write_done_, base::Err(*self->failed_));
    if (ec) {
      base::Error err = self->IoError(ec, "write");
      self->Invoke(self->write_done_, base::Err(err));
      return self->Fail(err);
    }
    if (end) self->body_complete_ = true;
    self->Invoke(self->write_done_, base::Ok());
    if (end) self->MaybeReuse();
    self->NextStreamed();
  };
  if (!p.end) {
    Send(bhttp::make_chunk(net::buffer(p.data.data(), p.data.size())), std::move(done));
    return;
  }
  // The trailer lines are checked as they are about to go: a bad one fails the exchange, and
  // the last chunk is not sent.
  if (auto st = CheckFields(spec_.trailer, "trailer"); !st) {
    writing_ = false;
    Deliver(write_done_, base::Err(st.error()));
    return Fail(Before(st.error()));
  }
  trailer_fields_.clear();
  for (const auto& [k, values] : spec_.trailer) {
    for (const std::string& v : values) trailer_fields_.insert(k, v);
  }
  Send(bhttp::make_chunk_last(trailer_fields_), std::move(done));
}

void DeviceRequest::ReadAnswerHeader() {
  parser_.emplace();
  parser_->header_limit(static_cast<uint32_t>(t_->opts.header_limit));
  // No limit: bodies pass in runs. (Boost 1.74 compares a length with an empty limit as
  // larger, so the largest limit stands for none.)
  parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
  if (spec_.method == "HEAD") parser_->skip(true);
  parser_->eager(false);
  ParseAnswerHeader();
}

void DeviceRequest::ParseAnswerHeader() {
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
    if (a != self->attempt_ || self->failed_) return;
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

void DeviceRequest::AnswerHeaderRead() {
  auto& msg = parser_->get();
  const unsigned code = msg.result_int();
  if (code >= 100 && code < 200 && code != 101) {
    // Interim answers are skipped; a device that sends nothing else is refused.
    if (++interim_ > 5) return Fail(Before(base::Error("too many 1xx informational responses")));
    return ReadAnswerHeader();
  }
  answered_ = true;
  answer_.status = code;
  answer_.reason = std::string(msg.reason());
  answer_.version =
      "HTTP/" + std::to_string(msg.version() / 10) + "." + std::to_string(msg.version() % 10);
  const bool chunked = parser_->chunked();
  header_fields_ = 0;
  for (const auto& f : msg) {
    ++header_fields_;
    std::string k = CanonicalKey(std::string_view(f.name_string().data(), f.name_string().size()));
    std::string v(f.value());
    // The framing is the HTTP layer's: a chunked answer's declared trailers become the trailer
    // map's names.
    if (k == "Transfer-Encoding") continue;
    if (chunked && k == "Content-Length") continue;
    if (chunked && k == "Trailer") {
      for (std::string_view element : httputil::SplitList(v)) {
        const std::string name = CanonicalKey(element);
        if (Forbidden(name)) {
          return Fail(Before(base::Error("bad trailer key " + base::Quote(name))));
        }
        answer_.trailer[name];
      }
      continue;
    }
    answer_.header[k].push_back(std::move(v));
  }
  if (auto st = CheckFields(answer_.header, "answer header"); !st) {
    return Fail(Before(st.error()));
  }
  if (auto st = CheckFields(answer_.trailer, "answer trailer"); !st) {
    return Fail(Before(st.error()));
  }
  upgraded_ = code == 101;
  Invoke(answered_handler_, base::Ok());
}

void DeviceRequest::ReadBody(char* dst, size_t n, ReadDone done) {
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

void DeviceRequest::ReadBodyNow(char* dst, size_t n) {
  if (failed_) return DeliverRead(base::Err(*failed_));
  if (upgraded_) return ReadUpgraded(dst, n);
  if (body_ended_ || parser_->is_done()) {
    BodyEnded();
    if (failed_) return DeliverRead(base::Err(*failed_));
    return DeliverRead(size_t{0});
  }
  if (buf_.size() > 0 && ParseBuffered(dst, n)) return;
  ReadBodyFromSocket(dst, n);
}

void DeviceRequest::ReadUpgraded(char* dst, size_t n) {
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
    if (self->failed_) return self->InvokeRead(base::Err(*self->failed_));
    if (ec && IsEnd(ec)) {
      self->body_ended_ = true;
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

bool DeviceRequest::ParseBuffered(char* dst, size_t n) {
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
  if (failed_) {
    InvokeRead(base::Err(*failed_));
  } else {
    InvokeRead(got);
  }
  return true;
}

void DeviceRequest::ReadBodyFromSocket(char* dst, size_t n) {
  socket_reading_ = true;
  ReadSocket(true, [self = shared_from_this(), dst, n](boost::system::error_code ec) {
    self->socket_reading_ = false;
    if (self->failed_) return self->InvokeRead(base::Err(*self->failed_));
    // The stream's end ends a body that runs to it; any other it cuts.
    if (ec == net::error::eof) self->parser_->put_eof(ec);
    if (ec) {
      base::Error err = self->IoError(ec, "read");
      self->InvokeRead(base::Err(err));
      return self->Fail(err);
    }
    if (self->parser_->is_done()) {
      self->BodyEnded();
      if (self->failed_) return self->InvokeRead(base::Err(*self->failed_));
      return self->InvokeRead(size_t{0});
    }
    // A run that reaches the body's end ends it now (its trailers are in, the connection is
    // free), so that the owner need not ask once more. Framing alone (a chunk's size line)
    // gives no run: the socket is read on.
    if (!self->ParseBuffered(dst, n)) self->ReadBodyFromSocket(dst, n);
  });
}

void DeviceRequest::BodyEnded() {
  if (body_ended_) return;
  body_ended_ = true;
  HeaderMap received;
  for (auto& [k, v] : asyncio::beast::FieldList(parser_->get(), header_fields_)) {
    received[CanonicalKey(k)].push_back(std::move(v));
  }
  if (auto st = CheckFields(received, "answer trailer"); !st) return Fail(st.error());
  for (auto& [k, v] : received) answer_.trailer[k] = std::move(v);
  MaybeReuse();
}

void DeviceRequest::WriteUpgraded(std::string_view data, Done done) {
  upgraded_write_done_ = std::move(done);
  if (failed_) return Deliver(upgraded_write_done_, base::Err(*failed_));
  Send(net::buffer(data.data(), data.size()),
       [self = shared_from_this()](boost::system::error_code ec, size_t) {
         if (self->failed_) {
           return self->Invoke(self->upgraded_write_done_, base::Err(*self->failed_));
         }
         if (ec) {
           base::Error err = self->IoError(ec, "write");
           self->Invoke(self->upgraded_write_done_, base::Err(err));
           return self->Fail(err);
         }
         self->Invoke(self->upgraded_write_done_, base::Ok());
       });
}

bool DeviceRequest::AnswerKeepsConnection() const {
  return !upgraded_ && body_ended_ && !close_after_ && conn_ && parser_ && parser_->keep_alive() &&
         buf_.size() == 0;
}

void DeviceRequest::MaybeReuse() {
  if (done_ || failed_) return;
  if (!AnswerKeepsConnection() || !body_complete_ || writing_) {
    // Once the owner is done, nothing else will make the connection reusable.
    if (released_) Fail(base::Canceled());
    return;
  }
  done_ = true;
  timer_.cancel();
  t_->pool.Put(key_, std::move(conn_));
}

void DeviceRequest::Release() {
  if (failed_ || done_) return;
  released_ = true;
  // A request without body whose header write has not reported yet: its completion decides.
  // Any other write in flight reads the owner's memory, which goes now: closed.
  if (writing_ && !header_written_ && spec_.body == Body::kNone && AnswerKeepsConnection()) return;
  MaybeReuse();
}

bool DeviceRequest::Retry(const boost::system::error_code& ec) {
  if (!reused_ || retried_ || failed_ || answered_) return false;
  if (spec_.streamed && streamed_taken_) return false;
  if (!(IsEnd(ec) || ec == net::error::connection_reset || ec == net::error::broken_pipe)) {
    return false;
  }
  // The device closed the idle connection as it was taken: once more on a new one. Operations
  // still pending on the old one end with it (their handlers see another attempt).
  retried_ = true;
  reused_ = false;
  ++attempt_;
  old_conn_ = std::move(conn_);
  old_conn_->Close();
  connected_ = false;
  header_written_ = false;
  writing_ = false;
  body_complete_ = false;
  buf_.clear();
  parser_.reset();
  interim_ = 0;
  Connect(true);
  return true;
}

void DeviceRequest::Cancel(base::Error why) {
  if (failed_ || done_) return;
  Fail(answered_ ? std::move(why) : Before(why));
}

void DeviceRequest::Fail(base::Error err) {
  if (failed_) return;
  failed_ = err;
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
