#include "httpserve/server.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <limits>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "asyncio/callpool.h"
#include "asyncio/executor.h"
#include "base/oserror.h"
#include "base/park.h"
#include "httpserve/task.h"
#include "httputil/url.h"
#include "httputil/wire.h"
#include "progutil/listen.h"

namespace httpserve {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;


namespace {

// Bodies the handler left unread are drained up to this much before the connection is reused.
constexpr size_t kMaxDrain = 256 << 10;
// Bodies up to this size are read on the call pool and sent with the header in one write.
constexpr int64_t kSmallBody = 64 << 10;
// Reads of content without a file descriptor.
constexpr size_t kReadChunk = 256 << 10;
// Reads of the socket for a chunked body.
constexpr size_t kChunkedRead = 256 << 10;

// The text of a connection failure as a body reader reports it.
base::Error ReadError(const boost::system::error_code& ec) {
  if (ec == http::error::partial_message || ec == asio::error::eof ||
      ec == http::error::end_of_stream) {
    return base::Error("unexpected EOF");
  }
  if (ec == asio::error::operation_aborted) return base::Error("http: connection closed");
  return base::Error("read tcp: " + ec.message());
}

}  // namespace

class Conn;

struct Server::Core : std::enable_shared_from_this<Server::Core> {
  std::shared_ptr<Handler> handler;
  asyncio::CallPool* pool = nullptr;
  asyncio::Executor* executor = nullptr;
  size_t header_limit = 0;
  base::Duration idle_timeout{};
  base::Duration header_timeout{};
  base::Duration body_timeout{};
  // Where a handler goes on once its body has ended (or failed): what follows may block (a
  // rename, an index update), and waiting there must not depend on the call pool, whose threads
  // may all wait for a lock that this handler holds.
  std::unique_ptr<asyncio::CallPool> tail;
  base::Context ctx;  // the handlers' scope
  std::atomic<bool> stopping{false};

  std::mutex mu;
  std::condition_variable cv;
  size_t conns = 0;
  // The connections alive, so that a stop can close them.
  std::unordered_map<const void*, std::weak_ptr<Conn>> open;
};

// One request on a connection: what the handler sees and what it leaves for the connection.
class Exchange : public std::enable_shared_from_this<Exchange>, public base::Parker {
 public:
  Exchange(std::shared_ptr<Conn> conn) : conn_(std::move(conn)), writer_(*this), body_(*this) {}

  // A wait of the handler (a key's lock, a channel): its task leaves the thread and goes on on
  // a pool once woken (see Conn::Unpark), so that waiting holds no thread.
  void Park(base::ArmFunc arm) override;

  // The body reader: each Read is one read on the connection's strand.
  class BodyReader final : public base::Reader {
   public:
    explicit BodyReader(Exchange& ex) : ex_(ex) {}
    base::Result<size_t> Read(char* buf, size_t n) override;

   private:
    Exchange& ex_;
  };

  Request request;
  int status = 0;
  httputil::Header header;
  std::string body;  // what Write gave
  std::shared_ptr<Content> content;
  std::vector<Segment> segments;
  std::string tail;  // the segments, read whole when they are small
  bool tail_read = false;
  bool expect_continue = false;
  bool head_only = false;

  // The handler, on a stack of its own: it holds no thread while it waits for body bytes.
  std::unique_ptr<internal::Task> task;
  // Set by the thread that resumes the task: true on the connection's strand.
  bool on_strand = false;
  // Set by a read of the task on the strand: the resumer reads for it. Atomic: a task that
  // parked may go on elsewhere (and reset it) while its resumer on the strand looks at it.
  std::atomic<bool> read_requested{false};

  // Body reads: a handler outside its task waits here for the strand.
  std::mutex mu;
  std::condition_variable cv;
  bool read_pending = false;
  bool task_read = false;  // the pending read resumes the task, no thread waits for it
  char* read_buf = nullptr;
  size_t read_n = 0;
  base::Result<size_t> read_result = 0;
  bool body_done = false;  // EOF or an error was reported
  std::optional<base::Error> body_error;

  std::shared_ptr<Conn> conn_;
  ResponseWriter writer_;
  BodyReader body_;
};

// A connection. All its state lives on its strand (the socket's executor); the handler thread
// reaches it through posts.
class Conn : public std::enable_shared_from_this<Conn> {
 public:
  Conn(std::shared_ptr<Server::Core> core, tcp::socket socket)
      : core_(std::move(core)), socket_(std::move(socket)), watch_(socket_.get_executor()) {
    std::lock_guard lock(core_->mu);
    ++core_->conns;
  }
  ~Conn() {
    std::lock_guard lock(core_->mu);
    core_->open.erase(this);
    --core_->conns;
    core_->cv.notify_all();
  }

  // Starts reading requests, on the connection's strand.
  void Begin() {
    asio::post(socket_.get_executor(), [self = shared_from_this()] { self->Start(); });
  }

  void Start() {
    boost::system::error_code ec;
    socket_.set_option(tcp::no_delay(true), ec);
    socket_.native_non_blocking(true, ec);
    auto ep = socket_.remote_endpoint(ec);
    if (!ec) {
      remote_ =
          ep.address().is_v6() ? "[" + ep.address().to_string() + "]" : ep.address().to_string();
      remote_ += ":" + std::to_string(ep.port());
    }
    ReadHeader();
  }

  // Closes the connection (the server stops); posted to the strand.
  void Abort() {
    asio::post(socket_.get_executor(), [self = shared_from_this()] { self->Close(); });
  }

