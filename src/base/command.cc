#include "base/command.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>

#include "base/child.h"

namespace base {
namespace {

// Reads what pipe i holds (poll found it readable) and hands it on; closes the pipe at its end,
// on a read error, or when its writer fails.
void ReadPipe(Child& c, size_t i, char* buf, size_t size) {
  ssize_t got = ::read(c.pipe(i).get(), buf, size);
  if (got < 0 && (errno == EINTR || errno == EAGAIN)) return;
  if (got <= 0 || !c.Deliver(i, buf, static_cast<size_t>(got))) c.pipe(i).reset();
}

// The descriptors of one poll, and where each of the run's is among them (-1: not watched).
struct PollSet {
  std::array<pollfd, 4> fds{};
  size_t n = 0;
  int Watch(int fd, bool on) {
    if (!on || fd < 0) return -1;
    fds[n] = pollfd{fd, POLLIN, 0};
    return static_cast<int>(n++);
  }
  bool Ready(int at) const { return at >= 0 && fds[at].revents != 0; }
};

// Milliseconds for poll until left has passed, or until the earlier of that and timeout_ms.
int PollTimeout(int timeout_ms, Duration left) {
  const int ms = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
  return timeout_ms < 0 ? ms : std::min(timeout_ms, ms);
}

// Copies the pipes until the child has exited and both pipes have ended (or, with an exit grace,
// have been closed at let_go_at()). wake becomes readable when ctx ends: the group is then
// killed, and the pipes are given up at abandon_at().
Status PollLoop(const Context& ctx, Child& c, int wake, const std::string& path) {
  bool exited = false;
  char buf[32 * 1024];
  for (;;) {
    const bool open = c.pipe(0) || c.pipe(1);
    if (exited && !open) return Ok();
    if (!c.killed() && ctx.Done()) c.Kill();
    int timeout_ms = -1;
    if (c.killed() && open) {
      auto left = c.abandon_at() - Clock::now();
      if (left <= Duration::zero()) {
        c.Abandon();
        continue;
      }
      timeout_ms = PollTimeout(timeout_ms, left);
    }
    if (exited && open && c.let_go_at()) {
      auto left = *c.let_go_at() - Clock::now();
      if (left <= Duration::zero()) {
        for (size_t i = 0; i < 2; ++i) c.pipe(i).reset();
        continue;
      }
      timeout_ms = PollTimeout(timeout_ms, left);
    }
    PollSet set;
    const int at_pipe[2] = {set.Watch(c.pipe(0).get(), true), set.Watch(c.pipe(1).get(), true)};
    const int at_exit = set.Watch(c.pidfd().get(), !exited);
    const int at_wake = set.Watch(wake, !c.killed());
    if (::poll(set.fds.data(), set.n, timeout_ms) < 0) {
      if (errno == EINTR) continue;
      return Err(RunError("poll", path, errno));
    }
    if (set.Ready(at_wake)) c.Kill();
    if (set.Ready(at_exit)) {
      exited = true;
      c.Exited();
    }
    for (size_t i = 0; i < 2; ++i) {
      if (set.Ready(at_pipe[i])) ReadPipe(c, i, buf, sizeof buf);
    }
  }
}

}  // namespace

Status Command::Run(const Context& ctx) const {
  if (auto e = ctx.Err()) return Err(*e);
  UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake) return Err(RunError("eventfd", path, errno));
  auto child = Child::Start(*this);
  if (!child) return Err(child.error());
  Status copied;
  {
    OnDoneHandle on_done = ctx.OnDone([fd = wake.get()] {
      uint64_t one = 1;
      [[maybe_unused]] ssize_t w = ::write(fd, &one, sizeof one);
    });
    copied = PollLoop(ctx, **child, wake.get(), path);
  }
  // A failed poll leaves the child to the destructor, which kills and reaps it.
  if (!copied) return copied;
  return (*child)->Finish(ctx);
}

}  // namespace base
