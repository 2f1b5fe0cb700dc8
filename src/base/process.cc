#include "base/process.h"

#include <fcntl.h>
#include <malloc.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <map>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "base/thread.h"

namespace base {
namespace {

// Writes all of data to fd, retrying after interruptions and short writes.
void WriteAll(int fd, const char* data, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, data, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return;
    }
    data += w;
    n -= static_cast<size_t>(w);
  }
}

// The write end of the signal pipe; set once before the first handler is installed.
int g_signal_fd = -1;

extern "C" void OnSignal(int signo) {
  const int saved = errno;
  const unsigned char b = static_cast<unsigned char>(signo);
  // Non-blocking: when the pipe is full the arrival is dropped.
  [[maybe_unused]] ssize_t w = ::write(g_signal_fd, &b, 1);
  errno = saved;
}

}  // namespace

struct SignalWatcher::Entry {
  Callback fn;
  std::vector<int> signals;
  // Held while fn runs; recursive so that fn may stop its own watcher.
  std::recursive_mutex mu;
  bool active = true;  // guarded by mu
};

namespace {

// The process's signal state. Created on first use and never destroyed (a handler may run at
// any time); its signal thread runs only while some watcher is installed.
class Registry {
 public:
  static Registry& Get() {
    static Registry* r = new Registry();
    return *r;
  }

  Status Add(const std::shared_ptr<SignalWatcher::Entry>& e) {
    std::lock_guard lock(mu_);
    if (Status s = StartLocked(); !s) return s;
    for (int sig : e->signals) {
      auto& list = watchers_[sig];
      if (list.empty()) {
        struct sigaction sa {};
        sa.sa_handler = OnSignal;
        sigemptyset(&sa.sa_mask);
        sa.sa_flags = SA_RESTART;
        if (::sigaction(sig, &sa, nullptr) != 0) {
          Error err("base.SignalWatcher.Install signal " + std::to_string(sig) + ": " +
                    std::strerror(errno));
          RemoveLocked(e);
          return Err(err);
        }
      }
      list.push_back(e);
    }
    return Ok();
  }

  // Once the last watcher is gone the signal thread is told to end and joined (unless this is
  // that thread, in a callback: then the next start or the exit joins it), so that no thread of
  // this registry outlives the watchers.
  void Remove(const std::shared_ptr<SignalWatcher::Entry>& e) {
    std::thread ended;
    {
      std::lock_guard lock(mu_);
      RemoveLocked(e);
      if (watchers_.empty() && started_) {
        const unsigned char quit = kQuit;
        [[maybe_unused]] ssize_t w = ::write(g_signal_fd, &quit, 1);
        started_ = false;
        if (thread_.get_id() != std::this_thread::get_id()) ended = std::move(thread_);
      }
    }
    if (ended.joinable()) ended.join();
  }

 private:
  Registry() = default;

  Status StartLocked() {
    if (started_) return Ok();
    if (read_fd_ < 0) {
      int fds[2];
      if (::pipe2(fds, O_CLOEXEC) != 0) {
        return Err(std::string("base.SignalWatcher.Install pipe: ") + std::strerror(errno));
      }
      ::fcntl(fds[1], F_SETFL, ::fcntl(fds[1], F_GETFL) | O_NONBLOCK);
      read_fd_ = fds[0];
      g_signal_fd = fds[1];  // kept open for good: a handler may still be writing to it
    }
    // A thread that ended by itself in a callback of its own is joined here.
    if (thread_.joinable()) thread_.join();
    auto t = StartThread("base.SignalWatcher.Install", [this, rfd = read_fd_] { Loop(rfd); });
    if (!t) return Err(t.error());
    thread_ = std::move(*t);
    started_ = true;
    return Ok();
  }

  void RemoveLocked(const std::shared_ptr<SignalWatcher::Entry>& e) {
    for (int sig : e->signals) {
      auto it = watchers_.find(sig);
      if (it == watchers_.end()) continue;
      auto& list = it->second;
      std::erase(list, e);
      if (list.empty()) {
        watchers_.erase(it);
        struct sigaction sa {};
        sa.sa_handler = SIG_DFL;
        sigemptyset(&sa.sa_mask);
        ::sigaction(sig, &sa, nullptr);
      }
    }
  }

