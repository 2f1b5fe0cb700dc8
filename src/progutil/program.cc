#include "progutil/program.h"

#include <atomic>
#include <condition_variable>
#include <csignal>
#include <thread>

#include "asyncio/callpool.h"
#include "asyncio/executor.h"
#include "asyncio/timer.h"
#include "base/thread.h"
#include "base/timer.h"
#include "brask/runner.h"

namespace progutil {
namespace {

// The timer of Program::GiveBackFreedMemory, re-armed after every run until stopped.
class GiveBack {
 public:
  static std::shared_ptr<GiveBack> Start(base::Duration period, size_t keep) {
    auto g = std::shared_ptr<GiveBack>(new GiveBack(period, keep));
    g->Arm();
    return g;
  }
  void Stop() {
    asyncio::Timer t;
    {
      std::lock_guard lock(mu_);
      stopped_ = true;
      t = std::move(timer_);
    }
    t.Stop();
  }

 private:
  GiveBack(base::Duration period, size_t keep) : period_(period), keep_(keep) {}
  void Arm() {
    std::lock_guard lock(mu_);
    if (stopped_) return;
    timer_ = asyncio::After(asyncio::Shared(), period_, [this] {
      base::GiveBackFreedMemory(keep_);
      Arm();
    });
  }

  const base::Duration period_;
  const size_t keep_;
  std::mutex mu_;
  bool stopped_ = false;  // guarded by mu_
  asyncio::Timer timer_;  // guarded by mu_
};

}  // namespace

// The watch over a bounded way out: a thread that waits for the end of the program scope and
// then for the bound, on the steady clock (nothing that holds the timer thread holds it); past
// the bound it ends the process, unless the way out has ended first.
class Program::Bound {
 public:
  Bound(Program& prog, base::Duration bound, std::function<base::Error()> overrun, Report report)
      : overrun(std::move(overrun)), report(std::move(report)), prog_(prog), bound_(bound) {}

  base::Status Start() {
    on_stop_ = prog_.Ctx().OnDone([this] {
      std::lock_guard lock(mu_);
      if (!deadline_) deadline_ = std::chrono::steady_clock::now() + bound_;
      cv_.notify_all();
    });
    auto t = base::StartThread("progutil.Program stop bound", [this] { Watch(); });
    if (!t) return base::Err(t.error());
    thread_ = std::move(*t);
    return base::Ok();
  }

  // Ends the watch and joins its thread; idempotent.
  void Finish() {
    {
      std::lock_guard lock(mu_);
      finished_ = true;
      cv_.notify_all();
    }
    on_stop_.Stop();
    if (thread_.joinable()) thread_.join();
  }

  const std::function<base::Error()> overrun;
  const Report report;

 private:
  void Watch() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return finished_ || deadline_; });
    if (finished_) return;
    if (cv_.wait_until(lock, *deadline_, [&] { return finished_; })) return;
    lock.unlock();
    prog_.EndNow();
  }

  Program& prog_;
  const base::Duration bound_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<std::chrono::steady_clock::time_point> deadline_;  // guarded by mu_
  bool finished_ = false;                                          // guarded by mu_
  base::OnDoneHandle on_stop_;
  std::thread thread_;
};

Program::Program(TaskHooks hooks, const base::Context& parent)
    : hooks_(std::move(hooks)), group_(parent) {}

Program::~Program() {
  if (bound_) bound_->Finish();
  group_.Cancel();
  (void)group_.Wait();
  Close();
  StopWatchingStopSignals();
}

bool Program::Failed(const base::Status& st) {
  return !st && st.error().Kind() != base::ErrorKind::kCanceled;
}

void Program::Go(std::string name, Task fn) {
  group_.Go(name, [this, name, fn = std::move(fn)](const base::Context& ctx) {
    if (hooks_.started) hooks_.started(name);
    base::Status st = fn(ctx);
    // An error that the program's stop caused (a call cut off by the ended scope, however
    // wrapped) is the stop's cancellation, not a failure of the task.
    if (!st && ctx.Done() && st.error().Is(base::ErrorKind::kCanceled)) {
      st = base::Err(base::Canceled());
    }
    if (Failed(st) && hooks_.failed) hooks_.failed(name, st.error());
    if (hooks_.stopped) hooks_.stopped(name);
    return st;
  });
}

void Program::Defer(std::function<void()> closer) {
  std::lock_guard lock(mu_);
  closers_.push_back(std::move(closer));
}

void Program::Close() {
  for (;;) {
    std::shared_ptr<void> obj;
    {
      std::lock_guard lock(mu_);
      if (kept_.empty()) break;
      obj = std::move(kept_.back());
      kept_.pop_back();
    }
    obj.reset();
  }
  for (;;) {
    std::function<void()> closer;
    {
      std::lock_guard lock(mu_);
      if (closers_.empty()) return;
      closer = std::move(closers_.back());
      closers_.pop_back();
    }
    closer();
  }
}

