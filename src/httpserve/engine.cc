#include "httpserve/engine.h"

#include <arpa/inet.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <array>
#include <boost/asio/basic_socket_acceptor.hpp>
#include <boost/asio/generic/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <cerrno>
#include <cstring>
#include <deque>
#include <mutex>
#include <unordered_map>

#include "asyncio/serial.h"
#include "asyncio/timer.h"
#include "httputil/wire.h"
#include "progutil/listen.h"

namespace httpserve {

namespace asio = boost::asio;
using Stream = asio::generic::stream_protocol;
using Acceptor = asio::basic_socket_acceptor<Stream>;

namespace {

// Reads of the socket for a head, a chunked body, a watch and the dropped bytes of an end.
constexpr size_t kHeadRead = 16 << 10;
constexpr size_t kChunkedRead = 256 << 10;
constexpr size_t kWatchRead = 4 << 10;
constexpr size_t kDropRead = 64 << 10;

// Pipelined requests a connection begins in a row from bytes at hand; the next one goes to the
// back of the executor's queue (see Engine::NextRequest). Beside twenty pipelining connections a
// fresh caller is answered as soon with 16 as with 1, and a short burst costs no hop.
constexpr size_t kPipelinedTurn = 16;

base::Error Closed() { return base::Error("http: connection closed", base::ErrorKind::kClosed); }

// The peer's address as "host:port", IPv6 in brackets; "" for others.
std::string PeerOf(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "";
  char host[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
    ::inet_ntop(AF_INET, &a->sin_addr, host, sizeof host);
    return std::string(host) + ":" + std::to_string(ntohs(a->sin_port));
  }
  if (ss.ss_family == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
    ::inet_ntop(AF_INET6, &a->sin6_addr, host, sizeof host);
    return "[" + std::string(host) + "]:" + std::to_string(ntohs(a->sin6_port));
  }
  return "";
}

}  // namespace

struct Listener::State : std::enable_shared_from_this<Listener::State> {
  Options opts;
  asyncio::Executor* exec = nullptr;
  mutable std::mutex mu;
  std::optional<Acceptor> acceptor;                            // guarded by mu
  std::unordered_map<const void*, std::weak_ptr<Conn>> conns;  // guarded by mu
  bool stopped = false;                                        // guarded by mu
  bool ended = false;                                          // guarded by mu
  progutil::AcceptPause pause;                                 // guarded by mu
  asyncio::Timer retry;                                        // guarded by mu

  void Accept();
  void Accepted(Stream::socket sock);
  void Failed(const boost::system::error_code& ec);
  void End(const boost::system::error_code& ec);
  void Forget(const void* conn) {
    std::lock_guard lock(mu);
    conns.erase(conn);
  }
};

namespace {

class Engine final : public Conn {
 public:
  Engine(asio::io_context& io, const asyncio::AnyExecutor& serial, Stream::socket sock,
         const ConnOptions& o, std::weak_ptr<Listener::State> listener)
      : io_(io),
        serial_(serial),
        sock_(std::move(sock)),
        o_(o),
        listener_(std::move(listener)),
        parser_(o.rules),
        timer_(serial_) {
    boost::system::error_code ec;
    sock_.non_blocking(true, ec);
    const int fd = sock_.native_handle();
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
    net_ = ss.ss_family == AF_UNIX ? "unix" : "tcp";
    if (ss.ss_family == AF_INET || ss.ss_family == AF_INET6) {
      const int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      remote_ = PeerOf(fd);
    }
  }

  ~Engine() override {
    if (auto l = listener_.lock()) l->Forget(this);
  }

  void Start(std::shared_ptr<Driver> driver) {
    driver_ = std::move(driver);
    NextRequest();
  }

  const asyncio::AnyExecutor& serial() const override { return serial_; }
  const std::string& remote() const override { return remote_; }
  bool closed() const override { return phase_ == Phase::kClosed; }

  std::optional<base::Result<size_t>> ReadBody(char* buf, size_t n, ReadDone& done) override;
  bool BodyEnded() const override { return body_ended_; }
  std::vector<Field> Trailers() const override { return parser_.Trailers(); }
  void Drain(size_t limit, std::move_only_function<void(bool)> then) override;

