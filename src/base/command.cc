#include "base/command.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>

#include "base/oserror.h"

extern char** environ;

namespace base {
namespace {

void CloseFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// "killed", "terminated", "segmentation fault": the system's name of the signal in lower case.
std::string SignalName(int sig) {
  const char* s = ::sigdescr_np(sig);
  if (!s) return "signal " + std::to_string(sig);
  std::string name(s);
  for (char& c : name) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return name;
}

// The spawn settings every child gets: a process group of its own, no blocked signal, every
// signal at its default action (the parent may ignore SIGPIPE, which a child must not inherit).
struct SpawnAttr {
  posix_spawnattr_t attr;
  SpawnAttr() {
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(
        &attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    posix_spawnattr_setpgroup(&attr, 0);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr, &none);
    sigset_t all;
    sigfillset(&all);
    sigdelset(&all, SIGKILL);
    sigdelset(&all, SIGSTOP);
    posix_spawnattr_setsigdefault(&attr, &all);
  }
  ~SpawnAttr() { posix_spawnattr_destroy(&attr); }
};

struct FileActions {
  posix_spawn_file_actions_t fa;
  FileActions() { posix_spawn_file_actions_init(&fa); }
  ~FileActions() { posix_spawn_file_actions_destroy(&fa); }
};

// One output pipe being copied to its writer.
struct Stream {
  int fd = -1;
  Writer* writer = nullptr;
};

}  // namespace

Status Command::Run(const Context& ctx) const {
  if (auto e = ctx.Err()) return Err(*e);

  std::vector<std::string> argv_s = args.empty() ? std::vector<std::string>{path} : args;
  std::vector<char*> argv;
  argv.reserve(argv_s.size() + 1);
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);

  const bool shared = stdout_writer != nullptr && stdout_writer == stderr_writer;
  int out[2] = {-1, -1};
  int err[2] = {-1, -1};
  auto close_all = [&] {
    CloseFd(out[0]);
    CloseFd(out[1]);
    CloseFd(err[0]);
    CloseFd(err[1]);
  };
  if (stdout_writer && ::pipe2(out, O_CLOEXEC) != 0) return Err(OsError("pipe", "", errno));
  if (stderr_writer && !shared && ::pipe2(err, O_CLOEXEC) != 0) {
    int e = errno;
    close_all();
    return Err(OsError("pipe", "", e));
  }

  FileActions fa;
  posix_spawn_file_actions_addopen(&fa.fa, 0, "/dev/null", O_RDONLY, 0);
  if (stdout_writer) {
    posix_spawn_file_actions_adddup2(&fa.fa, out[1], 1);
  } else {
    posix_spawn_file_actions_addopen(&fa.fa, 1, "/dev/null", O_WRONLY, 0);
  }
  if (shared) {
    posix_spawn_file_actions_adddup2(&fa.fa, out[1], 2);
  } else if (stderr_writer) {
    posix_spawn_file_actions_adddup2(&fa.fa, err[1], 2);
  } else {
    posix_spawn_file_actions_addopen(&fa.fa, 2, "/dev/null", O_WRONLY, 0);
  }
  SpawnAttr attr;
  pid_t pid = -1;
  int rc = path.find('/') == std::string::npos
               ? ::posix_spawnp(&pid, path.c_str(), &fa.fa, &attr.attr, argv.data(), environ)
               : ::posix_spawn(&pid, path.c_str(), &fa.fa, &attr.attr, argv.data(), environ);
  CloseFd(out[1]);
  CloseFd(err[1]);
  if (rc != 0) {
    close_all();
    return Err(Error("exec " + path + ": " + ErrnoText(rc)));
  }

  // From here on the child exists; it is reaped at the end whatever happens.
  std::array<Stream, 2> streams{Stream{out[0], stdout_writer}, Stream{err[0], stderr_writer}};
  out[0] = err[0] = -1;
  int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  std::optional<OnDoneHandle> on_done;
  if (wake >= 0) {
    on_done.emplace(ctx.OnDone([wake] {
      uint64_t one = 1;
      [[maybe_unused]] ssize_t w = ::write(wake, &one, sizeof one);
    }));
  }