  // The handler's end: posted to the strand.
  void Finish(std::shared_ptr<Exchange> ex) {
    asio::post(socket_.get_executor(), [self = shared_from_this(), ex = std::move(ex)]() mutable {
      self->Respond(std::move(ex));
    });
  }

  // A body read for the handler: posted to the strand.
  void BodyRead(std::shared_ptr<Exchange> ex) {
    asio::post(socket_.get_executor(), [self = shared_from_this(), ex = std::move(ex)]() mutable {
      self->DoBodyRead(std::move(ex));
    });
  }

  const std::string& remote() const { return remote_; }

 private:
  using Parser = http::request_parser<http::buffer_body>;

  void ReadHeader() {
    if (closed_ || core_->stopping) return Close();
    if (buf_.size() == 0) {
      // Idle until the next request's first byte; then the head has its own limit.
      Watch(Wait::kIdle);
      socket_.async_wait(tcp::socket::wait_read, [self = shared_from_this()](beast::error_code ec) {
        if (self->closed_) return;
        if (ec) return self->Close();
        self->ReadHead();
      });
      return;
    }
    ReadHead();
  }

  void ReadHead() {
    Watch(Wait::kHead);
    continue_sent_ = false;
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(core_->header_limit));
    // No limit (an unset limit is taken as 0 by this Beast version).
    parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
    http::async_read_header(
        socket_, buf_, *parser_,
        [self = shared_from_this()](beast::error_code ec, size_t) { self->OnHeader(ec); });
  }

  void OnHeader(beast::error_code ec) {
    if (closed_) return;
    Watch(Wait::kNone);
    if (ec) return OnHeaderError(ec);
    auto& msg = parser_->get();
    const unsigned version = msg.version();
    // The parser takes versions 1.0 and 1.1 only (any other is malformed: 400); a major version
    // this server does not speak is refused should one ever get past it.
    if (version / 10 != 1) return Refuse(505);
    auto ex = std::make_shared<Exchange>(shared_from_this());
    Request& r = ex->request;
    r.exchange = ex.get();
    if (!TakeHead(r)) return Refuse(400);
    if (int refusal = TakeBodyFraming(r)) return Refuse(refusal);
    ex->head_only = r.method == "HEAD";
    ex->expect_continue = version == 11 && !parser_->is_done() &&
                          httputil::HasToken(r.header.Get("Expect"), "100-continue");
    keep_alive_ = msg.keep_alive();
    current_ = ex;
    StartHandler(std::move(ex));
  }

  // Answers a head that failed to read: refused when it does not parse, else the connection is
  // closed.
  void OnHeaderError(beast::error_code ec) {
    if (ec == http::error::header_limit || ec == http::error::buffer_overflow) {
      return Refuse(431);
    }
    // A request that does not parse is answered; a connection that ends is closed.
    const bool parse_error =
        ec.category() == http::make_error_code(http::error::bad_method).category() &&
        ec != http::error::end_of_stream && ec != http::error::partial_message;
    if (parse_error) return Refuse(400);
    return Close();
  }

  // Copies the parsed head into r; false for a head to refuse with 400 (a missing or repeated
  // Host, a target that is not a path).
  bool TakeHead(Request& r) {
    auto& msg = parser_->get();
    const unsigned version = msg.version();
    r.method = std::string(msg.method_string());
    r.target = std::string(msg.target());
    r.version = version;
    r.remote_addr = remote_;
    r.ctx = core_->ctx;
    size_t hosts = 0;
    for (const auto& f : msg) {
      if (beast::iequals(f.name_string(), "host")) ++hosts;
      r.header.Add(std::string_view(f.name_string().data(), f.name_string().size()),
                   std::string(f.value()));
    }
    if ((version == 11 && hosts == 0) || hosts > 1) return false;
    return SplitTarget(r);
  }

  // Sets the body's length from the framing headers (-1 for chunked); returns the status to
  // refuse the request with, or 0.
  int TakeBodyFraming(Request& r) {
    // A transfer coding other than chunked alone leaves the body's length unknown (chunked is
    // not last) or names a coding this server does not decode.
    if (r.header.Has("Transfer-Encoding")) {
      if (!parser_->chunked()) return 400;
      if (r.header.Values("Transfer-Encoding")->size() != 1 ||
          !beast::iequals(r.header.Get("Transfer-Encoding"), "chunked")) {
        return 501;
      }
    }
    body_left_ = 0;
    if (parser_->chunked()) {
      r.content_length = -1;
      body_left_ = -1;
      parser_->eager(true);  // a put decodes every chunk at hand, not one at a time
    } else if (auto n = parser_->content_length()) {
      if (*n > static_cast<uint64_t>(INT64_MAX)) return 400;
      r.content_length = static_cast<int64_t>(*n);
      body_left_ = r.content_length;
    }
    return 0;
  }

  // Runs the handler for the exchange: here when it answers a request without a body at once,
  // else on the call pool.
  void StartHandler(std::shared_ptr<Exchange> ex) {
    Request& r = ex->request;
    if (parser_->is_done()) {
      // No body: the handler may answer it here, sparing the trip to the call pool and back.
      ex->body_done = true;
      if (core_->handler->ServeWithoutWaiting(ex->writer_, r)) {
        TakeSmallContent(*ex, false);
        return Respond(std::move(ex));
      }
      ex->status = 0;
      ex->header = httputil::Header();
      ex->body.clear();
      ex->content.reset();
      ex->segments.clear();
    }
    in_handler_ = true;
    // The handler starts on the call pool, where it may block (a store waits for a key's
    // lock); it leaves its thread whenever it waits for body bytes (see Drive).
    ex->task = std::make_unique<internal::Task>([this, e = ex.get()] { RunHandler(*e); });
    asyncio::CallPool& pool = Pool();
    auto self = shared_from_this();
    if (!pool.TrySubmit([self, ex] { self->Drive(ex, false); })) {
      ex->task.reset();
      in_handler_ = false;
      Release(ex);
      return Refuse(503);
    }
  }