  void Loop(int rfd) {
    std::array<unsigned char, 64> buf;
    for (;;) {
      ssize_t n = ::read(rfd, buf.data(), buf.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      for (ssize_t i = 0; i < n; ++i) {
        if (buf[static_cast<size_t>(i)] == kQuit) return;
        Dispatch(buf[static_cast<size_t>(i)]);
      }
    }
  }

  void Dispatch(int sig) {
    std::vector<std::shared_ptr<SignalWatcher::Entry>> list;
    {
      std::lock_guard lock(mu_);
      auto it = watchers_.find(sig);
      if (it == watchers_.end()) return;
      list = it->second;
    }
    for (auto& e : list) {
      std::lock_guard lock(e->mu);
      if (e->active) e->fn(sig);
    }
  }

  // Written after the last watcher is removed; no signal has the number 0.
  static constexpr unsigned char kQuit = 0;

  std::mutex mu_;
  bool started_ = false;                                                        // guarded by mu_
  int read_fd_ = -1;                                                            // guarded by mu_
  std::thread thread_;                                                          // guarded by mu_
  std::map<int, std::vector<std::shared_ptr<SignalWatcher::Entry>>> watchers_;  // guarded by mu_
};

}  // namespace

void Invariant(std::string_view msg) {
  std::string line;
  line.reserve(msg.size() + 1);
  line.append(msg);
  line.push_back('\n');
  WriteAll(STDERR_FILENO, line.data(), line.size());
  ::_exit(2);
}

void ExitFatal() {
  std::cout.flush();
  std::cerr.flush();
  std::clog.flush();
  std::fflush(nullptr);
  ::_exit(1);
}

void IgnoreSigpipe() {
  struct sigaction sa {};
  sa.sa_handler = SIG_IGN;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGPIPE, &sa, nullptr);
}

void RaiseOpenFilesLimit() {
  struct rlimit lim {};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur >= lim.rlim_max) return;
  lim.rlim_cur = lim.rlim_max;
  (void)::setrlimit(RLIMIT_NOFILE, &lim);
}

void KeepFreedMemory() {
  mallopt(M_TRIM_THRESHOLD, 8 << 20);
  mallopt(M_MMAP_THRESHOLD, 4 << 20);
  // Every thread otherwise gets a heap of its own (up to 8 per core), each keeping its share.
  mallopt(M_ARENA_MAX, 8);
}

bool GiveBackFreedMemory(size_t keep) {
  if (mallinfo2().fordblks <= keep) return false;
  malloc_trim(0);
  return true;
}

Result<std::unique_ptr<SignalWatcher>> SignalWatcher::Install(std::span<const int> signals,
                                                              Callback fn) {
  if (signals.empty()) {
    return Err("base.SignalWatcher.Install no signals", ErrorKind::kInvalidArgument);
  }
  if (!fn) return Err("base.SignalWatcher.Install nil callback", ErrorKind::kInvalidArgument);
  auto e = std::make_shared<Entry>();
  for (int sig : signals) {
    if (sig <= 0 || sig >= NSIG || sig == SIGKILL || sig == SIGSTOP) {
      return Err("base.SignalWatcher.Install invalid signal " + std::to_string(sig),
                 ErrorKind::kInvalidArgument);
    }
    if (std::find(e->signals.begin(), e->signals.end(), sig) == e->signals.end()) {
      e->signals.push_back(sig);
    }
  }
  e->fn = std::move(fn);
  if (Status s = Registry::Get().Add(e); !s) return Err(s.error());
  return std::unique_ptr<SignalWatcher>(new SignalWatcher(std::move(e)));
}

Result<std::unique_ptr<SignalWatcher>> SignalWatcher::Notify(Chan<int> ch,
                                                             std::span<const int> signals) {
  return Install(signals, [ch = std::move(ch)](int sig) { ch.TrySend(sig); });
}

SignalWatcher::~SignalWatcher() { Stop(); }

void SignalWatcher::Stop() {
  Registry::Get().Remove(entry_);
  // Waits for a callback running on the signal thread, unless this is that callback.
  std::lock_guard lock(entry_->mu);
  entry_->active = false;
}

std::string SignalName(int signo) {
  const char* s = ::sigdescr_np(signo);
  if (!s) return "signal " + std::to_string(signo);
  std::string name(s);
  for (char& c : name) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return name;
}

}  // namespace base
