#include "pellix/tessary/nmap/exec.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "base/oserror.h"

extern char** environ;

namespace pellix::tessary::nmap {
namespace {

base::Error SysError(std::string_view op, const std::string& path, int err) {
  return base::Error(std::string(op) + " " + path + ": " + base::ErrnoText(err));
}

// A descriptor closed when it goes out of scope.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { Close(); }
  int get() const { return fd_; }
  bool open() const { return fd_ >= 0; }
  void Reset(int fd) {
    Close();
    fd_ = fd;
  }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

// The spawn settings of one child: /dev/null as standard input, the pipes' writing ends as its
// standard output and error, no other descriptor, its own process group, default signals,
// nothing blocked.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  SpawnSetup(int out, int err) {
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out, 1);
    posix_spawn_file_actions_adddup2(&actions, err, 2);
    // Nothing else of the program's reaches the child: libraries open descriptors without
    // close-on-exec (libcurl's sockets, say), and nmap would hold them open.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    posix_spawnattr_init(&attr);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    sigdelset(&all, SIGKILL);
    sigdelset(&all, SIGSTOP);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(
        &attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
};

// Reads what is there; false at the end of the stream or on an error.
bool Drain(int fd, std::string& into) {
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      into.append(buf, static_cast<size_t>(n));
      if (static_cast<size_t>(n) < sizeof buf) return true;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) return true;
    return false;
  }
}

}  // namespace

std::optional<std::string> LookPath(std::string_view name) {
  const char* env = std::getenv("PATH");
  std::string_view path = env != nullptr ? env : "";
  while (!path.empty()) {
    size_t colon = path.find(':');
    std::string_view dir = path.substr(0, colon);
    path = colon == std::string_view::npos ? std::string_view() : path.substr(colon + 1);
    if (dir.empty() || dir.front() != '/') continue;
    std::string file(dir);
    if (file.back() != '/') file += '/';
    file += name;
    struct stat st;
    if (::stat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0) {
      return file;
    }
  }
  return std::nullopt;
}

base::Result<Output> Run(const base::Context& ctx, const std::string& path,
                         const std::vector<std::string>& args) {
  if (ctx.Done()) return base::Err(*ctx.Err());
  int outp[2], errp[2];
  if (::pipe2(outp, O_CLOEXEC) != 0) return base::Err(SysError("pipe", path, errno));
  Fd outRead(outp[0]), outWrite(outp[1]);
  if (::pipe2(errp, O_CLOEXEC) != 0) return base::Err(SysError("pipe", path, errno));
  Fd errRead(errp[0]), errWrite(errp[1]);
  Fd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake.open()) return base::Err(SysError("eventfd", path, errno));

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(path.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid;
  {
    SpawnSetup setup(outWrite.get(), errWrite.get());
    int rc = ::posix_spawn(&pid, path.c_str(), &setup.actions, &setup.attr, argv.data(), environ);
    if (rc != 0) return base::Err(SysError("exec", path, rc));
  }
  outWrite.Close();
  errWrite.Close();
  // The child is not reaped before this function does it, so its pid names it until then.
  Fd exited(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  bool reaped = false;
  auto reap = [&] {
    int status;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    reaped = true;
  };
  if (!exited.open()) {
    int err = errno;
    ::kill(-pid, SIGKILL);
    reap();
    return base::Err(SysError("pidfd_open", path, err));
  }
  ::fcntl(outRead.get(), F_SETFL, O_NONBLOCK);
  ::fcntl(errRead.get(), F_SETFL, O_NONBLOCK);
  base::OnDoneHandle onDone = ctx.OnDone([fd = wake.get()] {
    uint64_t one = 1;
    (void)::write(fd, &one, sizeof one);
  });

  Output result;
  while (outRead.open() || errRead.open() || !reaped) {
    pollfd fds[4];
    int n = 0;
    fds[n++] = {wake.get(), POLLIN, 0};
    if (!reaped) fds[n++] = {exited.get(), POLLIN, 0};
    if (outRead.open()) fds[n++] = {outRead.get(), POLLIN, 0};
    if (errRead.open()) fds[n++] = {errRead.get(), POLLIN, 0};
    if (::poll(fds, n, -1) < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      if (!reaped) {
        ::kill(-pid, SIGKILL);
        reap();
      }
      return base::Err(SysError("poll", path, err));
    }
    if (fds[0].revents != 0) {
      // The caller's scope ended: the child and whatever it started go at once.
      if (!reaped) {
        ::kill(-pid, SIGKILL);
        reap();
      }
      return base::Err(ctx.Err().value_or(base::Canceled()));
    }
    for (int i = 1; i < n; ++i) {
      if (fds[i].revents == 0) continue;
      if (fds[i].fd == exited.get()) {
        reap();
      } else if (fds[i].fd == outRead.get()) {
        if (!Drain(outRead.get(), result.out)) outRead.Close();
      } else if (fds[i].fd == errRead.get()) {
        if (!Drain(errRead.get(), result.err)) errRead.Close();
      }
    }
  }
  return result;
}

}  // namespace pellix::tessary::nmap