  // Splits the target into the decoded path and the query; false for a target that is not a
  // path ("/..."), an absolute URL or "*".
  static bool SplitTarget(Request& r) {
    std::string_view t = r.target;
    std::string_view pathq;
    if (t.starts_with("/")) {
      pathq = t;
    } else if (t == "*") {
      pathq = t;
    } else if (r.method == "CONNECT") {
      return true;  // an authority; no path
    } else {
      auto u = httputil::URL::Parse(t);
      if (!u || !u->IsAbs() || u->host.empty()) return false;
      size_t at = t.find("//");
      size_t slash = t.find('/', at + 2);
      pathq = slash == std::string_view::npos ? std::string_view("/") : t.substr(slash);
    }
    size_t q = pathq.find('?');
    std::string_view raw_path = pathq.substr(0, q);
    if (q != std::string_view::npos) r.raw_query = std::string(pathq.substr(q + 1));
    auto path = internal::UnescapePath(raw_path);
    if (!path) return false;
    r.path = std::move(*path);
    return true;
  }

  asyncio::CallPool& Pool() { return core_->pool ? *core_->pool : asyncio::SharedCallPool(); }

  // In the exchange's task: on the call pool or the tail pool, where it may block, or on the
  // strand after a body read, where it must not.
  void RunHandler(Exchange& ex) {
    core_->handler->ServeHTTP(ex.writer_, ex.request);
    TakeSmallContent(ex, !ex.on_strand);
  }

  // Runs the exchange's task here until it ends or waits. A read it asks for on the strand is
  // made here, and the task goes on at once while body bytes are at hand: a fast upload moves
  // from the socket into the handler's buffer without a thread hop.
  void Drive(std::shared_ptr<Exchange> ex, bool on_strand) {
    for (;;) {
      ex->on_strand = on_strand;
      ex->read_requested = false;
      bool ended;
      {
        base::ParkerScope parker(ex.get());
        ended = ex->task->Resume();
      }
      if (ended) {
        ex->task.reset();
        if (on_strand) return Respond(std::move(ex));
        return Finish(std::move(ex));
      }
      if (!on_strand || !ex->read_requested) return;  // it waits for a read posted elsewhere
      driving_ = true;
      read_ready_ = false;
      DoBodyRead(ex);
      driving_ = false;
      if (!read_ready_) return;  // the read completes later, or the task goes to the tail pool
    }
  }

  asyncio::CallPool& Tail() { return *core_->tail; }

  // A handler task that parked goes on: on the call pool while its body is still to come, on
  // the tail pool once the body has ended (as after a body read). When both are full it tries
  // again shortly; it never goes on here, where whoever woke it may hold a lock it needs.
  void Unpark(const std::shared_ptr<Exchange>& ex) {
    bool body_over;
    {
      std::lock_guard lock(ex->mu);
      body_over = ex->body_done || ex->body_error.has_value();
    }
    auto self = shared_from_this();
    asyncio::CallPool& first = body_over ? Tail() : Pool();
    asyncio::CallPool& second = body_over ? Pool() : Tail();
    if (first.TrySubmit([self, ex] { self->Drive(ex, false); })) return;
    if (second.TrySubmit([self, ex] { self->Drive(ex, false); })) return;
    auto retry = std::make_shared<asio::steady_timer>(socket_.get_executor());
    retry->expires_after(std::chrono::milliseconds(10));
    retry->async_wait([self, ex, retry](beast::error_code) { self->Unpark(ex); });
  }

  // Small content goes with the header in one write: it is read whole here, where a handler
  // ended; off the call pool (may_block false) only from a local file.
  static void TakeSmallContent(Exchange& ex, bool may_block) {
    if (ex.status == 0) ex.status = 200;
    if (!ex.content || ex.head_only || !httputil::BodyAllowed(ex.status)) return;
    if (!may_block && ex.content->FileDescriptor() < 0) return;
    int64_t total = 0;
    for (const Segment& s : ex.segments) total += static_cast<int64_t>(s.bytes.size()) + s.length;
    if (total > kSmallBody) return;
    ex.tail_read = ReadWhole(ex);
    if (ex.tail_read) ex.content.reset();
  }

  static bool ReadWhole(Exchange& ex) {
    for (const Segment& s : ex.segments) {
      ex.tail += s.bytes;
      int64_t off = s.offset;
      int64_t left = s.length;
      const size_t start = ex.tail.size();
      ex.tail.resize(start + static_cast<size_t>(left));
      char* p = ex.tail.data() + start;
      while (left > 0) {
        base::Result<size_t> n = 0;
        if (int fd = ex.content->FileDescriptor(); fd >= 0) {
          ssize_t got = ::pread(fd, p, static_cast<size_t>(left), off);
          if (got < 0 && errno == EINTR) continue;
          if (got <= 0) return false;
          n = static_cast<size_t>(got);
        } else {
          n = ex.content->ReadAt(p, static_cast<size_t>(left), off);
          if (!n || *n == 0) return false;
        }
        p += *n;
        off += static_cast<int64_t>(*n);
        left -= static_cast<int64_t>(*n);
      }
    }
    return true;
  }