void Program::Watch(std::unique_ptr<base::SignalWatcher> watcher) {
  Defer([w = std::shared_ptr<base::SignalWatcher>(std::move(watcher))] { w->Stop(); });
}

base::Status Program::StopOnSignals(std::function<void(int signo)> on_stop) {
  auto first = std::make_shared<std::atomic<bool>>(true);
  auto watcher = base::SignalWatcher::Install(
      {SIGINT, SIGTERM, SIGQUIT}, [this, on_stop = std::move(on_stop), first](int signo) {
        if (on_stop && first->exchange(false)) on_stop(signo);
        group_.Cancel();
      });
  if (!watcher) return base::Err(watcher.error());
  // Not a closer: a stop signal on the way out, while the closers run or the threads are
  // joined, must not meet the default action and kill the stopping process.
  std::lock_guard lock(mu_);
  stop_watchers_.push_back(std::move(*watcher));
  return base::Ok();
}

void Program::StopWatchingStopSignals() {
  std::vector<std::unique_ptr<base::SignalWatcher>> watchers;
  {
    std::lock_guard lock(mu_);
    watchers.swap(stop_watchers_);
  }
  for (auto& w : watchers) w->Stop();
}

base::Status Program::OnHangup(std::function<void()> fn) {
  auto watcher = base::SignalWatcher::Install({SIGHUP}, [fn = std::move(fn)](int) { fn(); });
  if (!watcher) return base::Err(watcher.error());
  Watch(std::move(*watcher));
  return base::Ok();
}

base::Status Program::Outcome() const {
  std::vector<base::Error> errors;
  for (const auto& o : group_.Outcomes()) {
    if (Failed(o.status)) errors.push_back(o.status.error());
  }
  if (errors.empty()) return base::Ok();
  return base::Err(base::Join(std::move(errors)));
}

base::Status Program::StartExecutor(size_t threads) { return asyncio::StartShared(threads); }

base::Status Program::StartCallPool(size_t threads, size_t queue) {
  return asyncio::StartSharedCallPool(threads, queue);
}

void Program::GiveBackFreedMemory(base::Duration period, size_t keep) {
  auto g = GiveBack::Start(period, keep);
  Defer([g] { g->Stop(); });
}

base::Status Program::BoundStop(base::Duration bound, std::function<base::Error()> overrun,
                                Report report) {
  // Set before its watch starts, which may end the process through it at once.
  bound_ = std::make_unique<Bound>(*this, bound, std::move(overrun), std::move(report));
  if (auto st = bound_->Start(); !st) {
    bound_->Finish();
    bound_.reset();
    return st;
  }
  return base::Ok();
}

void Program::LeftBehind() {
  if (!bound_) base::Invariant("progutil.Program.LeftBehind without a bound");
  left_behind_.store(true);
}

base::Error Program::RunError() {
  {
    std::lock_guard lock(mu_);
    if (start_error_) return *start_error_;
  }
  if (base::Status o = Outcome(); !o) return o.error();
  return bound_->overrun();
}

void Program::EndNow() {
  // A second caller (the bound's watch and the way out at once) waits here for the first's end.
  // The report writes to a log whose writer may wait for good (its output a full pipe that
  // nobody reads, the others behind its lock): the process ends once it is written or
  // kReportLimit has passed, whatever the log does.
  std::call_once(ending_,
                 [this] { (void)ExitWithin(base::Err(RunError()), bound_->report, kReportLimit); });
  ::_exit(kExitError);  // not reached: the run's error is never OK
}

base::Status Program::Run(const StartFunc& start) {
  base::Status started = start(*this);
  if (!started) {
    {
      std::lock_guard lock(mu_);
      start_error_ = started.error();
    }
    group_.Cancel();
  }
  (void)group_.Wait();
  // Work that the stop gave up on may still use whatever the tasks used: nothing is torn down
  // under it.
  if (bound_ && left_behind_.load()) EndNow();
  // Every task has ended, the RPC server's task among them, so no call is in progress any
  // more: the call pool's threads are joined.
  // (The pool may have been made with its default size by a first use instead of StartCallPool.)
  asyncio::StopSharedCallPool();
  base::Status outcome = started ? Outcome() : started;
  Close();
  group_.Cancel();
  // The shared executor is joined after the closers, which may still use it.
  asyncio::StopShared();
  // Nothing of brask outlives the run: its threads are joined (those still busy get a while to
  // end) before the process goes on to exit and the libraries' clean-up.
  auto [limit, cancelLimit] = base::WithTimeout(base::Background(), std::chrono::seconds(10));
  (void)brask::Shutdown(limit);
  cancelLimit();
  // Under a bound the timer thread is joined here, while the bound still holds.
  if (bound_) base::StopTimerThread();
  StopWatchingStopSignals();
  if (bound_) bound_->Finish();
  return outcome;
}

}  // namespace progutil