  bool exited = false;
  bool killed = false;
  bool abandoned = false;
  TimePoint kill_time{};
  std::optional<Error> copy_err;
  auto kill_group = [&] {
    if (killed) return;
    killed = true;
    kill_time = Clock::now();
    ::kill(-pid, SIGKILL);
  };
  auto has_exited = [&] {
    siginfo_t info{};
    return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
           info.si_pid == pid;
  };
  char buf[32 * 1024];

  for (;;) {
    const bool pipes_open = streams[0].fd >= 0 || streams[1].fd >= 0;
    if (exited && !pipes_open) break;
    if (!killed && ctx.Done()) kill_group();
    int timeout_ms = -1;
    if (pidfd < 0 && !exited) timeout_ms = 20;  // no pidfd: look for the exit now and then
    if (killed && pipes_open) {
      auto left = kill_time + wait_delay - Clock::now();
      if (left <= Duration::zero()) {
        for (auto& s : streams) CloseFd(s.fd);
        abandoned = true;
        continue;
      }
      auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
      if (timeout_ms < 0 || ms < timeout_ms) timeout_ms = static_cast<int>(ms);
    }

    std::array<pollfd, 4> fds{};
    size_t n = 0;
    int idx_stream[2] = {-1, -1};
    int idx_pid = -1;
    int idx_wake = -1;
    for (int i = 0; i < 2; ++i) {
      if (streams[i].fd < 0) continue;
      idx_stream[i] = static_cast<int>(n);
      fds[n++] = pollfd{streams[i].fd, POLLIN, 0};
    }
    if (!exited && pidfd >= 0) {
      idx_pid = static_cast<int>(n);
      fds[n++] = pollfd{pidfd, POLLIN, 0};
    }
    if (!killed && wake >= 0) {
      idx_wake = static_cast<int>(n);
      fds[n++] = pollfd{wake, POLLIN, 0};
    }
    int r = ::poll(fds.data(), n, timeout_ms);
    if (r < 0) {
      if (errno == EINTR) continue;
      // Nothing sensible is left to wait on: end the child and stop reading.
      kill_group();
      for (auto& s : streams) CloseFd(s.fd);
      abandoned = true;
      break;
    }
    if (idx_wake >= 0 && fds[idx_wake].revents) kill_group();
    if (idx_pid >= 0 && fds[idx_pid].revents) exited = true;
    if (pidfd < 0 && !exited) exited = has_exited();
    for (int i = 0; i < 2; ++i) {
      if (idx_stream[i] < 0 || !fds[idx_stream[i]].revents) continue;
      Stream& s = streams[i];
      ssize_t got = ::read(s.fd, buf, sizeof buf);
      if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (got <= 0) {
        CloseFd(s.fd);
        continue;
      }
      auto w = s.writer->Write(buf, static_cast<size_t>(got));
      if (!w) {
        if (!copy_err) copy_err = w.error();
        CloseFd(s.fd);
      }
    }
  }

  on_done.reset();
  for (auto& s : streams) CloseFd(s.fd);
  CloseFd(wake);
  int status = 0;
  pid_t w;
  do {
    w = ::waitpid(pid, &status, 0);
  } while (w < 0 && errno == EINTR);
  CloseFd(pidfd);
  if (w < 0) return Err(OsError("wait", "", errno));

  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
    if (abandoned) {
      Error cause = ctx.Err().value_or(Error("exec: wait failed"));
      return Err(cause.WrapAs("exec: output still open after the kill"));
    }
    if (copy_err) return Err(*copy_err);
    return Ok();
  }
  if (WIFSIGNALED(status)) {
    int sig = WTERMSIG(status);
    std::string text = "signal: " + SignalName(sig);
    if (WCOREDUMP(status)) text += " (core dumped)";
    if (killed && sig == SIGKILL) {
      if (auto cause = ctx.Err()) return Err(cause->WrapAs(text));
    }
    return Err(Error::WithDetail(std::make_shared<ExitStatus>(-1, sig), text));
  }
  int code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return Err(Error::WithDetail(std::make_shared<ExitStatus>(code, 0),
                               "exit status " + std::to_string(code)));
}

}  // namespace base