  void DoBodyRead(std::shared_ptr<Exchange> ex) {
    if (closed_ || ex != current_)
      return CompleteRead(ex, base::Err(base::Error("http: connection closed")));
    if (ex->expect_continue && !continue_sent_) {
      continue_sent_ = true;
      static const std::string kContinue = httputil::StatusLine(100) + "\r\n";
      asio::async_write(socket_, asio::buffer(kContinue),
                        [self = shared_from_this(), ex](beast::error_code ec, size_t) mutable {
                          if (ec) {
                            self->CompleteRead(ex, base::Err(ReadError(ec)));
                            return self->Close();
                          }
                          self->DoBodyRead(std::move(ex));
                        });
      return;
    }
    ReadDone done = [self = shared_from_this(), ex](base::Result<size_t> r) {
      self->BodyReadDone(ex, std::move(r));
    };
    if (auto r = ReadBody(ex->read_buf, ex->read_n, done)) BodyReadDone(ex, std::move(*r));
  }

  void BodyReadDone(const std::shared_ptr<Exchange>& ex, base::Result<size_t> r) {
    if (!r) {
      CompleteRead(ex, base::Err(r.error()));
      return Close();
    }
    if (*r == 0) return CompleteRead(ex, base::Err(base::EndOfFile()));
    CompleteRead(ex, *r);
  }

  // A body read's result: got > 0, 0 at the end of the body, or the connection's failure.
  using ReadDone = std::move_only_function<void(base::Result<size_t>)>;

  bool BodyDone() const { return body_left_ >= 0 ? body_left_ == 0 : parser_->is_done(); }

  // One read of up to n body bytes into buf, on the strand: the result when it is at hand, else
  // nullopt, and done gets the result once it has come in. A body of known length is read
  // straight from the socket into buf (after what the head's read left over); a chunked one is
  // decoded into buf from large reads of the socket.
  std::optional<base::Result<size_t>> ReadBody(char* buf, size_t n, ReadDone& done) {
    if (BodyDone()) return size_t{0};
    auto r = body_left_ < 0 ? DecodeChunked(buf, n) : ReadSized(buf, n);
    if (r) return r;
    Watch(Wait::kBody);
    socket_.async_wait(
        tcp::socket::wait_read,
        [self = shared_from_this(), buf, n, done = std::move(done)](beast::error_code ec) mutable {
          self->Watch(Wait::kNone);
          if (ec) return done(base::Err(ReadError(ec)));
          if (auto r = self->ReadBody(buf, n, done)) done(std::move(*r));
        });
    return std::nullopt;
  }

  // One read of the socket without waiting: the bytes (0 at the peer's end), nullopt when none
  // are at hand, or the failure.
  std::optional<base::Result<size_t>> RecvNow(char* buf, size_t n) {
    for (;;) {
      const ssize_t got = ::recv(socket_.native_handle(), buf, n, 0);
      if (got >= 0) return static_cast<size_t>(got);
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return std::nullopt;
      return base::Err(ReadError(beast::error_code(errno, boost::system::system_category())));
    }
  }

  // Bytes of a body of known length: what the head's read left over, else one read of the
  // socket into buf; nullopt when none are at hand.
  std::optional<base::Result<size_t>> ReadSized(char* buf, size_t n) {
    const size_t want =
        static_cast<size_t>(std::min<uint64_t>(n, static_cast<uint64_t>(body_left_)));
    if (buf_.size() > 0) {
      const size_t k = std::min(want, buf_.size());
      std::memcpy(buf, buf_.data().data(), k);
      buf_.consume(k);
      body_left_ -= static_cast<int64_t>(k);
      return k;
    }
    auto got = RecvNow(buf, want);
    if (!got || !*got) return got;
    if (**got == 0) return base::Err(base::Error("unexpected EOF"));
    body_left_ -= static_cast<int64_t>(**got);
    return got;
  }

  // Bytes of a chunked body: the chunks' data decoded into buf from the connection's buffer,
  // which is refilled by reads of the socket of up to kChunkedRead bytes, until buf is full,
  // the body ends or the socket has nothing more at hand; nullopt when no byte is at hand. The
  // framing is the parser's; a body decoded in reads as large as a sized body's costs as few
  // reads and wake-ups as one.
  std::optional<base::Result<size_t>> DecodeChunked(char* buf, size_t n) {
    auto& body = parser_->get().body();
    size_t got = 0;
    for (;;) {
      if (buf_.size() > 0) {
        body.data = buf + got;
        body.size = n - got;
        body.more = true;
        beast::error_code ec;
        const size_t used = parser_->put(buf_.data(), ec);
        buf_.consume(used);
        got = n - body.size;
        body.data = nullptr;
        body.size = 0;
        // need_buffer: buf is full; need_more: a chunk's framing is not all here yet.
        if (ec == http::error::need_buffer || ec == http::error::need_more) ec = {};
        if (ec) return base::Err(ReadError(ec));
        if (parser_->is_done()) {
          buf_.shrink_to_fit();  // a later request's bytes stay; the read room goes
          return got;
        }
        if (got == n) return got;
      }
      auto room = buf_.prepare(kChunkedRead);
      auto r = RecvNow(static_cast<char*>(room.data()), room.size());
      if (!r) return got > 0 ? std::optional<base::Result<size_t>>(got) : std::nullopt;
      if (!*r) return r;
      if (**r == 0) return base::Err(base::Error("unexpected EOF"));
      buf_.commit(**r);
    }
  }

