#include "progutil/grpcserver/connserver.h"

#include <grpcpp/server_posix.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <limits>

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

void ConnServer::SetFirstBytesDeadline(base::Duration deadline, size_t max_waiting) {
  first_bytes_ = deadline;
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

// The connections that an accepting task has accepted and not yet handed over, oldest first
// (their deadlines come in the same order), each closed when it leaves without being handed
// over.
class Waiting {
 public:
  explicit Waiting(size_t max) : max_(max) {}

  // Closes the connection that has waited longest; false when none waits.
  bool CloseOldest() {
    if (conns_.empty()) return false;
    conns_.pop_front();
    return true;
  }
  void Add(int fd, base::TimePoint deadline) {
    if (conns_.size() >= max_) CloseOldest();
    conns_.push_back({base::UniqueFd(fd), deadline});
  }
  // Closes the connections whose deadline has passed at now.
  void Expire(base::TimePoint now) {
    while (!conns_.empty() && conns_.front().deadline <= now) conns_.pop_front();
  }
  std::optional<base::TimePoint> NextDeadline() const {
    if (conns_.empty()) return std::nullopt;
    return conns_.front().deadline;
  }
  // Appends a poll entry for each connection, in order.
  void Watch(std::vector<pollfd>& fds) const {
    for (const Conn& c : conns_) fds.push_back({c.fd.get(), POLLIN, 0});
  }
  // Takes the results of polling the entries Watch appended (from polled on): a connection
  // with bytes to read is given to hand_over, one whose peer has ended or reset it is closed.
  // False once hand_over returned false (the connection is then its).
  template <typename F>
  bool Take(const pollfd* polled, F&& hand_over) {
    bool go_on = true;
    size_t kept = 0;
    for (size_t i = 0; i < conns_.size(); ++i) {
      if (go_on && polled[i].revents != 0 && Leaves(conns_[i], hand_over, go_on)) continue;
      if (kept != i) conns_[kept] = std::move(conns_[i]);  // closes one that left there
      ++kept;
    }
    conns_.erase(conns_.begin() + static_cast<std::ptrdiff_t>(kept), conns_.end());
    return go_on;
  }

 private:
  struct Conn {
    base::UniqueFd fd;
    base::TimePoint deadline;
  };
  // A connection that poll reported: true once it is handed over (its descriptor released) or
  // ended by its peer without a word; false while it has nothing to read yet.
  template <typename F>
  static bool Leaves(Conn& c, F& hand_over, bool& go_on) {
    char b;
    ssize_t n = ::recv(c.fd.get(), &b, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return false;
    if (n > 0) go_on = hand_over(c.fd.release());
    return true;
  }

  size_t max_;
  std::deque<Conn> conns_;
};

// Milliseconds from now until until (rounded up), for poll; -1 (no end) without until.
int PollTimeout(std::optional<base::TimePoint> until, base::TimePoint now) {
  if (!until) return -1;
  if (*until <= now) return 0;
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(*until - now).count();
  return static_cast<int>(std::min<decltype(ms)>(ms, std::numeric_limits<int>::max()));
}

}  // namespace

base::Status ConnServer::Accept(const base::Context& ctx, int listen_fd) {
  if (!server_) return base::Err("progutil.grpcserver.ConnServer.Serve not started");
  // The end of ctx ends accepting, and wakes every Serve and Accept of the server.
  base::OnDoneHandle on_done = ctx.OnDone([this] {
    std::lock_guard lock(mu_);
    stopping_ = true;
    uint64_t one = 1;
    (void)!::write(wake_.get(), &one, sizeof(one));
  });
  AcceptPause pause;
  base::TimePoint resume{};  // after an accept error that passes, accepting waits until then
  bool shed = false;         // the last failed accept closed a waiting connection
  Waiting waiting(max_waiting_);
  std::vector<pollfd> fds;
  for (;;) {
    base::TimePoint now = base::Clock::now();
    waiting.Expire(now);
    const bool listening = now >= resume;
    fds.clear();
    // A negative descriptor is not polled: the listener while accepting pauses.
    fds.push_back({wake_.get(), POLLIN, 0});
    fds.push_back({listening ? listen_fd : -1, POLLIN, 0});
    waiting.Watch(fds);
    std::optional<base::TimePoint> until = waiting.NextDeadline();
    if (!listening) until = until ? std::min(*until, resume) : resume;
    int n = ::poll(fds.data(), fds.size(), PollTimeout(until, now));
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno != ENOMEM) return base::Err(std::string("poll: ") + std::strerror(errno));
      // The kernel's copy of a long poll set may want memory that is short for now.
      pollfd w = {wake_.get(), POLLIN, 0};
      (void)::poll(&w, 1, static_cast<int>(pause.Next().count()));
      continue;
    }
    if (fds[0].revents != 0) break;
    if (n == 0) continue;
    if (!waiting.Take(fds.data() + 2, [this](int fd) { return HandOver(fd); })) break;
    if (fds[1].revents == 0) continue;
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
    int one = 1;
    (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));  // fails for Unix
    if (first_bytes_ > base::Duration::zero()) {
      waiting.Add(fd, base::Clock::now() + first_bytes_);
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
