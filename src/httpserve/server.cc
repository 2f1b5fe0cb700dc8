#include "httpserve/server.h"

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/post.hpp>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>

#include "asyncio/callpool.h"
#include "asyncio/executor.h"
#include "asyncio/task.h"
#include "asyncio/timer.h"
#include "base/oserror.h"
#include "base/park.h"
#include "httpserve/engine.h"
#include "httputil/url.h"
#include "httputil/wire.h"
#include "progutil/listen.h"

namespace httpserve {

namespace asio = boost::asio;

namespace {

// Bodies the handler left unread are drained up to this much before the connection is reused.
constexpr size_t kMaxDrain = 256 << 10;
// Bodies up to this size are read on the call pool and sent with the header in one write.
constexpr int64_t kSmallBody = 64 << 10;
// Reads of content without a file descriptor.
constexpr size_t kReadChunk = 256 << 10;

base::Error ConnectionClosed() {
  return base::Error("http: connection closed", base::ErrorKind::kClosed);
}

}  // namespace

class ConnDriver;

struct Server::Core : std::enable_shared_from_this<Server::Core> {
  std::shared_ptr<Handler> handler;
  asyncio::CallPool* pool = nullptr;
  asyncio::Executor* executor = nullptr;
  ConnOptions conn;
  // Where a handler goes on once its body has ended (or failed): what follows may block (a
  // rename, an index update), and waiting there must not depend on the call pool, whose threads
  // may all wait for a lock that this handler holds.
  std::unique_ptr<asyncio::CallPool> tail;
  base::Context ctx;  // the handlers' scope
  std::atomic<bool> stopping{false};
  std::shared_ptr<Listener> listener;

  std::mutex mu;
  std::condition_variable cv;
  size_t conns = 0;                  // connections whose driver is alive; guarded by mu
  std::optional<base::Error> error;  // accepting failed for good; guarded by mu
  bool ended = false;                // accepting has ended; guarded by mu

  asyncio::Executor& Exec() { return executor ? *executor : asyncio::Shared(); }
  asyncio::CallPool& Pool() { return pool ? *pool : asyncio::SharedCallPool(); }
};

// One request on a connection: what the handler sees and what it leaves for the connection.
class Exchange : public std::enable_shared_from_this<Exchange>, public base::Parker {
 public:
  explicit Exchange(std::shared_ptr<ConnDriver> conn)
      : conn_(std::move(conn)), writer_(*this), body_(*this) {}

  // A wait of the handler (a key's lock, a channel): its task leaves the thread and goes on on
  // a pool once woken (see ConnDriver::Unpark), so that waiting holds no thread.
  void Park(base::ArmFunc arm) override;

  // The body reader: each Read is one read of the connection, on its serial.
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
  bool head_only = false;

  // The handler, on a stack of its own: it holds no thread while it waits for body bytes.
  std::unique_ptr<asyncio::Task> task;
  // Set by the thread that resumes the task: true in a step of the connection's serial.
  bool on_serial = false;
  // Set by a read of the task on the serial: the resumer reads for it. Atomic: a task that
  // parked may go on elsewhere (and reset it) while its resumer on the serial looks at it.
  std::atomic<bool> read_requested{false};
  // A resumption that found both pools full, tried again a little later.
  asyncio::Timer retry;

  // Body reads: a handler outside its task waits here for the serial.
  std::mutex mu;
  std::condition_variable cv;
  bool read_pending = false;
  bool task_read = false;  // the pending read resumes the task, no thread waits for it
  char* read_buf = nullptr;
  size_t read_n = 0;
  base::Result<size_t> read_result = 0;
  bool body_done = false;  // EOF or an error was reported
  std::optional<base::Error> body_error;

  std::shared_ptr<ConnDriver> conn_;  // guarded by mu once the handler runs
  ResponseWriter writer_;
  BodyReader body_;
};

// The handlers' side of one connection (its driver on the engine). Its state lives on the
// connection's serial; the handler threads reach it through posts.
class ConnDriver : public Driver, public std::enable_shared_from_this<ConnDriver> {
 public:
  ConnDriver(std::shared_ptr<Server::Core> core, std::shared_ptr<Conn> wire)
      : core_(std::move(core)), wire_(std::move(wire)) {
    std::lock_guard lock(core_->mu);
    ++core_->conns;
  }
  ~ConnDriver() override {
    std::lock_guard lock(core_->mu);
    --core_->conns;
    core_->cv.notify_all();
  }