  bool KeepAlive() const override {
    return keep_alive_ && body_ended_ && !close_after_ && phase_ == Phase::kExchange;
  }
  void CloseAfter() override { close_after_ = true; }
  void EndHead(std::string& out, bool has_date) override {
    if (!has_date) {
      out += "Date: ";
      out += httputil::DateNow();
      out += "\r\n";
    }
    if (!KeepAlive()) {
      close_after_ = true;  // the answer said so: it stays so
      out += "Connection: close\r\n";
    } else if (version_ == 10) {
      out += "Connection: keep-alive\r\n";
    }
    out += "\r\n";
  }
  void Write(Gather out, Then then) override;
  void SendFile(int fd, int64_t offset, int64_t length, Then then) override;
  void Done() override;
  void Refuse(int status) override;

  void Watch() override;
  void Upgrade() override;
  std::optional<base::Result<size_t>> ReadRaw(char* buf, size_t n, ReadDone& done) override;
  void Close() override;

 private:
  enum class Phase { kIdle, kHead, kExchange, kUpgrade, kLinger, kClosed };
  // What the one wait for the socket to be readable is for.
  enum class Reading { kNone, kHead, kBody, kWatch, kRaw, kDrop };
  // The limit that runs now.
  enum class Limit { kNone, kIdle, kHead, kBody, kLinger };

  struct Pending {
    Gather out;
    int fd = -1;  // a file range instead of bytes
    int64_t offset = 0;
    int64_t length = 0;
    size_t sent = 0;
    Then then;
  };

  // --- reading

  void ArmRead();
  void OnReadable(const boost::system::error_code& ec);
  // One read of the socket without waiting into buf: bytes (0 at the peer's end), nullopt when
  // none are at hand, or the failure.
  std::optional<base::Result<size_t>> RecvNow(char* buf, size_t n);
  base::Error SocketError(int err) const {
    return base::Error("read " + net_ + ": " + std::strerror(err));
  }

  void NextRequest();
  void ReadHead();
  void StartExchange();

  // Body bytes at hand for the read under way, or nullopt.
  std::optional<base::Result<size_t>> TryBody(char* buf, size_t n);
  std::optional<base::Result<size_t>> ReadSized(char* buf, size_t n);
  std::optional<base::Result<size_t>> DecodeChunked(char* buf, size_t n);
  void CompleteRead(base::Result<size_t> r);
  void DrainMore(size_t left, std::shared_ptr<std::move_only_function<void(bool)>> then);
  void WatchNow();
  void Drop();

  // --- writing

  void TryWrite();
  // Writes what it can of the first pending entry: true when it is out, false when the socket is
  // full (a wait is armed) or failed (closed).
  bool WriteFront(Pending& p);
  void AfterAnswer();
  void EndInStages();

  // --- limits

  void LimitTo(Limit what, base::Duration d);
  void NoLimit() { limit_ = Limit::kNone; }
  // Makes the timer's wait end by the next time it is needed (the limit's end, the next look at
  // a waiting write), starting one if none is under way.
  void Rearm();
  void WaitUntil(base::TimePoint at);
  void OnTimer();
  void TimedOut();
  // A write waits for the peer: the watch of its progress begins or goes on; it is looked at
  // on the timer.
  void WatchWrite();
  bool WriteWatched() const { return write_watched_ && write_waiting_; }
  void CheckWrite(base::TimePoint now);
  // The bytes written that the peer has taken (those written less the socket's send queue).
  std::optional<int64_t> Taken();
  // How often a waiting write is looked at.
  base::Duration WriteLooks() const {
    return std::max<base::Duration>(o_.idle_timeout / 8, std::chrono::milliseconds(1));
  }

  void Post(Then f) {
    asio::post(serial_, [self = shared_from_this(), f = std::move(f)]() mutable {
      if (!self->closed()) f();
    });
  }

  asio::io_context& io_;
  asyncio::AnyExecutor serial_;
  Stream::socket sock_;
  const ConnOptions o_;
  std::weak_ptr<Listener::State> listener_;
  std::shared_ptr<Driver> driver_;
  std::string remote_;
  std::string net_;
  Phase phase_ = Phase::kIdle;
  Reading reading_ = Reading::kNone;
  bool waiting_ = false;  // a wait for the socket to be readable is under way
  // Requests begun in a row from bytes at hand, since the connection last waited for its socket
  // to be readable or gave way (see NextRequest).
  size_t pipelined_ = 0;
  boost::beast::flat_buffer buf_;  // read, not yet taken
  RequestParser parser_;
  std::string scratch_;  // dropped bytes

