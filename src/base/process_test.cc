#include "base/process.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "asyncio/procstat.h"

namespace base {
namespace {

using namespace std::chrono_literals;
using ::testing::ExitedWithCode;
using ::testing::KilledBySignal;
using ::testing::StrEq;

// Collects the signals a watcher's callback receives.
class Received {
 public:
  SignalWatcher::Callback Fn() {
    return [this](int sig) {
      std::lock_guard lock(mu_);
      sigs_.push_back(sig);
      thread_ = std::this_thread::get_id();
      cv_.notify_all();
    };
  }
  // Waits (bounded) until n signals arrived; returns what arrived.
  std::vector<int> Wait(size_t n) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, 5s, [&] { return sigs_.size() >= n; });
    return sigs_;
  }
  std::thread::id Thread() {
    std::lock_guard lock(mu_);
    return thread_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<int> sigs_;
  std::thread::id thread_;
};

class ProcessDeathTest : public ::testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(ProcessDeathTest, InvariantWritesOneLineAndExitsTwoWithoutExitHandlers) {
  EXPECT_EXIT(
      {
        std::atexit([] { std::fputs("exit handler ran\n", stderr); });
        Invariant("device.Manager duplicate device");
      },
      ExitedWithCode(2), StrEq("device.Manager duplicate device\n"));
}

// The process's resident memory, in bytes.
long Resident() { return static_cast<long>(asyncio::RssBytes()); }

TEST_F(ProcessDeathTest, FreedMemoryBelowBlocksInUseGoesBackOnceOverTheBound) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizer's allocator keeps freed memory its own way";
#endif
  auto run = [] {
    KeepFreedMemory();
    // 128 MiB in blocks of 64 KiB, each followed by a small block that stays: the large
    // ones, once freed, lie below blocks in use, which the allocator does not give back.
    constexpr size_t kBlock = 64 << 10;
    std::vector<char*> large, small;
    for (int i = 0; i < 2048; ++i) {
      large.push_back(static_cast<char*>(std::malloc(kBlock)));
      std::memset(large.back(), 1, kBlock);
      small.push_back(static_cast<char*>(std::malloc(64)));
    }
    const long in_use = Resident();
    for (char* p : large) std::free(p);
    const long freed = Resident();
    const bool under = GiveBackFreedMemory(256 << 20);  // more than is free: nothing
    const long kept = Resident();
    const bool over = GiveBackFreedMemory(64 << 20);
    const long after = Resident();
    for (char* p : small) std::free(p);
    std::fprintf(stderr, "in use %ld, freed %ld, kept %ld, after %ld\n", in_use, freed, kept,
                 after);
    const long slack = 16 << 20;
    const bool ok = !under && over && freed > in_use - slack && kept > in_use - slack &&
                    after < in_use - (96 << 20);
    std::_Exit(ok ? 0 : 1);
  };
  EXPECT_EXIT(run(), ExitedWithCode(0), "");
}

TEST_F(ProcessDeathTest, ExitFatalFlushesAndExitsOne) {
  EXPECT_EXIT(
      {
        std::atexit([] { std::fputs("exit handler ran\n", stderr); });
        std::setvbuf(stderr, nullptr, _IOFBF, 4096);
        std::fputs("level=fatal msg=\"run error\"\n", stderr);
        ExitFatal();
      },
      ExitedWithCode(1), StrEq("level=fatal msg=\"run error\"\n"));
}

TEST_F(ProcessDeathTest, IgnoreSigpipeTurnsBrokenPipeIntoAnError) {
  auto write_to_closed_pipe = [] {
    int fds[2];
    if (pipe(fds) != 0) _exit(3);
    close(fds[0]);
    ssize_t n = write(fds[1], "x", 1);
    _exit(n < 0 && errno == EPIPE ? 0 : 4);
  };
  EXPECT_EXIT(write_to_closed_pipe(), KilledBySignal(SIGPIPE), "");
  EXPECT_EXIT(
      {
        IgnoreSigpipe();
        write_to_closed_pipe();
      },
      ExitedWithCode(0), "");
}

// Makes every later change of a resource limit of this process fail with EPERM (a seccomp
// filter on setrlimit, and on prlimit64 with a new limit); reading limits still works.
bool RefuseLimitChanges() {
  constexpr uint32_t kArgLow = offsetof(seccomp_data, args[2]);
  constexpr uint32_t kArgHigh = kArgLow + 4;
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_setrlimit, 6, 0),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_prlimit64, 0, 4),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, kArgLow),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 0, 0, 3),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, kArgHigh),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 0, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EPERM),
  };
  sock_fprog prog{static_cast<unsigned short>(std::size(filter)), filter};
  return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) == 0;
}