  void OnRequest(Head& head) override;
  void OnClosed() override;

  // The handler's end, from a pool: posted to the executor, whose thread takes it to the
  // serial, so that the next request's head (ServeWithoutWaiting among it) is never taken on a
  // pool thread.
  void Finish(std::shared_ptr<Exchange> ex) {
    asio::post(core_->Exec().get_executor(),
               [self = shared_from_this(), ex = std::move(ex)]() mutable {
                 asio::post(self->wire_->serial(),
                            [self, ex = std::move(ex)]() mutable { self->Respond(std::move(ex)); });
               });
  }

  // A body read for the handler, from a pool: posted to the executor, whose thread takes it to
  // the serial, so that the read never runs inside the call that asked it.
  void BodyRead(std::shared_ptr<Exchange> ex) {
    asio::post(
        core_->Exec().get_executor(), [self = shared_from_this(), ex = std::move(ex)]() mutable {
          asio::post(self->wire_->serial(),
                     [self, ex = std::move(ex)]() mutable { self->DoBodyRead(std::move(ex)); });
        });
  }

  // A handler task that parked goes on: on the call pool while its body is still to come, on
  // the tail pool once the body has ended (as after a body read). When both are full it tries
  // again shortly; it never goes on here, where whoever woke it may hold a lock it needs.
  void Unpark(const std::shared_ptr<Exchange>& ex);

 private:
  void StartHandler(std::shared_ptr<Exchange> ex);
  void RunHandler(Exchange& ex) {
    core_->handler->ServeHTTP(ex.writer_, ex.request);
    TakeSmallContent(ex, !ex.on_serial);
  }
  void Drive(std::shared_ptr<Exchange> ex, bool on_serial);
  void DoBodyRead(std::shared_ptr<Exchange> ex);
  void BodyReadDone(const std::shared_ptr<Exchange>& ex, base::Result<size_t> r);
  void CompleteRead(const std::shared_ptr<Exchange>& ex, base::Result<size_t> r);

  static void TakeSmallContent(Exchange& ex, bool may_block);
  static bool ReadWhole(Exchange& ex);

  void Respond(std::shared_ptr<Exchange> ex);
  void WriteResponse(std::shared_ptr<Exchange> ex);
  void SendContent(std::shared_ptr<Exchange> ex, size_t from);
  void ReadRange(std::shared_ptr<Exchange> ex, size_t i, int64_t sent);
  void Done(std::shared_ptr<Exchange> ex) {
    Release(std::move(ex));
    wire_->Done();
  }
  void Release(std::shared_ptr<Exchange> ex);

  asyncio::CallPool& Pool() { return core_->Pool(); }
  asyncio::CallPool& Tail() { return *core_->tail; }

  std::shared_ptr<Server::Core> core_;
  std::shared_ptr<Conn> wire_;
  std::shared_ptr<Exchange> current_;
  bool in_handler_ = false;
  bool driving_ = false;  // Drive reads for the task here
  bool read_ready_ = false;

