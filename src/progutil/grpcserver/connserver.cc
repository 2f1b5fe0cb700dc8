#include "progutil/grpcserver/connserver.h"

#include <grpcpp/server_posix.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <limits>
#include <map>
#include <span>
#include <string_view>
#include <utility>

#include "base/thread.h"
#include "progutil/listen.h"

namespace progutil::grpcserver {

ConnServer::ConnServer() : wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

ConnServer::~ConnServer() {
  Stop();
  // The framework counts an internal thread that the system refused to start as running, and
  // its teardown then waits for that thread for ever. Once this process has been refused a
  // thread, the stopped server (which serves no call any more) is left to the process's end
  // instead, so that the program still gets to its exit.
  if (server_ && base::ThreadStartRefused()) (void)server_.release();
}

void ConnServer::Keep(std::unique_ptr<grpc::Service> service) {
  services_.push_back(std::move(service));
}

void ConnServer::SetPrefaceDeadline(base::Duration deadline, size_t max_waiting) {
  preface_deadline_ = deadline;
  max_waiting_ = std::max<size_t>(max_waiting, 1);
}

base::Status ConnServer::Start() {
  if (!wake_) return base::Err(std::string("eventfd: ") + std::strerror(errno));
  server_ = builder_.BuildAndStart();
  if (!server_) return base::Err("progutil.grpcserver.ConnServer.Start cannot build the server");
  return base::Ok();
}

base::Status ConnServer::Serve(const base::Context& ctx, int listen_fd) {
  base::Status st = Accept(ctx, listen_fd);
  if (ctx.Done()) Stop();
  return st;
}

namespace {

// The client's connection preface: these 24 bytes, then its first frame, which must be its
// SETTINGS. The framework's handshake ends once that frame has been taken whole.
constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
constexpr size_t kFrameHeader = 9;
constexpr size_t kHead = kPreface.size() + kFrameHeader;
constexpr uint8_t kSettingsFrame = 0x4;
constexpr uint8_t kAckFlag = 0x1;
// The largest frame that the framework takes before its settings are acknowledged (the initial
// SETTINGS_MAX_FRAME_SIZE).
constexpr uint32_t kMaxFirstFrame = 16384;

// What the bytes that a waiting connection has received call for.
enum class Step { kWait, kHandOver, kClose };

// What a waiting connection still needs: its head (the preface and the first frame's header),
// then the bytes up to the end of that frame. Two values are no count: the framework refuses
// the frame from its header alone, so the connection is handed over at once for it to; or the
// frame cannot end the handshake (an acknowledgement of settings), so only the deadline or the
// peer's end ends the wait.
constexpr size_t kHeadNotSeen = 0;
constexpr size_t kRefusedFrame = std::numeric_limits<size_t>::max();
constexpr size_t kNoSettings = kRefusedFrame - 1;

// The bytes up to the end of the first frame whose header is h, or kRefusedFrame or
// kNoSettings, by the framework's rules for a client's first frame: a SETTINGS frame (any other
// type is refused at its header), no longer than kMaxFirstFrame, whose length is a whole number
// of 6-byte settings, without flags, or with the acknowledgement flag alone and no payload.
size_t FirstFrameEnd(const unsigned char* h) {
  const uint32_t length = (uint32_t{h[0]} << 16) | (uint32_t{h[1]} << 8) | h[2];
  const uint8_t type = h[3];
  const uint8_t flags = h[4];
  if (type != kSettingsFrame || length > kMaxFirstFrame) return kRefusedFrame;
  if (flags == kAckFlag) return length == 0 ? kNoSettings : kRefusedFrame;
  if (flags != 0 || length % 6 != 0) return kRefusedFrame;
  return kHead + length;
}

// Judges a waiting connection on an event (events, epoll's) from what it has received, read
// without taking it from the socket; need (kHeadNotSeen at first) keeps what the head said.
Step Judge(int fd, uint32_t events, size_t& need) {
  const bool ended = (events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0;
  if (need == kHeadNotSeen) {
    unsigned char head[kHead];
    const ssize_t n = ::recv(fd, head, sizeof(head), MSG_PEEK | MSG_DONTWAIT);
    if (n < 0) {
      const bool later = errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
      return later && !ended ? Step::kWait : Step::kClose;
    }
    if (n == 0) return Step::kClose;  // ended by its peer without a word
    const size_t got = static_cast<size_t>(n);
    const size_t preface = std::min(got, kPreface.size());
    // Bytes that cannot begin the preface: the framework refuses them as it does today.
    if (std::memcmp(head, kPreface.data(), preface) != 0) return Step::kHandOver;
    if (got < kHead) return ended ? Step::kClose : Step::kWait;
    need = FirstFrameEnd(head + kPreface.size());
  }
  if (need == kRefusedFrame) return Step::kHandOver;
  if (need == kNoSettings) return ended ? Step::kClose : Step::kWait;
  // The rest of the frame is counted, not copied.
  int queued = 0;
  if (::ioctl(fd, FIONREAD, &queued) != 0) return Step::kClose;
  if (queued >= 0 && static_cast<size_t>(queued) >= need) return Step::kHandOver;
  return ended ? Step::kClose : Step::kWait;
}

// The epoll data of the stop's eventfd and of the listener; a waiting connection's is its id,
// from kFirstConn on.
constexpr uint64_t kWakeId = 0;
constexpr uint64_t kListenerId = 1;
constexpr uint64_t kFirstConn = 2;

// The connections that an accepting task has accepted and not yet handed over, each watched
// on the task's epoll set, edge-triggered (an event each time bytes arrive or the peer ends
// or resets it), until its client's preface and first frame are all there. Kept by id, which
// grows with each accept: oldest first, and their deadlines in the same order. Each is closed
// (and so leaves the epoll set) when it leaves without being handed over.
class Waiting {
 public:
  Waiting(int epoll_fd, size_t max) : epoll_(epoll_fd), max_(max) {}

  // Closes the connection that has waited longest; false when none waits.
  bool CloseOldest() {
    if (conns_.empty()) return false;
    conns_.erase(conns_.begin());
    return true;
  }
  // Watches fd until deadline; one that cannot be watched (no memory) is closed.
  void Add(int fd, base::TimePoint deadline) {
    base::UniqueFd owned(fd);
    if (conns_.size() >= max_) CloseOldest();
    const uint64_t id = next_id_++;
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLRDHUP | EPOLLET;
    ev.data.u64 = id;
    if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &ev) != 0) return;
    conns_.emplace(id, Conn{std::move(owned), deadline});
  }
  // Closes the connections whose deadline has passed at now.
  void Expire(base::TimePoint now) {
    while (!conns_.empty() && conns_.begin()->second.deadline <= now) CloseOldest();
  }
  std::optional<base::TimePoint> NextDeadline() const {
    if (conns_.empty()) return std::nullopt;
    return conns_.begin()->second.deadline;
  }
  // Takes an event of the connection id: one whose preface and first frame are there (or whose
  // bytes the framework refuses) is given to hand_over, out of the epoll set; one whose peer
  // has ended or reset it before that is closed. False once hand_over returned false (the
  // connection is then its).
  template <typename F>
  bool Take(uint64_t id, uint32_t events, F&& hand_over) {
    auto it = conns_.find(id);
    if (it == conns_.end()) return true;
    Conn& c = it->second;
    switch (Judge(c.fd.get(), events, c.need)) {
      case Step::kWait:
        return true;
      case Step::kClose:
        conns_.erase(it);
        return true;
      case Step::kHandOver:
        break;
    }
    (void)::epoll_ctl(epoll_, EPOLL_CTL_DEL, c.fd.get(), nullptr);
    const int fd = c.fd.release();
    conns_.erase(it);
    return hand_over(fd);
  }