// What a child that starts with the given soft and hard limits of open files (and, with
// refused, cannot change limits) has as its soft limit after RaiseOpenFilesLimit: the child's
// exit status (0: it ran; 4: the filter could not be installed) and the limit.
struct Raised {
  int status = -1;
  rlim_t soft = 0;
};
Raised RaiseInChild(rlim_t soft, rlim_t hard, bool refused) {
  int p[2];
  if (pipe2(p, O_CLOEXEC) != 0) return {};
  // Only system calls between fork and _exit: safe beside the other tests' threads.
  const pid_t pid = fork();
  if (pid == 0) {
    rlimit lim{soft, hard};
    if (setrlimit(RLIMIT_NOFILE, &lim) != 0) _exit(3);
    if (refused && !RefuseLimitChanges()) _exit(4);
    RaiseOpenFilesLimit();
    if (getrlimit(RLIMIT_NOFILE, &lim) != 0) _exit(5);
    _exit(write(p[1], &lim.rlim_cur, sizeof lim.rlim_cur) == sizeof lim.rlim_cur ? 0 : 6);
  }
  close(p[1]);
  Raised r;
  if (pid > 0 && read(p[0], &r.soft, sizeof r.soft) != sizeof r.soft) r.soft = 0;
  close(p[0]);
  int ws = 0;
  if (pid > 0 && waitpid(pid, &ws, 0) == pid && WIFEXITED(ws)) r.status = WEXITSTATUS(ws);
  return r;
}

TEST(RaiseOpenFilesLimit, SoftGoesToHardUnlessTheChangeIsRefused) {
  struct Case {
    rlim_t soft, hard;
    bool refused;
    rlim_t want;
  } cases[] = {
      {100, 200, false, 200},
      {200, 200, false, 200},
      {100, 200, true, 100},  // the process goes on with the limit it had
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.soft << "/" << c.hard << (c.refused ? " refused" : ""));
    const Raised r = RaiseInChild(c.soft, c.hard, c.refused);
    if (r.status == 4) GTEST_SKIP() << "no seccomp filter can be installed here";
    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(r.soft, c.want);
  }
}

TEST(SignalWatcher, DeliversEachWatchedSignalOnItsOwnThread) {
  Received got;
  auto w = SignalWatcher::Install({SIGUSR1, SIGUSR2}, got.Fn());
  ASSERT_TRUE(w.has_value()) << w.error().Text();
  ASSERT_EQ(raise(SIGUSR1), 0);
  ASSERT_EQ(got.Wait(1).size(), 1u);  // one at a time, so the order is known
  ASSERT_EQ(kill(getpid(), SIGUSR2), 0);
  EXPECT_EQ(got.Wait(2), (std::vector<int>{SIGUSR1, SIGUSR2}));
  EXPECT_NE(got.Thread(), std::this_thread::get_id());
  (*w)->Stop();
  (*w)->Stop();  // idempotent
}

TEST(SignalWatcher, SharedSignalReachesEveryWatcherUntilEachStops) {
  Received a, b;
  auto wa = SignalWatcher::Install({SIGUSR1}, a.Fn());
  auto wb = SignalWatcher::Install({SIGUSR1}, b.Fn());
  ASSERT_TRUE(wa.has_value() && wb.has_value());
  raise(SIGUSR1);
  EXPECT_EQ(a.Wait(1).size(), 1u);
  EXPECT_EQ(b.Wait(1).size(), 1u);

  wa->reset();  // destroying a watcher stops it; b still holds the handler
  raise(SIGUSR1);
  EXPECT_EQ(b.Wait(2).size(), 2u);
  EXPECT_EQ(a.Wait(1).size(), 1u);
}

TEST(SignalWatcher, ChannelDeliveryKeepsOnePendingSignal) {
  Chan<int> ch(1);
  auto w = SignalWatcher::Notify(ch, {SIGUSR2});
  ASSERT_TRUE(w.has_value());
  // Watchers of one signal are called in the order they were installed, so once this one has
  // seen all three arrivals the channel has been offered all three.
  Received seen;
  auto s = SignalWatcher::Install({SIGUSR2}, seen.Fn());
  ASSERT_TRUE(s.has_value());
  for (int i = 0; i < 3; ++i) raise(SIGUSR2);
  ASSERT_EQ(seen.Wait(3).size(), 3u);
  EXPECT_EQ(ch.Len(), 1u);  // the other two were dropped, not queued or blocked on
  EXPECT_EQ(ch.TryRecv(), std::optional<int>(SIGUSR2));
  (*w)->Stop();
  raise(SIGUSR2);
  ASSERT_EQ(seen.Wait(4).size(), 4u);
  EXPECT_EQ(ch.TryRecv(), std::nullopt);  // nothing after Stop
}