  friend class Exchange;
};

namespace {

// Splits the target into the decoded path and the query (an authority has neither).
void SplitTarget(Request& r, TargetForm form) {
  std::string_view t = r.target;
  std::string_view pathq = t;
  if (form == TargetForm::kAuthority) return;
  if (form == TargetForm::kAbsolute) {
    const size_t at = t.find("//");
    const size_t slash = t.find('/', at + 2);
    pathq = slash == std::string_view::npos ? std::string_view("/") : t.substr(slash);
  }
  const size_t q = pathq.find('?');
  if (q != std::string_view::npos) r.raw_query = std::string(pathq.substr(q + 1));
  // The head's check has decoded the path once already.
  r.path = internal::UnescapePath(pathq.substr(0, q)).value_or("");
}

}  // namespace

void ConnDriver::OnRequest(Head& head) {
  auto ex = std::make_shared<Exchange>(shared_from_this());
  Request& r = ex->request;
  r.exchange = ex.get();
  r.method = std::move(head.method);
  r.target = std::move(head.target);
  r.version = head.version;
  for (auto& [name, value] : head.fields) r.header.Add(name, std::move(value));
  r.content_length = head.framing == Framing::kChunked ? -1 : head.length;
  r.remote_addr = wire_->remote();
  r.ctx = core_->ctx;
  SplitTarget(r, head.form);
  ex->head_only = r.method == "HEAD";
  current_ = ex;
  StartHandler(std::move(ex));
}

// Runs the handler for the exchange: here when it answers a request without a body at once,
// else on the call pool.
void ConnDriver::StartHandler(std::shared_ptr<Exchange> ex) {
  Request& r = ex->request;
  if (wire_->BodyEnded()) {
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
  // The handler starts on the call pool, where it may block (a store waits for a key's lock);
  // it leaves its thread whenever it waits for body bytes (see Drive).
  ex->task = std::make_unique<asyncio::Task>([this, e = ex.get()] { RunHandler(*e); });
  if (!Pool().TrySubmit([self = shared_from_this(), ex] { self->Drive(ex, false); })) {
    ex->task.reset();
    in_handler_ = false;
    Release(ex);
    return wire_->Refuse(503);
  }
}

// Runs the exchange's task here until it ends or waits. A read it asks for on the serial is made
// here, and the task goes on at once while body bytes are at hand: a fast upload moves from the
// socket into the handler's buffer without a thread hop.
void ConnDriver::Drive(std::shared_ptr<Exchange> ex, bool on_serial) {
  for (;;) {
    ex->on_serial = on_serial;
    ex->read_requested = false;
    bool ended;
    {
      base::ParkerScope parker(ex.get());
      ended = ex->task->Resume();
    }
    if (ended) {
      ex->task.reset();
      if (on_serial) return Respond(std::move(ex));
      return Finish(std::move(ex));
    }
    if (!on_serial || !ex->read_requested) return;  // it waits for a read posted elsewhere
    driving_ = true;
    read_ready_ = false;
    DoBodyRead(ex);
    driving_ = false;
    if (!read_ready_) return;  // the read completes later, or the task goes to the tail pool
  }
}

void ConnDriver::Unpark(const std::shared_ptr<Exchange>& ex) {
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
  ex->retry = asyncio::After(core_->Exec(), std::chrono::milliseconds(10),
                             [self, ex] { self->Unpark(ex); });
}

// Small content goes with the header in one write: it is read whole here, where a handler
// ended; off the call pool (may_block false) only from a local file.
void ConnDriver::TakeSmallContent(Exchange& ex, bool may_block) {
  if (ex.status == 0) ex.status = 200;
  if (!ex.content || ex.head_only || !httputil::BodyAllowed(ex.status)) return;
  if (!may_block && ex.content->FileDescriptor() < 0) return;
  int64_t total = 0;
  for (const Segment& s : ex.segments) total += static_cast<int64_t>(s.bytes.size()) + s.length;
  if (total > kSmallBody) return;
  ex.tail_read = ReadWhole(ex);
  if (ex.tail_read) ex.content.reset();
}

bool ConnDriver::ReadWhole(Exchange& ex) {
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

void ConnDriver::DoBodyRead(std::shared_ptr<Exchange> ex) {
  if (wire_->closed() || ex != current_) return CompleteRead(ex, base::Err(ConnectionClosed()));
  Conn::ReadDone done = [self = shared_from_this(), ex](base::Result<size_t> r) {
    self->BodyReadDone(ex, std::move(r));
  };
  if (auto r = wire_->ReadBody(ex->read_buf, ex->read_n, done)) BodyReadDone(ex, std::move(*r));
}

// A read that fails ends the connection: its body cannot be read on. A body at the client's
// fault (its framing, or its end before the body's) gets the handler's answer first, then the
// end in stages, so that the client reads the answer instead of a reset.
void ConnDriver::BodyReadDone(const std::shared_ptr<Exchange>& ex, base::Result<size_t> r) {
  if (!r) {
    const bool answered = r.error().Is(base::ErrorKind::kInvalidArgument);
    CompleteRead(ex, base::Err(r.error()));
    if (!answered) wire_->Close();
    return;
  }
  if (*r == 0) return CompleteRead(ex, base::Err(base::EndOfFile()));
  CompleteRead(ex, *r);
}

// The end of a body read, once. A handler in its task goes on: on the serial while body bytes
// come, on the tail pool once the body has ended or failed.
void ConnDriver::CompleteRead(const std::shared_ptr<Exchange>& ex, base::Result<size_t> r) {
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
    if (data && !wire_->closed()) {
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

// The response, on the serial: drain what the handler left of the body, then the header and the
// body.
void ConnDriver::Respond(std::shared_ptr<Exchange> ex) {
  in_handler_ = false;
  if (wire_->closed()) return Release(std::move(ex));
  wire_->Drain(kMaxDrain, [self = shared_from_this(), ex](bool) mutable {
    self->WriteResponse(std::move(ex));
  });
}

void ConnDriver::WriteResponse(std::shared_ptr<Exchange> ex) {
  if (ex->header.Get("Connection") == "close" || core_->stopping) wire_->CloseAfter();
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
  const bool send_body = body_allowed && !ex->head_only;
  Gather out;
  out.lead = httputil::StatusLine(ex->status);
  httputil::AppendFields(out.lead, h);
  wire_->EndHead(out.lead, h.Has("Date"));
  if (send_body) {
    out.body = std::move(ex->body);
    if (ex->tail_read) out.tail = std::move(ex->tail);
  }
  const bool more = send_body && ex->content != nullptr;
  wire_->Write(std::move(out));
  if (more) return SendContent(std::move(ex), 0);
  Done(std::move(ex));
}

// Sends the segments from `from` on: those of a local file are all queued at once (sent inside
// the kernel); others are read on the call pool, one chunk at a time.
void ConnDriver::SendContent(std::shared_ptr<Exchange> ex, size_t from) {
  if (wire_->closed()) return Release(std::move(ex));
  const int fd = ex->content->FileDescriptor();
  for (size_t i = from; i < ex->segments.size(); ++i) {
    Segment& s = ex->segments[i];
    if (!s.bytes.empty()) wire_->Write(Gather(std::move(s.bytes)));
    if (s.length <= 0) continue;
    if (fd < 0) return ReadRange(std::move(ex), i, 0);
    wire_->SendFile(fd, s.offset, s.length);
  }
  // The last write's end: the content is let go once everything is out.
  wire_->Write(Gather(), [self = shared_from_this(), ex = std::move(ex)]() mutable {
    self->Done(std::move(ex));
  });
}

// Content without a descriptor: one chunk read on the call pool, then written.
void ConnDriver::ReadRange(std::shared_ptr<Exchange> ex, size_t i, int64_t sent) {
  auto self = shared_from_this();
  // The read keeps the content: a close on the serial meanwhile lets go of the exchange's.
  bool queued = Pool().TrySubmit([self, ex, content = ex->content, i, sent] {
    const Segment& s = ex->segments[i];
    const size_t want = static_cast<size_t>(std::min<int64_t>(s.length - sent, kReadChunk));
    auto chunk = std::make_shared<std::string>(want, '\0');
    auto n = content->ReadAt(chunk->data(), want, s.offset + sent);
    auto written = [self, ex, i, sent, chunk, n]() mutable {
      if (self->wire_->closed() || !n || *n == 0) {
        self->Release(std::move(ex));
        return self->wire_->Close();
      }
      chunk->resize(*n);
      const int64_t next = sent + static_cast<int64_t>(*n);
      self->wire_->Write(Gather(std::move(*chunk)), [self, ex, i, next]() mutable {
        if (next < ex->segments[i].length) return self->ReadRange(std::move(ex), i, next);
        self->SendContent(std::move(ex), i + 1);
      });
    };
    // Back through the executor, as a handler's end: the steps that follow (the next request's
    // head among them) never run on this pool thread.
    asio::post(self->core_->Exec().get_executor(), [self, written = std::move(written)]() mutable {
      asio::post(self->wire_->serial(), std::move(written));
    });
  });
  if (!queued) {
    Release(std::move(ex));
    wire_->Close();
  }
}

// Lets go of a finished exchange. Content from a local file is released here, where its sending
// ended: it may hold a lock that handlers on the call pool wait for, and its release must not
// queue behind them. Other content is released on the call pool: closing it may block (a remote
// object drains its answer).
void ConnDriver::Release(std::shared_ptr<Exchange> ex) {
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

void ConnDriver::OnClosed() {
  if (!current_) return;
  auto ex = current_;
  // A handler waiting for body bytes is told at once.
  CompleteRead(ex, base::Err(ConnectionClosed()));
  // An exchange past its handler is let go here; a running handler's at its end.
  if (!in_handler_) Release(std::move(ex));
}

base::Result<size_t> Exchange::BodyReader::Read(char* buf, size_t n) {
  Exchange& ex = ex_;
  std::unique_lock lock(ex.mu);
  if (ex.body_error) return base::Err(*ex.body_error);
  if (ex.body_done) return base::Err(base::EndOfFile());
  if (n == 0) return 0;
  if (!ex.conn_) return base::Err(ConnectionClosed());
  ex.read_buf = buf;
  ex.read_n = n;
  asyncio::Task* task = asyncio::Task::Current();
  ex.task_read = task != nullptr && task == ex.task.get();
  std::shared_ptr<ConnDriver> conn = ex.conn_;
  if (ex.task_read) {
    // The task leaves its thread until the bytes are there. The read is under way only once the
    // task has left (nothing may resume it before): on the serial the resumer reads; elsewhere
    // the read is posted to the serial.
    const bool on_serial = ex.on_serial;
    lock.unlock();
    task->Suspend([&ex, on_serial, conn = std::move(conn)]() mutable {
      {
        std::lock_guard l(ex.mu);
        ex.read_pending = true;
      }
      if (on_serial) {
        ex.read_requested = true;
      } else {
        conn->BodyRead(ex.shared_from_this());
      }
    });
    lock.lock();
  } else {
    ex.read_pending = true;
    conn->BodyRead(ex.shared_from_this());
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
  asyncio::Task* t = asyncio::Task::Current();
  std::shared_ptr<ConnDriver> conn;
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

Server::Server(std::shared_ptr<Handler> handler, Options options)
    : core_(std::make_shared<Core>()) {
  core_->handler = std::move(handler);
  core_->pool = options.pool;
  core_->executor = options.executor;
  // A head of up to 1 MiB; a transfer coding without chunked last is 400 (the body cannot be
  // framed), other codings 501.
  core_->conn.rules =
      HeadRules{.header_limit = options.header_limit, .other_codings = 501, .unframed = 400};
  core_->conn.idle_timeout = options.idle_timeout;
  core_->conn.header_timeout = options.header_timeout;
  core_->conn.body_timeout = options.body_timeout;
}

Server::~Server() {
  if (core_->listener) core_->listener->Stop();
  if (fd_ >= 0) ::close(fd_);
  if (core_->tail) core_->tail->Stop();
}

base::Status Server::Listen(std::string_view address) {
  if (fd_ >= 0 || core_->listener) return base::Err("httpserve.Server.Listen listening already");
  if (!core_->tail) {
    auto tail = asyncio::CallPool::New(std::clamp<size_t>(asyncio::DefaultThreads(), 2, 8));
    if (!tail) return base::Err(tail.error());
    core_->tail = std::move(*tail);
  }
  address_ = address.empty() ? ":80" : std::string(address);
  auto fd = progutil::ListenTCP(address_);
  if (!fd) return base::Err(fd.error());
  fd_ = *fd;
  port_ = static_cast<uint16_t>(progutil::BoundPort(fd_));
  return base::Ok();
}

uint16_t Server::Port() const { return port_; }

base::Status Server::Serve(const base::Context& ctx) {
  if (fd_ < 0) return base::Err("httpserve.Server.Serve not listening");
  auto [hctx, cancel] = base::WithCancel(ctx);
  core_->ctx = hctx;
  std::shared_ptr<Core> core = core_;
  Listener::Options o;
  o.executor = &core_->Exec();
  o.conn = core_->conn;
  o.accept =
      [w = std::weak_ptr<Core>(core)](const std::shared_ptr<Conn>& c) -> std::shared_ptr<Driver> {
    auto core = w.lock();
    if (!core) return nullptr;
    return std::make_shared<ConnDriver>(core, c);
  };
  o.ended = [w = std::weak_ptr<Core>(core)](const boost::system::error_code& ec) {
    auto core = w.lock();
    if (!core) return;
    std::lock_guard lock(core->mu);
    core->ended = true;
    if (ec != asio::error::operation_aborted && !core->error) {
      core->error = base::Error("accept tcp: " + base::ErrnoText(ec.value()));
    }
    core->cv.notify_all();
  };
  core_->listener = Listener::New(std::move(o));
  const int fd = fd_;
  fd_ = -1;
  if (auto st = core_->listener->Serve(fd); !st) {
    return base::Err("listen tcp " + address_ + ": listen: " + st.error().Text());
  }
  base::OnDoneHandle wake = ctx.OnDone([core] {
    std::lock_guard lock(core->mu);
    core->cv.notify_all();
  });
  base::Status result = base::Ok();
  {
    std::unique_lock lock(core_->mu);
    core_->cv.wait(lock, [&] { return ctx.Done() || core_->error.has_value(); });
    if (core_->error) result = base::Err(*core_->error);
  }
  wake.Stop();

  // Stop: no new connections, the handlers' scope ends, every connection is closed.
  core_->stopping = true;
  cancel();
  core_->listener->Stop();
  std::unique_lock lock(core_->mu);
  core_->cv.wait(lock, [&] { return core_->conns == 0; });
  return result;
}

}  // namespace httpserve