 private:
  struct Conn {
    base::UniqueFd fd;
    base::TimePoint deadline;
    size_t need = kHeadNotSeen;
  };

  int epoll_;
  size_t max_;
  uint64_t next_id_ = kFirstConn;
  std::map<uint64_t, Conn> conns_;
};

// Milliseconds from now until until (rounded up), for epoll_wait; -1 (no end) without until.
int PollTimeout(std::optional<base::TimePoint> until, base::TimePoint now) {
  if (!until) return -1;
  if (*until <= now) return 0;
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(*until - now).count();
  return static_cast<int>(std::min<decltype(ms)>(ms, std::numeric_limits<int>::max()));
}

// Whether fd is a socket of the Internet (TCP, for a stream), not a Unix one.
bool IsInternetSocket(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof(ss);
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return false;
  return ss.ss_family == AF_INET || ss.ss_family == AF_INET6;
}

// Gives an accepted TCP connection the options that the framework's own listener has, which
// the connections accepted there inherit: TCP_NODELAY; TCP_USER_TIMEOUT, the framework's
// default for servers (20 s; the programs leave the keepalive settings that would change it
// alone), by which the system ends a connection whose peer has not acknowledged what was sent
// to it within that time, where TCP's own retries would keep it for about a quarter of an hour;
// and SO_ZEROCOPY (zero-copy sends allowed, which the framework does not make by default).
// They are set on each connection rather than on the listener, so that every listener gets
// them, whoever opened it, and so do connections queued before accepting began.
void SetConnectionOptions(int fd) {
  const int one = 1;
  const int user_timeout_ms = 20000;
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &user_timeout_ms, sizeof(user_timeout_ms));
  (void)::setsockopt(fd, SOL_SOCKET, SO_ZEROCOPY, &one, sizeof(one));
}

}  // namespace