  // The end of a body read, once. A handler in its task goes on: on the strand while body
  // bytes come, on the tail pool once the body has ended or failed.
  void CompleteRead(const std::shared_ptr<Exchange>& ex, base::Result<size_t> r) {
    {
      std::lock_guard lock(ex->mu);
      if (!ex->read_pending) return;
      const bool data = r.has_value();
      ex->read_result = std::move(r);
      ex->read_pending = false;
      if (!ex->task_read) {
        ex->cv.notify_all();
        return;
      }
      if (data && !closed_) {
        if (driving_) {
          read_ready_ = true;
          return;
        }
      } else {
        auto self = shared_from_this();
        if (Tail().TrySubmit([self, ex] { self->Drive(ex, false); })) return;
      }
    }
    Drive(ex, true);
  }

  // The response, on the strand: drain what the handler left of the body, then the header and
  // the body.
  void Respond(std::shared_ptr<Exchange> ex) {
    in_handler_ = false;
    if (closed_) return Release(std::move(ex));
    if (!BodyDone()) {
      if (ex->expect_continue && !continue_sent_) {
        keep_alive_ = false;  // the client has not sent the body; it is not read
      } else {
        return Drain(std::move(ex), 0);
      }
    }
    WriteResponse(std::move(ex));
  }

  void Drain(std::shared_ptr<Exchange> ex, size_t drained) {
    for (;;) {
      if (BodyDone()) return WriteResponse(std::move(ex));
      if (drained > kMaxDrain) {
        keep_alive_ = false;
        return WriteResponse(std::move(ex));
      }
      scratch_.resize(64 << 10);
      ReadDone done = [self = shared_from_this(), ex, drained](base::Result<size_t> r) mutable {
        if (!r) return self->Close();
        self->Drain(std::move(ex), drained + *r);
      };
      auto r = ReadBody(scratch_.data(), scratch_.size(), done);
      if (!r) return;
      if (!*r) return Close();
      drained += **r;
    }
  }

  void WriteResponse(std::shared_ptr<Exchange> ex) {
    if (ex->header.Get("Connection") == "close") keep_alive_ = false;
    if (core_->stopping) keep_alive_ = false;
    const bool body_allowed = httputil::BodyAllowed(ex->status);
    int64_t total = static_cast<int64_t>(ex->body.size());
    for (const Segment& s : ex->segments) total += static_cast<int64_t>(s.bytes.size()) + s.length;
    httputil::Header& h = ex->header;
    if (!body_allowed) {
      h.Del("Content-Length");
      h.Del("Transfer-Encoding");
    } else if (!h.Has("Content-Length")) {
      h.Set("Content-Length", std::to_string(total));
    }
    h.Del("Connection");
    if (!h.Has("Date")) h.Set("Date", httputil::DateNow());
    const bool send_body = body_allowed && !ex->head_only;
    // Built in place: the connection's buffer keeps its room from one answer to the next.
    out_.clear();
    out_ += httputil::StatusLine(ex->status);
    httputil::AppendFields(out_, h);
    if (!keep_alive_) {
      out_ += "Connection: close\r\n";
    } else if (ex->request.version == 10) {
      out_ += "Connection: keep-alive\r\n";
    }
    out_ += "\r\n";
    if (send_body) {
      out_ += ex->body;
      if (ex->tail_read) out_ += ex->tail;
    }
    asio::async_write(
        socket_, asio::buffer(out_),
        [self = shared_from_this(), ex, send_body](beast::error_code ec, size_t) mutable {
          if (ec) {
            self->Release(std::move(ex));
            return self->Close();
          }
          if (send_body && ex->content) return self->SendSegment(std::move(ex), 0, 0);
          self->Done(std::move(ex));
        });
  }

  // Sends segment i from byte `sent` of its content range on.
  void SendSegment(std::shared_ptr<Exchange> ex, size_t i, int64_t sent) {
    if (closed_) return Release(std::move(ex));
    if (i == ex->segments.size()) return Done(std::move(ex));
    Segment& s = ex->segments[i];
    if (sent == 0 && !s.bytes.empty()) {
      asio::async_write(socket_, asio::buffer(s.bytes),
                        [self = shared_from_this(), ex, i](beast::error_code ec, size_t) mutable {
                          if (ec) {
                            self->Release(std::move(ex));
                            return self->Close();
                          }
                          self->SendRange(std::move(ex), i, 0);
                        });
      return;
    }
    SendRange(std::move(ex), i, sent);
  }

  void SendRange(std::shared_ptr<Exchange> ex, size_t i, int64_t sent) {
    // A completion that was on its way when the connection closed (a stop closes a connection
    // whose socket has just become writable) finds the content let go: the sending ends here.
    if (closed_) return Release(std::move(ex));
    Segment& s = ex->segments[i];
    if (sent >= s.length) return SendSegment(std::move(ex), i + 1, 0);
    const int fd = ex->content->FileDescriptor();
    if (fd < 0) return ReadRange(std::move(ex), i, sent);
    for (;;) {
      off_t off = static_cast<off_t>(s.offset + sent);
      const size_t want = static_cast<size_t>(std::min<int64_t>(s.length - sent, int64_t{1} << 30));
      ssize_t n = ::sendfile(socket_.native_handle(), fd, &off, want);
      if (n > 0) {
        sent += n;
        if (sent >= s.length) return SendSegment(std::move(ex), i + 1, 0);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        socket_.async_wait(tcp::socket::wait_write,
                           [self = shared_from_this(), ex, i, sent](beast::error_code ec) mutable {
                             if (ec) {
                               self->Release(std::move(ex));
                               return self->Close();
                             }
                             self->SendRange(std::move(ex), i, sent);
                           });
        return;
      }
      // The file ended early or the socket failed: the length promised cannot be kept.
      Release(std::move(ex));
      return Close();
    }
  }

