#include "progutil/exit.h"

#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <iostream>
#include <memory>
#include <mutex>

#include "base/thread.h"

namespace progutil {
namespace {

// Runs fn on a thread of its own and waits at most limit for it to return: true once it has.
// On false fn may still be running, and the caller is to end the process at once (fn is not
// waited for again). Where no thread can be started, fn runs on the calling thread.
bool RunWithin(std::function<void()> fn, base::Duration limit) {
  struct Run {
    std::function<void()> fn;
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;  // guarded by mu
  };
  auto run = std::make_shared<Run>();
  run->fn = std::move(fn);
  auto t = base::StartThread("progutil.RunWithin", [run] {
    run->fn();
    std::lock_guard lock(run->mu);
    run->done = true;
    run->cv.notify_all();
  });
  if (!t) {
    run->fn();
    return true;
  }
  // Not joined: it may wait for good, and the process is to end under it.
  t->detach();
  std::unique_lock lock(run->mu);
  return run->cv.wait_for(lock, limit, [&] { return run->done; });
}

}  // namespace

int Exit(const base::Status& st, const Report& report, int status) {
  if (st) return kExitOK;
  if (report) report(st.error());
  ExitNow(status);
}

int ExitWithin(const base::Status& st, const Report& report, base::Duration limit, int status) {
  if (st) return kExitOK;
  (void)RunWithin(
      [&] {
        if (report) report(st.error());
        FlushStandardStreams();
      },
      limit);
  // Flushed already, or not to be waited for.
  ::_exit(status);
}

void FlushStandardStreams() {
  std::cout.flush();
  std::cerr.flush();
  std::clog.flush();
  std::fflush(nullptr);
}

void ExitNow(int status) {
  FlushStandardStreams();
  ::_exit(status);
}

}  // namespace progutil