base::Status ConnServer::Accept(const base::Context& ctx, int listen_fd) {
  if (!server_) return base::Err("progutil.grpcserver.ConnServer.Serve not started");
  base::UniqueFd epoll(::epoll_create1(EPOLL_CLOEXEC));
  if (!epoll) return base::Err(std::string("epoll_create1: ") + std::strerror(errno));
  // The stop's eventfd stays readable once written; the listener is watched while accepting
  // does not pause.
  for (auto [fd, id] : {std::pair{wake_.get(), kWakeId}, std::pair{listen_fd, kListenerId}}) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = id;
    if (::epoll_ctl(epoll.get(), EPOLL_CTL_ADD, fd, &ev) != 0) {
      return base::Err(std::string("epoll_ctl: ") + std::strerror(errno));
    }
  }
  const bool tcp = IsInternetSocket(listen_fd);  // a Unix socket's connections get no options
  // The end of ctx ends accepting, and wakes every Serve and Accept of the server.
  base::OnDoneHandle on_done = ctx.OnDone([this] {
    std::lock_guard lock(mu_);
    stopping_ = true;
    uint64_t one = 1;
    (void)!::write(wake_.get(), &one, sizeof(one));
  });
  AcceptPause pause;
  base::TimePoint resume{};  // after an accept error that passes, accepting waits until then
  bool watched = true;       // the listener's events are watched (not while accepting waits)
  bool shed = false;         // the last failed accept closed a waiting connection
  Waiting waiting(epoll.get(), max_waiting_);
  std::array<epoll_event, 64> events;
  for (;;) {
    base::TimePoint now = base::Clock::now();
    waiting.Expire(now);
    const bool listening = now >= resume;
    if (listening != watched) {
      epoll_event ev{};
      ev.events = listening ? uint32_t{EPOLLIN} : 0;
      ev.data.u64 = kListenerId;
      (void)::epoll_ctl(epoll.get(), EPOLL_CTL_MOD, listen_fd, &ev);
      watched = listening;
    }
    std::optional<base::TimePoint> until = waiting.NextDeadline();
    if (!listening) until = until ? std::min(*until, resume) : resume;
    const int n = ::epoll_wait(epoll.get(), events.data(), static_cast<int>(events.size()),
                               PollTimeout(until, now));
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Err(std::string("epoll_wait: ") + std::strerror(errno));
    }
    const auto polled = std::span(events.data(), static_cast<size_t>(n));
    bool readable = false;  // the listener
    bool stop = false;
    for (const epoll_event& ev : polled) {
      stop = stop || ev.data.u64 == kWakeId;
      readable = readable || ev.data.u64 == kListenerId;
    }
    for (size_t i = 0; !stop && i < polled.size(); ++i) {
      const epoll_event& ev = polled[i];
      if (ev.data.u64 < kFirstConn) continue;
      stop = !waiting.Take(ev.data.u64, ev.events, [this](int fd) { return HandOver(fd); });
    }
    if (stop) break;
    if (!readable) continue;
    int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      int err = errno;
      const AcceptVerdict verdict = JudgeAcceptError(err);
      if (verdict == AcceptVerdict::kSkip) continue;
      if (verdict == AcceptVerdict::kEnd) {
        return base::Err(std::string("accept: ") + std::strerror(err));
      }
      // Out of descriptors with connections waiting: the one that has waited longest makes
      // room, once in a row, so that connections still in the queue are taken and judged.
      if ((err == EMFILE || err == ENFILE) && !shed && waiting.CloseOldest()) {
        shed = true;
        continue;
      }
      shed = false;
      resume = base::Clock::now() + pause.Next();
      continue;
    }
    pause.Reset();
    shed = false;
    if (tcp) SetConnectionOptions(fd);
    if (preface_deadline_ > base::Duration::zero()) {
      waiting.Add(fd, base::Clock::now() + preface_deadline_);
    } else if (!HandOver(fd)) {
      break;
    }
  }
  on_done.Stop();
  return base::Ok();
}

bool ConnServer::HandOver(int fd) {
  std::lock_guard lock(mu_);
  if (stopping_) {
    ::close(fd);
    return false;
  }
  grpc::AddInsecureChannelFromFd(server_.get(), fd);
  return true;
}

void ConnServer::Shutdown(base::Duration grace) {
  ShutdownBy(std::chrono::system_clock::now() +
             std::chrono::duration_cast<std::chrono::system_clock::duration>(grace));
}
void ConnServer::GracefulStop() { ShutdownBy(std::nullopt); }
void ConnServer::Stop() { Shutdown({}); }

void ConnServer::ShutdownBy(std::optional<std::chrono::system_clock::time_point> deadline) {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    uint64_t one = 1;
    if (wake_) (void)!::write(wake_.get(), &one, sizeof(one));
  }
  std::lock_guard lock(shutdown_mu_);
  if (!server_ || shut_) return;
  if (deadline) {
    server_->Shutdown(*deadline);
  } else {
    server_->Shutdown();
  }
  server_->Wait();
  shut_ = true;
}

}  // namespace progutil::grpcserver