  // Content without a descriptor: one chunk read on the call pool, then written.
  void ReadRange(std::shared_ptr<Exchange> ex, size_t i, int64_t sent) {
    auto self = shared_from_this();
    // The read keeps the content: a close on the strand meanwhile lets go of the exchange's.
    bool queued = Pool().TrySubmit([self, ex, content = ex->content, i, sent] {
      const Segment& s = ex->segments[i];
      const size_t want = static_cast<size_t>(std::min<int64_t>(s.length - sent, kReadChunk));
      auto chunk = std::make_shared<std::string>(want, '\0');
      auto n = content->ReadAt(chunk->data(), want, s.offset + sent);
      asio::post(self->socket_.get_executor(), [self, ex, i, sent, chunk, n]() mutable {
        if (self->closed_ || !n || *n == 0) {
          self->Release(std::move(ex));
          return self->Close();
        }
        chunk->resize(*n);
        asio::async_write(self->socket_, asio::buffer(*chunk),
                          [self, ex, i, sent, chunk](beast::error_code ec, size_t w) mutable {
                            if (ec) {
                              self->Release(std::move(ex));
                              return self->Close();
                            }
                            self->SendRange(std::move(ex), i, sent + static_cast<int64_t>(w));
                          });
      });
    });
    if (!queued) {
      Release(std::move(ex));
      Close();
    }
  }

  void Done(std::shared_ptr<Exchange> ex) {
    Release(std::move(ex));
    if (!keep_alive_) return CloseAfterReply();
    ReadHeader();
  }

  // Lets go of a finished exchange. Content from a local file is released here, where its
  // sending ended: it may hold a lock that handlers on the call pool wait for, and its release
  // must not queue behind them. Other content is released on the call pool: closing it may
  // block (a remote object drains its answer).
  void Release(std::shared_ptr<Exchange> ex) {
    if (current_ == ex) current_.reset();
    if (!ex) return;
    {
      std::lock_guard lock(ex->mu);
      ex->conn_.reset();
    }
    std::shared_ptr<Content> content = std::move(ex->content);
    ex.reset();
    if (content && content->FileDescriptor() >= 0) return;  // released here
    if (content && !Pool().TrySubmit([c = std::move(content)]() mutable { c.reset(); })) {
      // Refused (the pool is full or stopping): released here.
    }
  }

  // A request the server cannot take: a short answer, then the connection is closed.
  void Refuse(int status) {
    out_ = httputil::Refusal(status);
    asio::async_write(socket_, asio::buffer(out_),
                      [self = shared_from_this()](beast::error_code ec, size_t) {
                        if (ec) return self->Close();
                        self->CloseAfterReply();
                      });
  }

  // Shuts the sending side and reads (and drops) what the client still sends for a while, so
  // that unread request bytes do not make the system reset the connection before the client
  // has read the answer.
  void CloseAfterReply() {
    if (closed_) return;
    boost::system::error_code ec;
    socket_.shutdown(tcp::socket::shutdown_send, ec);
    if (ec) return Close();
    linger_ = std::make_unique<asio::steady_timer>(socket_.get_executor());
    linger_->expires_after(std::chrono::seconds(2));
    linger_->async_wait([self = shared_from_this()](beast::error_code e) {
      if (!e) self->Close();
    });
    LingerRead(0);
  }

  void LingerRead(size_t total) {
    scratch_.resize(64 << 10);
    socket_.async_read_some(asio::buffer(scratch_),
                            [self = shared_from_this(), total](beast::error_code ec, size_t n) {
                              if (ec || total + n > (8u << 20)) return self->Close();
                              self->LingerRead(total + n);
                            });
  }

  void Close() {
    if (closed_) return;
    closed_ = true;
    boost::system::error_code ec;
    if (linger_) linger_->cancel();
    socket_.shutdown(tcp::socket::shutdown_both, ec);
    socket_.close(ec);
    watch_.cancel();
    if (current_) {
      auto ex = current_;
      // A handler waiting for body bytes is told at once.
      CompleteRead(ex, base::Err(base::Error("http: connection closed")));
      // An exchange past its handler is let go here; a running handler's at its end.
      if (!in_handler_) Release(std::move(ex));
    }
  }

  // What the connection waits for, each with its time limit: a request's first byte (idle), the
  // rest of its head, or body bytes the handler asked for. One timer serves them all; a change
  // of what is waited for moves a deadline, and the timer re-arms itself for the later one.
  enum class Wait { kNone, kIdle, kHead, kBody };

  void Watch(Wait w) {
    base::Duration limit{};
    switch (w) {
      case Wait::kNone:
        break;
      case Wait::kIdle:
        limit = core_->idle_timeout;
        break;
      case Wait::kHead:
        limit = core_->header_timeout;
        break;
      case Wait::kBody:
        limit = core_->body_timeout;
        break;
    }
    if (limit <= base::Duration::zero()) w = Wait::kNone;
    wait_ = w;
    if (w == Wait::kNone || closed_) return;
    deadline_ = std::chrono::steady_clock::now() +
                std::chrono::duration_cast<std::chrono::steady_clock::duration>(limit);
    if (!watch_armed_ || deadline_ < watch_at_) ArmWatch();
  }

