// Program: the skeleton of a program's run. Named tasks share one program scope, and the first
// task to end, with or without an error, ends it. The way out runs in the reverse order of the
// start, also when the start failed half-way: once every task has ended, the objects the tasks
// used are released, then the closers run, each last arranged first. Stop signals end the
// scope from the signal thread, without a task waiting for them.
//
//   progutil::Program prog(hooks);
//   return prog.Run([&](progutil::Program& p) -> base::Status {
//     auto store = OpenStore();             // a failure here runs the closers arranged so far
//     if (!store) return base::Err(store.error());
//     p.Defer([store] { store->Close(); });
//     Cache& cache = p.Keep(std::make_unique<Cache>(store));  // released before the store closes
//     p.Go("serve", [&](const base::Context& ctx) { return Serve(ctx, cache); });
//     return p.StopOnSignals();
//   });
//
// A program that does not call StopOnSignals or OnHangup installs no signal handler: those
// signals keep the operating system's default action.
//
// A program may bound its way out (BoundStop): past the bound it reports its error and ends the
// process at once, without waiting for threads that a call which never returns holds.
//
// Thread safety: Defer, Keep, Go, StopOnSignals, OnHangup and BoundStop are called by the
// start-up thread (Go also from a task); Ctx, Cancel and LeftBehind from any thread; Run once,
// by the start-up thread.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/process.h"
#include "base/taskgroup.h"
#include "progutil/exit.h"

namespace progutil {

// What a program logs about its named tasks; an absent hook logs nothing.
struct TaskHooks {
  // Before the task function runs.
  std::function<void(const std::string& name)> started;
  // The task function returned an error other than the scope's cancellation.
  std::function<void(const std::string& name, const base::Error& err)> failed;
  // The task function returned (after failed, if that was called).
  std::function<void(const std::string& name)> stopped;
};

class Program {
 public:
  using Task = base::TaskGroup::Task;
  using StartFunc = std::function<base::Status(Program&)>;

  // The program scope is a cancellable child of parent.
  explicit Program(TaskHooks hooks = {}, const base::Context& parent = base::Background());
  // Ends the scope, waits for every task, releases what is kept and runs the closers not yet
  // run (as Run does).
  ~Program();
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  // The program scope.
  const base::Context& Ctx() const { return group_.Ctx(); }
  // Ends the program scope without waiting.
  void Cancel() { group_.Cancel(); }

  // Starts a named task on a thread of its own under the program scope. When fn returns, the
  // hooks log the task's end, then the program scope ends; so the tasks' results are in the
  // order of their last lines.
  void Go(std::string name, Task fn);

  // Arranges a closer; closers run once every task has ended and the kept objects are
  // released, the last arranged first.
  void Defer(std::function<void()> closer);

  // Keeps an object the tasks use until every task has ended; then the kept objects are
  // released, the last kept first, before the closers run.
  template <typename T>
  T& Keep(std::unique_ptr<T> obj) {
    T& ref = *obj;
    std::lock_guard lock(mu_);
    kept_.push_back(std::shared_ptr<void>(std::move(obj)));
    return ref;
  }

  // Starts the process's shared executor (asyncio::Shared) with this many threads (a first use
  // without it makes one of the default size). Run stops the shared executor, however it was
  // made, and joins its threads after the closers. Call it from the start function, before
  // anything uses the executor.
  base::Status StartExecutor(size_t threads);
  // Starts the process's shared RPC call pool (asyncio::SharedCallPool): this many handler
  // threads and at most queue waiting calls (a first use without it makes one of the default
  // sizes). Run stops the shared pool, however it was made, and joins its threads once every
  // task, the RPC server's included, has ended.
  base::Status StartCallPool(size_t threads, size_t queue);

  // Every period, gives what the allocator keeps free beyond keep bytes back to the system
  // (base::GiveBackFreedMemory), on the shared executor, until the closers run: what many
  // connections held at once is given back after they left. Call it after StartExecutor.
  void GiveBackFreedMemory(base::Duration period, size_t keep);

  // Makes SIGINT, SIGTERM and SIGQUIT end the program scope. on_stop, if given, is called with
  // the first of them before the scope ends; later stop signals only end the scope again,
  // which changes nothing. The handlers stay for the whole way out and are removed last, once
  // the shared executor and brask are joined (so only a stop signal that arrives after Run has
  // returned has its default effect again).
  base::Status StopOnSignals(std::function<void(int signo)> on_stop = {});

  // Calls fn on every SIGHUP until a closer removes the handler. fn runs on the process's
  // signal thread, one call at a time: it may do short work such as re-reading files, and
  // other signals wait until it returns.
  base::Status OnHangup(std::function<void()> fn);

  // Bounds the way out. From the end of the program scope, the way out (every task's end, the
  // call pool, the kept objects and the closers, the threads of the shared executor, of brask
  // and of the process's timer) takes at most bound, on the steady clock. Past it the program
  // waits for nothing more: it calls report with the error of the run (start's error, else the
  // errors of the tasks ended so far, else overrun()) and ends the process with kExitError
  // without tearing anything down, since a thread held in a call that never returns may still
  // use any of it. The report and the flush of the standard streams run on a thread of their
  // own and have kReportLimit: a report that waits on a log which takes nothing (its output a
  // pipe that nobody reads) does not hold the end, which then comes without it. A run that
  // ends within the bound ends as without it; its last step then joins the timer thread
  // (base::StopTimerThread), where the exit would join it without a bound.
  // Call it once, from the start function.
  // Fails when the thread that keeps the bound cannot be started.
  base::Status BoundStop(base::Duration bound, std::function<base::Error()> overrun, Report report);
  // What the process waits past its bound for the report before it ends.
  static constexpr base::Duration kReportLimit = std::chrono::seconds(2);
  // Tells the way out that work which the stop gave up on may still run and use what the tasks
  // used: once every task has ended, the program ends at once as it does past the bound,
  // releasing and closing nothing. Only after BoundStop; any thread.
  void LeftBehind();

  // Runs start and then waits for the tasks. On every way out the program scope ends, every
  // task has ended, the kept objects are released and then every closer has run. Returns start's
  // error when start fails (the tasks' results are then only logged by the hooks); otherwise the
  // errors the tasks returned, other than the scope's cancellation, in the order the tasks
  // ended: none is OK, one is returned as it is, several are joined (" | ").
  base::Status Run(const StartFunc& start);

 private:
  // A result that is exactly the scope's cancellation is no error.
  static bool Failed(const base::Status& st);
  base::Status Outcome() const;
  // Releases the kept objects, then runs the closers.
  void Close();
  void Watch(std::unique_ptr<base::SignalWatcher> watcher);
  // Removes the stop-signal handlers; idempotent.
  void StopWatchingStopSignals();

  class Bound;
  // The error that ends a run past its bound.
  base::Error RunError();
  // Reports the run's error and ends the process (BoundStop); once, whoever comes first.
  [[noreturn]] void EndNow();

  TaskHooks hooks_;
  base::TaskGroup group_;
  std::mutex mu_;
  std::vector<std::shared_ptr<void>> kept_;                          // guarded by mu_
  std::vector<std::function<void()>> closers_;                       // guarded by mu_
  std::vector<std::unique_ptr<base::SignalWatcher>> stop_watchers_;  // guarded by mu_
  std::optional<base::Error> start_error_;                           // guarded by mu_
  std::atomic<bool> left_behind_{false};
  std::once_flag ending_;
  // Set by BoundStop, before any task can call LeftBehind; ended and joined by Run.
  std::unique_ptr<Bound> bound_;
};

}  // namespace progutil
