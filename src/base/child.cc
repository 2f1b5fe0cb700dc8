#include "base/child.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "base/oserror.h"
#include "base/process.h"

extern char** environ;

namespace base {
namespace {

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

// The child's descriptors: standard input on /dev/null, standard output and error on the given
// pipe ends (/dev/null for -1), and nothing else of the program's: libraries open descriptors
// without close-on-exec (libcurl's sockets, say), and a child would hold them open.
struct FileActions {
  posix_spawn_file_actions_t fa;
  FileActions(int out, int err) {
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    Output(1, out);
    Output(2, err);
    posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  }
  ~FileActions() { posix_spawn_file_actions_destroy(&fa); }
  void Output(int target, int fd) {
    if (fd >= 0) {
      posix_spawn_file_actions_adddup2(&fa, fd, target);
    } else {
      posix_spawn_file_actions_addopen(&fa, target, "/dev/null", O_WRONLY, 0);
    }
  }
};

// The whole argument vector, the program's own first word included; {path} when args is empty.
std::vector<std::string> ArgumentVector(const Command& cmd) {
  return cmd.args.empty() ? std::vector<std::string>{cmd.path} : cmd.args;
}

}  // namespace

Error RunError(std::string_view op, std::string_view path, int err) {
  return Error(std::string(op) + " " + std::string(path) + ": " + ErrnoText(err));
}

Child::Child(const Command& cmd)
    : path_(cmd.path), wait_delay_(cmd.wait_delay), exit_grace_(cmd.exit_grace) {}

Result<std::unique_ptr<Child>> Child::Start(const Command& cmd) {
  std::unique_ptr<Child> c(new Child(cmd));
  const bool shared = cmd.stdout_writer != nullptr && cmd.stdout_writer == cmd.stderr_writer;
  c->writers_ = {cmd.stdout_writer, shared ? nullptr : cmd.stderr_writer};
  std::array<UniqueFd, 2> write_ends;
  for (size_t i = 0; i < 2; ++i) {
    if (c->writers_[i] == nullptr) continue;
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) return Err(RunError("pipe", cmd.path, errno));
    c->pipes_[i].reset(p[0]);
    write_ends[i].reset(p[1]);
  }

  std::vector<std::string> argv_s = ArgumentVector(cmd);
  std::vector<char*> argv;
  argv.reserve(argv_s.size() + 1);
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  FileActions fa(write_ends[0].get(), shared ? write_ends[0].get() : write_ends[1].get());
  SpawnAttr attr;
  pid_t pid = -1;
  const char* file = cmd.path.c_str();
  int rc = cmd.path.find('/') == std::string::npos
               ? ::posix_spawnp(&pid, file, &fa.fa, &attr.attr, argv.data(), environ)
               : ::posix_spawn(&pid, file, &fa.fa, &attr.attr, argv.data(), environ);
  if (rc != 0) return Err(RunError("exec", cmd.path, rc));

  // From here on the child exists: the destructor kills and reaps it unless Finish does.
  c->pid_ = pid;
  c->pidfd_.reset(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  if (!c->pidfd_) return Err(RunError("pidfd_open", cmd.path, errno));
  return c;
}

Child::~Child() {
  if (pid_ < 0 || reaped_) return;
  ::kill(-pid_, SIGKILL);
  while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
  }
}

bool Child::Deliver(size_t i, const char* data, size_t n) {
  auto w = writers_[i]->Write(data, n);
  if (w) return true;
  if (!copy_err_) copy_err_ = w.error();
  return false;
}

void Child::Kill() {
  if (killed_ || reaped_) return;
  killed_ = true;
  kill_time_ = Clock::now();
  ::kill(-pid_, SIGKILL);
}

void Child::Abandon() {
  abandoned_ = true;
  for (auto& p : pipes_) p.reset();
}

void Child::Exited() {
  if (!exit_time_ && !killed_) exit_time_ = Clock::now();
}

std::optional<TimePoint> Child::let_go_at() const {
  if (!exit_grace_ || !exit_time_) return std::nullopt;
  return *exit_time_ + *exit_grace_;
}

Status Child::Finish(const Context& ctx) {
  int status = 0;
  pid_t w;
  do {
    w = ::waitpid(pid_, &status, 0);
  } while (w < 0 && errno == EINTR);
  const int wait_err = errno;
  reaped_ = true;  // or gone for good: a second wait could only fail the same way
  if (w < 0) return Err(RunError("wait", path_, wait_err));

  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
    if (abandoned_) {
      return Err(ctx.Err().value_or(Canceled()).WrapAs("exec: output still open after the kill"));
    }
    if (copy_err_) return Err(*copy_err_);
    return Ok();
  }
  if (WIFSIGNALED(status)) {
    int sig = WTERMSIG(status);
    std::string text = "signal: " + SignalName(sig);
    if (WCOREDUMP(status)) text += " (core dumped)";
    if (killed_ && sig == SIGKILL) {
      if (auto cause = ctx.Err()) return Err(cause->WrapAs(text));
    }
    return Err(Error::WithDetail(std::make_shared<ExitStatus>(-1, sig), text));
  }
  int code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return Err(Error::WithDetail(std::make_shared<ExitStatus>(code, 0),
                               "exit status " + std::to_string(code)));
}

}  // namespace base