  void ArmWatch() {
    watch_armed_ = true;
    watch_at_ = deadline_;
    const uint64_t gen = ++watch_gen_;
    watch_.expires_at(watch_at_);
    watch_.async_wait([self = shared_from_this(), gen](beast::error_code ec) {
      if (gen != self->watch_gen_) return;  // re-armed since
      self->watch_armed_ = false;
      if (ec || self->closed_ || self->wait_ == Wait::kNone) return;
      if (std::chrono::steady_clock::now() < self->deadline_) return self->ArmWatch();
      self->TimedOut();
    });
  }

  // A limit passed: the connection is closed; a handler waiting for body bytes reads the cause.
  void TimedOut() {
    if (wait_ == Wait::kBody && current_) {
      CompleteRead(current_, base::Err(base::Error("read tcp: request body timed out")));
    }
    Close();
  }

  std::shared_ptr<Server::Core> core_;
  tcp::socket socket_;
  asio::steady_timer watch_;
  Wait wait_ = Wait::kNone;
  std::chrono::steady_clock::time_point deadline_{};
  std::chrono::steady_clock::time_point watch_at_{};
  uint64_t watch_gen_ = 0;
  bool watch_armed_ = false;
  int64_t body_left_ = 0;  // of a body of known length; -1 for a chunked one
  bool driving_ = false;   // Drive reads for the task here
  bool read_ready_ = false;
  beast::flat_buffer buf_;
  std::optional<Parser> parser_;
  std::shared_ptr<Exchange> current_;
  std::string out_;
  std::string scratch_;
  std::unique_ptr<asio::steady_timer> linger_;
  std::string remote_;
  bool keep_alive_ = true;
  bool in_handler_ = false;
  bool continue_sent_ = false;
  bool closed_ = false;

  friend class Exchange;
};

base::Result<size_t> Exchange::BodyReader::Read(char* buf, size_t n) {
  Exchange& ex = ex_;
  std::unique_lock lock(ex.mu);
  if (ex.body_error) return base::Err(*ex.body_error);
  if (ex.body_done) return base::Err(base::EndOfFile());
  if (n == 0) return 0;
  if (!ex.conn_) return base::Err(base::Error("http: connection closed"));
  ex.read_buf = buf;
  ex.read_n = n;
  internal::Task* task = internal::Task::Current();
  ex.task_read = task != nullptr && task == ex.task.get();
  if (ex.task_read) {
    // The task leaves its thread until the bytes are there. The read is under way only once the
    // task has left (nothing may resume it before): on the strand the resumer reads; elsewhere
    // the read is posted to the strand.
    const bool on_strand = ex.on_strand;
    std::shared_ptr<Conn> conn = ex.conn_;
    lock.unlock();
    task->Suspend([&ex, on_strand, conn = std::move(conn)]() mutable {
      {
        std::lock_guard l(ex.mu);
        ex.read_pending = true;
      }
      if (on_strand) {
        ex.read_requested = true;
      } else {
        conn->BodyRead(ex.shared_from_this());
      }
    });
    lock.lock();
  } else {
    ex.read_pending = true;
    ex.conn_->BodyRead(ex.shared_from_this());
    ex.cv.wait(lock, [&] { return !ex.read_pending; });
  }
  base::Result<size_t> r = std::move(ex.read_result);
  ex.read_result = 0;
  if (!r) {
    if (r.error().Is(base::ErrorKind::kEOF)) {
      ex.body_done = true;
    } else {
      ex.body_error = r.error();
    }
  }
  return r;
}

void Exchange::Park(base::ArmFunc arm) {
  internal::Task* t = internal::Task::Current();
  std::shared_ptr<Conn> conn;
  {
    std::lock_guard lock(mu);
    conn = conn_;
  }
  if (t == nullptr || t != task.get() || !conn) {
    // Not in this exchange's task: the thread waits.
    base::ParkerScope none(nullptr);
    return base::Park(std::move(arm));
  }
  t->Suspend([ex = shared_from_this(), conn = std::move(conn), arm = std::move(arm)]() mutable {
    arm([ex, conn] { conn->Unpark(ex); });
  });
}

base::Reader& Request::Body() const { return exchange->body_; }

std::string Request::Query(std::string_view name) const {
  std::string_view q = raw_query;
  while (!q.empty()) {
    size_t amp = q.find('&');
    std::string_view kv = q.substr(0, amp);
    q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
    size_t eq = kv.find('=');
    auto key = httputil::QueryUnescape(kv.substr(0, eq));
    if (!key || *key != name) continue;
    if (eq == std::string_view::npos) return "";
    auto value = httputil::QueryUnescape(kv.substr(eq + 1));
    return value ? *value : "";
  }
  return "";
}

httputil::Header& ResponseWriter::Header() { return ex_.header; }

void ResponseWriter::WriteHeader(int status) {
  if (ex_.status == 0) ex_.status = status;
}

base::Result<size_t> ResponseWriter::Write(std::string_view data) {
  WriteHeader(200);
  ex_.body.append(data);
  return data.size();
}

void ResponseWriter::SendContent(std::shared_ptr<Content> content, std::vector<Segment> segments) {
  WriteHeader(200);
  ex_.content = std::move(content);
  ex_.segments = std::move(segments);
}