  // The exchange under way.
  Framing framing_ = Framing::kNone;
  int64_t body_left_ = 0;  // of a body of known length
  bool body_ended_ = true;
  // The client's fault in the body (its framing, or its end before the body's): every later
  // read fails so, and the answer still goes before the end in stages.
  std::optional<base::Error> body_failed_;
  bool expect_ = false;
  bool continued_ = false;  // "100 Continue" written
  bool keep_alive_ = true;
  bool close_after_ = false;
  bool done_ = false;  // Done: the exchange ends once the writes are out
  unsigned version_ = 11;
  // A body or raw read waiting for the socket.
  char* read_buf_ = nullptr;
  size_t read_n_ = 0;
  ReadDone read_done_;

  // Writes, in order; the first is being written.
  std::deque<Pending> wq_;
  bool write_waiting_ = false;  // a wait for the socket to be writable is under way
  size_t dropped_ = 0;          // by the end in stages

  // The one limit that runs: when it passes, and the timer whose one wait (while timer_waiting_)
  // ends at that time or before it, or at the next look at a waiting write.
  Limit limit_ = Limit::kNone;
  base::TimePoint limit_at_{};
  asio::steady_timer timer_;
  bool timer_waiting_ = false;
  // The watch of writes that wait for the peer to take bytes (under the idle limit), from the
  // first wait until the writes are all out: when the peer was last seen to take bytes, what it
  // had taken then, and when it is looked at next.
  int64_t written_ = 0;  // bytes the socket took, in all
  bool write_watched_ = false;
  base::TimePoint write_progress_at_{};
  int64_t write_taken_ = 0;
  base::TimePoint write_check_at_{};
};

// --- reading

void Engine::ArmRead() {
  if (waiting_ || closed()) return;
  waiting_ = true;
  sock_.async_wait(Stream::socket::wait_read,
                   [self = std::static_pointer_cast<Engine>(shared_from_this())](
                       const boost::system::error_code& ec) {
                     self->waiting_ = false;
                     self->pipelined_ = 0;
                     self->OnReadable(ec);
                   });
}

void Engine::OnReadable(const boost::system::error_code& ec) {
  if (closed()) return;
  if (ec && ec != asio::error::operation_aborted) {
    if (reading_ == Reading::kBody || reading_ == Reading::kRaw) {
      CompleteRead(base::Err(SocketError(ec.value())));
    }
    return Close();
  }
  switch (reading_) {
    case Reading::kNone:
      return;  // what came waits until it is asked for
    case Reading::kHead:
      if (phase_ == Phase::kIdle) phase_ = Phase::kHead;
      return ReadHead();
    case Reading::kBody:
      if (auto r = TryBody(read_buf_, read_n_)) return CompleteRead(std::move(*r));
      return ArmRead();
    case Reading::kRaw:
      if (auto r = ReadRaw(read_buf_, read_n_, read_done_)) return CompleteRead(std::move(*r));
      return;
    case Reading::kWatch:
      return WatchNow();
    case Reading::kDrop:
      return Drop();
  }
}

std::optional<base::Result<size_t>> Engine::RecvNow(char* buf, size_t n) {
  for (;;) {
    const ssize_t got = ::recv(sock_.native_handle(), buf, n, 0);
    if (got >= 0) return static_cast<size_t>(got);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return std::nullopt;
    return base::Err(SocketError(errno));
  }
}

// A connection with no request under way (new, or kept alive) waits for the first byte of the
// next head under the idle limit; a head that has begun must be whole within the head limit.
// Bytes of the next head at hand (a pipelining client) are taken at once, kPipelinedTurn times in
// a row; then the connection gives way: its next step goes to the back of the executor's queue.
// Each step it posts to itself runs before its serial goes idle, so without that a client that
// sends faster than its answers are made would keep one of the executor's threads for as long as
// it went on, and a handful of such clients every thread: nobody else would be accepted or
// answered.
void Engine::NextRequest() {
  if (closed()) return;
  phase_ = Phase::kIdle;
  framing_ = Framing::kNone;
  body_left_ = 0;
  body_ended_ = true;
  expect_ = continued_ = close_after_ = done_ = false;
  body_failed_.reset();
  keep_alive_ = true;
  parser_.Reset();
  reading_ = Reading::kHead;
  if (buf_.size() > 0) {
    phase_ = Phase::kHead;
    if (++pipelined_ < kPipelinedTurn) return ReadHead();
    pipelined_ = 0;
    asio::post(io_, [self = std::static_pointer_cast<Engine>(shared_from_this())] {
      self->Post([self] { self->ReadHead(); });
    });
    return;
  }
  LimitTo(Limit::kIdle, o_.idle_timeout);
  ArmRead();
}

// What has come is parsed at once: a head that came whole, as most do, needs no head limit and
// no completion.
void Engine::ReadHead() {
  for (;;) {
    if (buf_.size() > 0) {
      auto step = parser_.PutHead(
          std::string_view(static_cast<const char*>(buf_.data().data()), buf_.size()));
      buf_.consume(step.used);
      if (step.state == RequestParser::State::kRefused) return Refuse(step.status);
      if (step.state == RequestParser::State::kHead) return StartExchange();
    }
    auto room = buf_.prepare(kHeadRead);
    auto r = RecvNow(static_cast<char*>(room.data()), room.size());
    if (!r) {
      if (limit_ != Limit::kHead && phase_ == Phase::kHead) {
        LimitTo(Limit::kHead, o_.header_timeout);
      }
      return ArmRead();
    }
    // The peer's end or a failure before a whole head: nothing to answer.
    if (!*r || **r == 0) return Close();
    buf_.commit(**r);
  }
}

void Engine::StartExchange() {
  NoLimit();
  phase_ = Phase::kExchange;
  reading_ = Reading::kNone;
  Head& h = parser_.head();
  framing_ = h.framing;
  body_left_ = h.length;
  body_ended_ = h.framing == Framing::kNone;
  expect_ = h.expect_continue;
  keep_alive_ = h.keep_alive;
  version_ = h.version;
  driver_->OnRequest(h);
}

std::optional<base::Result<size_t>> Engine::ReadBody(char* buf, size_t n, ReadDone& done) {
  if (closed() || phase_ == Phase::kLinger) return base::Err(Closed());
  if (body_ended_) return size_t{0};
  if (body_failed_) return base::Err(*body_failed_);
  if (expect_ && !continued_) {
    continued_ = true;
    Write(Gather(httputil::StatusLine(100) + "\r\n"), nullptr);
  }
  if (n == 0) return size_t{0};
  if (auto r = TryBody(buf, n)) return r;
  read_buf_ = buf;
  read_n_ = n;
  read_done_ = std::move(done);
  reading_ = Reading::kBody;
  LimitTo(Limit::kBody, o_.body_timeout);
  ArmRead();
  return std::nullopt;
}

std::optional<base::Result<size_t>> Engine::TryBody(char* buf, size_t n) {
  auto r = framing_ == Framing::kChunked ? DecodeChunked(buf, n) : ReadSized(buf, n);
  if (r && !*r) {
    body_ended_ = false;
    close_after_ = true;
    if (r->error().Is(base::ErrorKind::kInvalidArgument)) body_failed_ = r->error();
  }
  return r;
}

// Bytes of a body of known length: what the head's read left over, else one read of the socket
// straight into buf.
std::optional<base::Result<size_t>> Engine::ReadSized(char* buf, size_t n) {
  const size_t want = static_cast<size_t>(std::min<uint64_t>(n, static_cast<uint64_t>(body_left_)));
  size_t got = 0;
  if (buf_.size() > 0) {
    got = std::min(want, buf_.size());
    std::memcpy(buf, buf_.data().data(), got);
    buf_.consume(got);
  } else {
    auto r = RecvNow(buf, want);
    if (!r || !*r) return r;
    if (**r == 0) return base::Err("unexpected EOF", base::ErrorKind::kInvalidArgument);
    got = **r;
  }
  body_left_ -= static_cast<int64_t>(got);
  if (body_left_ == 0) body_ended_ = true;
  return got;
}

// Bytes of a chunked body: the chunks' data decoded into buf from the connection's buffer,
// which is refilled by reads of the socket of up to kChunkedRead bytes, until buf is full, the
// body ends or the socket has nothing more at hand; nullopt when no byte is at hand. A body
// decoded in reads as large as a sized body's costs as few reads and wake-ups as one.
std::optional<base::Result<size_t>> Engine::DecodeChunked(char* buf, size_t n) {
  size_t got = 0;
  for (;;) {
    while (buf_.size() > 0) {
      auto step = parser_.PutChunked(
          std::string_view(static_cast<const char*>(buf_.data().data()), buf_.size()), buf + got,
          n - got);
      buf_.consume(step.used);
      got += step.got;
      if (!step.failed) {
        return base::Err(base::Error("read " + net_ + ": " + step.failed.error().Text(),
                                     base::ErrorKind::kInvalidArgument));
      }
      if (parser_.Ended()) {
        body_ended_ = true;
        buf_.shrink_to_fit();  // a later request's bytes stay; the read room goes
        return got;
      }
      if (got == n) return got;
      if (step.used == 0 && step.got == 0) break;  // a chunk's framing is not all here yet
    }
    auto room = buf_.prepare(kChunkedRead);
    auto r = RecvNow(static_cast<char*>(room.data()), room.size());
    if (!r) return got > 0 ? std::optional<base::Result<size_t>>(got) : std::nullopt;
    if (!*r) return r;
    if (**r == 0) return base::Err("unexpected EOF", base::ErrorKind::kInvalidArgument);
    buf_.commit(**r);
  }
}

// The end of the body or raw read that waited.
void Engine::CompleteRead(base::Result<size_t> r) {
  if (!read_done_) return;
  if (reading_ == Reading::kBody) NoLimit();
  reading_ = Reading::kNone;
  read_buf_ = nullptr;
  ReadDone done = std::move(read_done_);
  read_done_ = nullptr;
  done(std::move(r));
}

void Engine::Drain(size_t limit, std::move_only_function<void(bool)> then) {
  if (body_ended_) return then(true);
  if (expect_ && !continued_) {
    close_after_ = true;  // the client has not sent the body; it is not asked for
    return then(false);
  }
  if (body_failed_) {
    close_after_ = true;  // the answer goes, then the end in stages
    return then(false);
  }
  DrainMore(limit, std::make_shared<std::move_only_function<void(bool)>>(std::move(then)));
}

void Engine::DrainMore(size_t left, std::shared_ptr<std::move_only_function<void(bool)>> then) {
  scratch_.resize(kDropRead);
  for (;;) {
    if (body_ended_) return (*then)(true);
    if (left == 0) {
      close_after_ = true;
      return (*then)(false);
    }
    ReadDone done = [self = std::static_pointer_cast<Engine>(shared_from_this()), left,
                     then](base::Result<size_t> r) mutable {
      if (!r && self->body_failed_) return (*then)(false);
      if (!r) return self->Close();
      self->DrainMore(left - std::min(left, *r), std::move(then));
    };
    auto r = ReadBody(scratch_.data(), std::min(left, scratch_.size()), done);
    if (!r) return;
    if (!*r && body_failed_) return (*then)(false);
    if (!*r) return Close();
    left -= std::min(left, **r);
  }
}

void Engine::Watch() {
  if (closed() || phase_ != Phase::kExchange || reading_ != Reading::kNone) return;
  reading_ = Reading::kWatch;
  WatchNow();
}

void Engine::WatchNow() {
  while (buf_.size() < o_.rules.header_limit) {
    auto room = buf_.prepare(kWatchRead);
    auto r = RecvNow(static_cast<char*>(room.data()), room.size());
    if (!r) return ArmRead();
    if (!*r || **r == 0) return Close();  // the client has gone
    buf_.commit(**r);
  }
  reading_ = Reading::kNone;  // enough is read ahead
}

void Engine::Upgrade() {
  if (closed()) return;
  NoLimit();
  phase_ = Phase::kUpgrade;
  close_after_ = true;
  if (reading_ == Reading::kWatch) reading_ = Reading::kNone;
}

std::optional<base::Result<size_t>> Engine::ReadRaw(char* buf, size_t n, ReadDone& done) {
  if (closed()) return base::Err(Closed());
  if (buf_.size() > 0) {
    const size_t k = std::min(n, buf_.size());
    std::memcpy(buf, buf_.data().data(), k);
    buf_.consume(k);
    return k;
  }
  auto r = RecvNow(buf, n);
  if (r) return r;
  read_buf_ = buf;
  read_n_ = n;
  if (&done != &read_done_) read_done_ = std::move(done);
  reading_ = Reading::kRaw;
  ArmRead();
  return std::nullopt;
}

// --- writing

void Engine::Write(Gather out, Then then) {
  if (closed() || phase_ == Phase::kLinger) return;
  wq_.push_back(Pending{std::move(out), -1, 0, 0, 0, std::move(then)});
  if (wq_.size() == 1 && !write_waiting_) TryWrite();
}

void Engine::SendFile(int fd, int64_t offset, int64_t length, Then then) {
  if (closed() || phase_ == Phase::kLinger) return;
  wq_.push_back(Pending{Gather(), fd, offset, length, 0, std::move(then)});
  if (wq_.size() == 1 && !write_waiting_) TryWrite();
}

void Engine::TryWrite() {
  while (!wq_.empty()) {
    if (!WriteFront(wq_.front())) return;
    if (wq_.front().then) Post(std::move(wq_.front().then));
    wq_.pop_front();
  }
  write_watched_ = false;  // all is out
  if (done_) Post([this] { AfterAnswer(); });
}

bool Engine::WriteFront(Pending& p) {
  const int fd = sock_.native_handle();
  for (;;) {
    ssize_t n;
    if (p.fd >= 0) {
      if (static_cast<int64_t>(p.sent) >= p.length) return true;
      off_t off = static_cast<off_t>(p.offset + static_cast<int64_t>(p.sent));
      const size_t want = static_cast<size_t>(
          std::min<int64_t>(p.length - static_cast<int64_t>(p.sent), int64_t{1} << 30));
      n = ::sendfile(fd, p.fd, &off, want);
      // The file ended early: the length promised cannot be kept.
      if (n == 0) {
        Close();
        return false;
      }
    } else {
      std::array<iovec, 3> iov;
      size_t count = 0;
      size_t skip = p.sent;
      for (std::string* s : {&p.out.lead, &p.out.body, &p.out.tail}) {
        if (skip >= s->size()) {
          skip -= s->size();
          continue;
        }
        iov[count++] = iovec{s->data() + skip, s->size() - skip};
        skip = 0;
      }
      if (count == 0) return true;
      msghdr m{};
      m.msg_iov = iov.data();
      m.msg_iovlen = count;
      n = ::sendmsg(fd, &m, MSG_NOSIGNAL);
    }
    if (n > 0) {
      p.sent += static_cast<size_t>(n);
      written_ += n;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      write_waiting_ = true;
      WatchWrite();
      sock_.async_wait(Stream::socket::wait_write,
                       [self = std::static_pointer_cast<Engine>(shared_from_this())](
                           const boost::system::error_code& ec) {
                         self->write_waiting_ = false;
                         if (self->closed()) return;
                         if (ec) return self->Close();
                         self->TryWrite();
                       });
      return false;
    }
    Close();
    return false;
  }
}

void Engine::Done() {
  if (closed() || phase_ != Phase::kExchange || done_) return;
  done_ = true;
  if (wq_.empty() && !write_waiting_) Post([this] { AfterAnswer(); });
}

void Engine::AfterAnswer() {
  if (!done_) return;
  done_ = false;
  if (!KeepAlive()) return EndInStages();
  NextRequest();
}

void Engine::Refuse(int status) {
  if (closed()) return;
  phase_ = Phase::kExchange;
  NoLimit();
  close_after_ = true;
  Write(Gather(httputil::Refusal(status)), nullptr);
  Done();
}

// The connection ends while its request may still be coming: nothing more is written (the
// client reads the end after the answer), what comes is read and dropped, for linger_time and
// linger_bytes at most, then the connection is closed.
void Engine::EndInStages() {
  if (closed()) return;
  phase_ = Phase::kLinger;
  if (read_done_) CompleteRead(base::Err(Closed()));
  boost::system::error_code ec;
  sock_.shutdown(Stream::socket::shutdown_send, ec);
  if (ec) return Close();
  buf_.consume(buf_.size());
  dropped_ = 0;
  reading_ = Reading::kDrop;
  LimitTo(Limit::kLinger, o_.linger_time);
  Drop();
}

void Engine::Drop() {
  scratch_.resize(kDropRead);
  for (;;) {
    auto r = RecvNow(scratch_.data(), scratch_.size());
    if (!r) return ArmRead();
    if (!*r || **r == 0) return Close();
    dropped_ += **r;
    if (dropped_ >= o_.linger_bytes) return Close();
  }
}

void Engine::Close() {
  if (closed()) return;
  phase_ = Phase::kClosed;
  reading_ = Reading::kNone;
  limit_ = Limit::kNone;
  timer_.cancel();
  boost::system::error_code ec;
  sock_.shutdown(Stream::socket::shutdown_both, ec);
  sock_.close(ec);
  wq_.clear();
  if (auto l = listener_.lock()) l->Forget(this);
  // A read that waited hears of the close first, then the driver; both as later steps.
  auto self = std::static_pointer_cast<Engine>(shared_from_this());
  asio::post(serial_, [self, done = std::move(read_done_)]() mutable {
    if (done) done(base::Err(Closed()));
    if (auto d = std::move(self->driver_)) d->OnClosed();
  });
  read_done_ = nullptr;
}

// --- limits

// The connection is cut once d has passed (none for zero), unless another limit comes first.
// One wait of the timer at a time: a later limit lets the wait under way run out and be made
// again then, and only an earlier one ends it now (a cancelled wait costs a wake-up, which a
// limit at every request would).
void Engine::LimitTo(Limit what, base::Duration d) {
  if (d <= base::Duration::zero() || closed()) return NoLimit();
  limit_ = what;
  limit_at_ = base::Clock::now() + d;
  Rearm();
}

void Engine::Rearm() {
  if (closed()) return;
  std::optional<base::TimePoint> at;
  if (limit_ != Limit::kNone) at = limit_at_;
  if (WriteWatched()) at = at ? std::min(*at, write_check_at_) : write_check_at_;
  if (!at) return;  // a wait under way finds nothing to do and ends
  if (!timer_waiting_) return WaitUntil(*at);
  if (*at < timer_.expiry()) timer_.cancel();
}

void Engine::WaitUntil(base::TimePoint at) {
  timer_waiting_ = true;
  timer_.expires_at(at);
  timer_.async_wait([w = weak_from_this()](const boost::system::error_code&) {
    auto c = w.lock();
    if (!c) return;
    auto* self = static_cast<Engine*>(c.get());
    self->timer_waiting_ = false;
    if (!self->closed()) self->OnTimer();
  });
}

void Engine::OnTimer() {
  const base::TimePoint now = base::Clock::now();
  if (WriteWatched() && now >= write_check_at_) {
    CheckWrite(now);
    if (closed()) return;
  }
  if (limit_ != Limit::kNone && now >= limit_at_) return TimedOut();
  Rearm();
}

void Engine::TimedOut() {
  if (limit_ == Limit::kBody) {
    CompleteRead(base::Err(base::Error("read " + net_ + ": request body timed out",
                                       base::ErrorKind::kDeadlineExceeded)));
  }
  Close();
}

// A write waits for the socket to take more: its peer must take bytes of what was written
// within the idle limit, however slowly, or the connection is closed with what it holds (the
// answer's file among it). What the peer has taken is what was written less the socket's send
// queue, looked at a few times per limit (the first time soon, once the bytes in flight have
// been taken): the socket frees room for the next write only once a good part of its queue has
// gone, which a slow reader may take longer than the limit to read, and room it makes for itself
// (its buffer grows) is no byte taken.
void Engine::WatchWrite() {
  if (o_.idle_timeout <= base::Duration::zero()) return;
  const base::TimePoint now = base::Clock::now();
  const std::optional<int64_t> taken = Taken();
  if (!write_watched_) {
    write_watched_ = true;
    write_taken_ = taken.value_or(0);
    write_progress_at_ = now;
    write_check_at_ = now + std::min<base::Duration>(WriteLooks(), std::chrono::seconds(1));
  } else if (taken && *taken > write_taken_) {
    write_taken_ = *taken;
    write_progress_at_ = now;
  }
  Rearm();
}

void Engine::CheckWrite(base::TimePoint now) {
  if (const std::optional<int64_t> taken = Taken(); taken && *taken > write_taken_) {
    write_taken_ = *taken;
    write_progress_at_ = now;
  }
  const base::TimePoint end = write_progress_at_ + o_.idle_timeout;
  if (now >= end) {
    // Nothing written can reach the peer: the socket's queue goes with it (a reset) instead of
    // being kept by the system, retrying, after the close.
    boost::system::error_code ec;
    sock_.set_option(asio::socket_base::linger(true, 0), ec);
    return Close();
  }
  write_check_at_ = std::min(end, now + WriteLooks());
}

std::optional<int64_t> Engine::Taken() {
  int queued = 0;
  if (::ioctl(sock_.native_handle(), SIOCOUTQ, &queued) != 0) return std::nullopt;
  return written_ - queued;
}

}  // namespace

// --- the listener

std::shared_ptr<Listener> Listener::New(Options opts) {
  auto s = std::make_shared<State>();
  s->exec = opts.executor != nullptr ? opts.executor : &asyncio::Shared();
  s->opts = std::move(opts);
  return std::shared_ptr<Listener>(new Listener(std::move(s)));
}

Listener::~Listener() { Stop(); }

base::Status Listener::Serve(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  boost::system::error_code ec;
  {
    std::lock_guard lock(s_->mu);
    s_->acceptor.emplace(s_->exec->context());
    s_->acceptor->assign(Stream(ss.ss_family, SOCK_STREAM), fd, ec);
    if (ec) s_->acceptor.reset();
  }
  if (ec) {
    ::close(fd);
    return base::Err(ec.message());
  }
  s_->Accept();
  return base::Ok();
}

void Listener::Stop() {
  std::vector<std::shared_ptr<Conn>> conns;
  asyncio::Timer retry;
  {
    std::lock_guard lock(s_->mu);
    s_->stopped = true;
    if (s_->acceptor) {
      boost::system::error_code ec;
      s_->acceptor->close(ec);
    }
    retry = std::move(s_->retry);
    for (auto& [key, weak] : s_->conns) {
      if (auto c = weak.lock()) conns.push_back(std::move(c));
    }
  }
  // An accept that waited for its pause will not come.
  if (retry.Stop()) s_->End(asio::error::operation_aborted);
  for (auto& c : conns) {
    asio::post(c->serial(), [c] { c->Close(); });
  }
}

size_t Listener::Connections() const {
  std::lock_guard lock(s_->mu);
  return s_->conns.size();
}

void Listener::State::Accept() {
  // Each connection's steps run where its events land, one at a time.
  asyncio::AnyExecutor serial = asyncio::Serial(exec->context());
  std::lock_guard lock(mu);
  if (stopped || !acceptor) {
    asio::post(exec->get_executor(),
               [s = shared_from_this()] { s->End(asio::error::operation_aborted); });
    return;
  }
  acceptor->async_accept(
      serial, [s = shared_from_this()](const boost::system::error_code& ec, Stream::socket sock) {
        if (ec) return s->Failed(ec);
        s->Accepted(std::move(sock));
        s->Accept();
      });
}

void Listener::State::Accepted(Stream::socket sock) {
  const asyncio::AnyExecutor serial = sock.get_executor();
  auto conn = std::make_shared<Engine>(exec->context(), serial, std::move(sock), opts.conn,
                                       weak_from_this());
  {
    std::lock_guard lock(mu);
    if (stopped) return;  // a connection taken while Stop ran: closed with its socket
    pause.Reset();
    conns.emplace(conn.get(), conn);
  }
  asio::post(serial, [s = shared_from_this(), conn] {
    if (conn->closed()) return;
    auto driver = s->opts.accept(conn);
    if (!driver) return conn->Close();
    conn->Start(std::move(driver));
  });
}

// An accept that failed: the next one at once when one connection went away before it was
// taken, after a pause when the failure may pass; otherwise accepting ends.
void Listener::State::Failed(const boost::system::error_code& ec) {
  const bool aborted = ec == asio::error::operation_aborted;
  const progutil::AcceptVerdict verdict =
      aborted || ec.category() != boost::system::system_category()
          ? progutil::AcceptVerdict::kEnd
          : progutil::JudgeAcceptError(ec.value());
  if (verdict == progutil::AcceptVerdict::kSkip) return Accept();
  if (verdict == progutil::AcceptVerdict::kPause) {
    if (opts.paused) opts.paused(ec);
    asyncio::Timer last;  // the last pause's, let go once the lock is
    std::lock_guard lock(mu);
    if (!stopped) {
      last = std::move(retry);
      retry = asyncio::After(exec->get_executor(), pause.Next(), [w = weak_from_this()] {
        if (auto s = w.lock()) s->Accept();
      });
      return;
    }
  }
  bool was_stopped;
  {
    std::lock_guard lock(mu);
    was_stopped = stopped;
  }
  End(was_stopped ? boost::system::error_code(asio::error::operation_aborted) : ec);
}

// Accepting ends: ended gets ec, once, on the executor (never under the lock).
void Listener::State::End(const boost::system::error_code& ec) {
  {
    std::lock_guard lock(mu);
    if (ended) return;
    ended = true;
  }
  if (!opts.ended) return;
  asio::post(exec->get_executor(), [s = shared_from_this(), ec] { s->opts.ended(ec); });
}

}  // namespace httpserve