TEST(SignalWatcher, CallbackMayStopItsOwnWatcher) {
  std::unique_ptr<SignalWatcher> self;
  std::mutex mu;
  std::condition_variable cv;
  int calls = 0;
  auto w = SignalWatcher::Install({SIGUSR1}, [&](int) {
    std::lock_guard lock(mu);
    ++calls;
    self->Stop();
    cv.notify_all();
  });
  ASSERT_TRUE(w.has_value());
  self = std::move(*w);
  // Another watcher keeps the signal from killing the process once self has stopped.
  Received keep;
  auto k = SignalWatcher::Install({SIGUSR1}, keep.Fn());
  ASSERT_TRUE(k.has_value());
  raise(SIGUSR1);
  ASSERT_EQ(keep.Wait(1).size(), 1u);
  raise(SIGUSR1);
  ASSERT_EQ(keep.Wait(2).size(), 2u);
  std::lock_guard lock(mu);
  EXPECT_EQ(calls, 1);
}

TEST(SignalWatcher, TheSignalThreadEndsWithTheLastWatcher) {
  // ThreadSanitizer starts a thread of its own with the first thread a program starts.
  std::thread([] {}).join();
  const size_t before = asyncio::ThreadCount();
  {
    Received got;
    auto w = SignalWatcher::Install({SIGUSR2}, got.Fn());
    ASSERT_TRUE(w.has_value());
    EXPECT_EQ(asyncio::ThreadCount(), before + 1);
    raise(SIGUSR2);
    ASSERT_EQ(got.Wait(1).size(), 1u);
    (*w)->Stop();
    EXPECT_EQ(asyncio::ThreadCount(), before)
        << "the signal thread is joined when the last watcher stops";
  }
  // The last watcher stops itself in its callback: its thread ends, and a new watcher gets a
  // thread of its own that works.
  std::unique_ptr<SignalWatcher> self;
  std::mutex mu;
  std::condition_variable cv;
  bool stopped = false;
  auto w = SignalWatcher::Install({SIGUSR2}, [&](int) {
    self->Stop();
    std::lock_guard lock(mu);
    stopped = true;
    cv.notify_all();
  });
  ASSERT_TRUE(w.has_value());
  self = std::move(*w);
  raise(SIGUSR2);
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(30), [&] { return stopped; }));
  }
  Received again;
  auto next = SignalWatcher::Install({SIGUSR2}, again.Fn());
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(asyncio::ThreadCount(), before + 1) << "the ended thread was joined at the new start";
  raise(SIGUSR2);
  ASSERT_EQ(again.Wait(1).size(), 1u);
  (*next)->Stop();
  EXPECT_EQ(asyncio::ThreadCount(), before);
}

// The names the programs log for the stop signals, and exit texts for deaths by a signal.
TEST(SignalName, TheSystemsNameInLowerCase) {
  const std::pair<int, std::string_view> cases[] = {
      {SIGINT, "interrupt"},   {SIGTERM, "terminated"}, {SIGQUIT, "quit"},
      {SIGKILL, "killed"},     {SIGHUP, "hangup"},      {SIGSEGV, "segmentation fault"},
      {12345, "signal 12345"}, {-1, "signal -1"},
  };
  for (const auto& [sig, want] : cases) EXPECT_EQ(SignalName(sig), want) << sig;
}

TEST(SignalWatcher, RefusesBadSets) {
  auto fn = [](int) {};
  EXPECT_FALSE(SignalWatcher::Install(std::span<const int>(), fn).has_value());
  for (int sig : {0, -1, SIGKILL, SIGSTOP, NSIG, 1000}) {
    auto w = SignalWatcher::Install({SIGUSR1, sig}, fn);
    ASSERT_FALSE(w.has_value()) << sig;
    EXPECT_TRUE(w.error().Is(ErrorKind::kInvalidArgument));
  }
}

TEST_F(ProcessDeathTest, SignalsKeepTheirDefaultEffectBeforeInstallAndAfterStop) {
  EXPECT_EXIT(raise(SIGTERM), KilledBySignal(SIGTERM), "");
  EXPECT_EXIT(
      {
        auto w = SignalWatcher::Install({SIGTERM, SIGHUP}, [](int) {});
        if (!w) _exit(3);
        (*w)->Stop();
        raise(SIGHUP);
        _exit(0);
      },
      KilledBySignal(SIGHUP), "");
}

}  // namespace
}  // namespace base