// The acceptor side of a server, kept on a strand of its own.
struct Acceptor : std::enable_shared_from_this<Acceptor> {
  Acceptor(asyncio::Executor& ex, std::shared_ptr<Server::Core> c)
      : exec(ex), strand(ex.MakeStrand()), acceptor(strand), retry(strand), core(std::move(c)) {}

  void Accept() {
    if (stopped) return;
    acceptor.async_accept(exec.MakeStrand(),
                          [self = shared_from_this()](beast::error_code ec, tcp::socket s) {
                            self->OnAccept(ec, std::move(s));
                          });
  }

  void OnAccept(beast::error_code ec, tcp::socket s) {
    if (stopped) return;
    if (ec) {
      switch (progutil::JudgeAcceptError(ec.value())) {
        case progutil::AcceptVerdict::kSkip:
          return Accept();
        case progutil::AcceptVerdict::kPause:
          // Out of descriptors or the like: wait a little and go on, as a busy server must.
          retry.expires_after(pause.Next());
          retry.async_wait([self = shared_from_this()](beast::error_code e) {
            if (!e) self->Accept();
          });
          return;
        case progutil::AcceptVerdict::kEnd:
          return Fail(base::Error("accept tcp: " + base::ErrnoText(ec.value())));
      }
    }
    pause.Reset();
    auto conn = std::make_shared<Conn>(core, std::move(s));
    {
      std::lock_guard lock(core->mu);
      core->open.emplace(conn.get(), conn);
    }
    conn->Begin();
    Accept();
  }

  void Fail(base::Error e) {
    std::lock_guard lock(core->mu);
    if (!error) error = std::move(e);
    core->cv.notify_all();
  }

  void Stop() {
    stopped = true;
    boost::system::error_code ec;
    acceptor.close(ec);
    retry.cancel();
    std::lock_guard lock(core->mu);
    ended = true;
    core->cv.notify_all();
  }

  asyncio::Executor& exec;
  asyncio::Strand strand;
  tcp::acceptor acceptor;
  asio::steady_timer retry;
  progutil::AcceptPause pause;
  std::shared_ptr<Server::Core> core;
  bool stopped = false;
  // Guarded by core->mu.
  std::optional<base::Error> error;
  bool ended = false;
};

Server::Server(std::shared_ptr<Handler> handler, Options options)
    : core_(std::make_shared<Core>()) {
  core_->handler = std::move(handler);
  core_->pool = options.pool;
  core_->executor = options.executor;
  core_->header_limit = options.header_limit;
  core_->idle_timeout = options.idle_timeout;
  core_->header_timeout = options.header_timeout;
  core_->body_timeout = options.body_timeout;
}

Server::~Server() {
  if (core_->tail) core_->tail->Stop();
  if (acceptor_) {
    auto a = acceptor_;
    asio::post(a->strand, [a] { a->Stop(); });
    std::unique_lock lock(core_->mu);
    core_->cv.wait(lock, [&] { return a->ended; });
  }
}

base::Status Server::Listen(std::string_view address) {
  if (acceptor_) return base::Err("httpserve.Server.Listen listening already");
  if (!core_->tail) {
    auto tail = asyncio::CallPool::New(std::clamp<size_t>(asyncio::DefaultThreads(), 2, 8));
    if (!tail) return base::Err(tail.error());
    core_->tail = std::move(*tail);
  }
  const std::string addr = address.empty() ? ":80" : std::string(address);
  auto fd = progutil::ListenTCP(addr);
  if (!fd) return base::Err(fd.error());
  asyncio::Executor& ex = core_->executor ? *core_->executor : asyncio::Shared();
  auto a = std::make_shared<Acceptor>(ex, core_);
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  ::getsockname(*fd, reinterpret_cast<sockaddr*>(&ss), &len);
  boost::system::error_code ec;
  a->acceptor.assign(ss.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), *fd, ec);
  if (ec) {
    ::close(*fd);
    return base::Err("listen tcp " + addr + ": listen: " + base::ErrnoText(ec.value()));
  }
  port_ = a->acceptor.local_endpoint(ec).port();
  acceptor_ = std::move(a);
  return base::Ok();
}

uint16_t Server::Port() const { return port_; }

base::Status Server::Serve(const base::Context& ctx) {
  if (!acceptor_) return base::Err("httpserve.Server.Serve not listening");
  auto [hctx, cancel] = base::WithCancel(ctx);
  core_->ctx = hctx;
  auto a = acceptor_;
  asio::post(a->strand, [a] { a->Accept(); });
  std::shared_ptr<Core> core = core_;
  base::OnDoneHandle wake = ctx.OnDone([core] {
    std::lock_guard lock(core->mu);
    core->cv.notify_all();
  });
  base::Status result = base::Ok();
  {
    std::unique_lock lock(core_->mu);
    core_->cv.wait(lock, [&] { return ctx.Done() || a->error.has_value(); });
    if (a->error) result = base::Err(*a->error);
  }
  wake.Stop();

  // Stop: no new connections, the handlers' scope ends, every connection is closed.
  core_->stopping = true;
  cancel();
  asio::post(a->strand, [a] { a->Stop(); });
  std::vector<std::shared_ptr<Conn>> conns;
  {
    std::unique_lock lock(core_->mu);
    core_->cv.wait(lock, [&] { return a->ended; });
    for (auto& [key, weak] : core_->open) {
      if (auto c = weak.lock()) conns.push_back(std::move(c));
    }
  }
  for (auto& c : conns) c->Abort();
  conns.clear();
  std::unique_lock lock(core_->mu);
  core_->cv.wait(lock, [&] { return core_->conns == 0; });
  return result;
}

}  // namespace httpserve
