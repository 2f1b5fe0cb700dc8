#include "progutil/grpcserver/connserver.h"

#include <grpcpp/server_posix.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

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
  for (;;) {
    pollfd fds[2] = {{listen_fd, POLLIN, 0}, {wake_.get(), POLLIN, 0}};
    int n = ::poll(fds, 2, -1);
    if (n < 0 && errno != EINTR) return base::Err(std::string("poll: ") + std::strerror(errno));
    if (fds[1].revents != 0) break;
    if (n <= 0 || fds[0].revents == 0) continue;
    int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      int err = errno;
      const AcceptVerdict verdict = JudgeAcceptError(err);
      if (verdict == AcceptVerdict::kSkip) continue;
      if (verdict == AcceptVerdict::kEnd) {
        return base::Err(std::string("accept: ") + std::strerror(err));
      }
      pollfd w = {wake_.get(), POLLIN, 0};
      (void)::poll(&w, 1, static_cast<int>(pause.Next().count()));
      continue;
    }
    pause.Reset();
    int one = 1;
    (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));  // fails for Unix
    std::lock_guard lock(mu_);
    if (stopping_) {
      ::close(fd);
      break;
    }
    grpc::AddInsecureChannelFromFd(server_.get(), fd);
  }
  on_done.Stop();
  return base::Ok();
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
