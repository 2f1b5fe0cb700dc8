// Exclusive: per-key coalescing of calls.
//
// For one key at most one work runs at a time. Calls that arrive before a run begins join
// that run and all receive its one outcome; calls that arrive while a work runs join the next
// run, which begins once that work has returned. A run executes the work of the latest call
// that joined it. A call may ask for a delay, counted from the first call of its run, during
// which further calls still join; a start-only call asks for a run without wanting its outcome.
//
// A work receives a resolve function and must call it once with its outcome; it may resolve
// early and go on working, and the key stays occupied until the work returns. A work that
// returns without resolving gives its callers the error "brask.Exclusive resolve not called".
//
// A work may also finish asynchronously (AsyncWorkOption): it gets a done function beside
// resolve, and the key stays occupied until done is called, from any thread, however long
// after the work function returned. Such a work must not block: it runs on the thread that
// begins its run (the caller, the timer thread, or the thread that ended the key's previous
// work) and only starts what it waits for. A hold that keeps a key busy for a while after its
// work is then a timer, not a sleeping thread.
//
// No thread waits on behalf of a call: a run keeps the outcome queues of the calls that
// joined it and fills them when its work resolves. Threads exist only for plain works that run
// (one each); delays are kept on the time source's timers (the shared timer thread unless
// another source is given), and asynchronous works hold no thread of the Exclusive at all.
//
// Thread safety: a default-constructed Exclusive is ready for use and safe for any number of
// threads at once. Destroying it while runs are pending is safe: they complete and deliver.
#pragma once

#include <any>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "base/chan.h"
#include "base/error.h"
#include "base/timer.h"
#include "brask/key.h"
#include "brask/value.h"

namespace brask {

// The outcome of one run, delivered once on each joined call's queue.
struct ExclusiveOutcome {
  std::any Result;
  std::optional<base::Error> Error;
};

// Takes a work's outcome; only its first call has effect. It may be called from any thread.
using ResolveFunc = std::function<void(std::any result, std::optional<base::Error> err)>;
// A piece of work; it must call resolve once.
using WorkFunc = std::function<void(ResolveFunc resolve)>;
// Turns a work into another (wrappers run around the call's work, the last one outermost).
using WrapperFunc = std::function<WorkFunc(WorkFunc)>;
// Ends an asynchronous work: its key is free again. Only its first call has effect; it may be
// called from any thread, before or after the work function has returned. A work that ends
// without resolving gives its callers "brask.Exclusive resolve not called".
using DoneFunc = std::function<void()>;
// A piece of work that finishes asynchronously: it must call resolve once and done once, and it
// must not block.
using AsyncWorkFunc = std::function<void(ResolveFunc resolve, DoneFunc done)>;
using AsyncWrapperFunc = std::function<AsyncWorkFunc(AsyncWorkFunc)>;

// One wrapper of a call: a plain one or an asynchronous one. Wrapping a plain work in an
// asynchronous wrapper runs the plain work on a thread of its own; wrapping an asynchronous
// work in a plain wrapper makes a work that waits for it.
struct ExclusiveWrapper {
  WrapperFunc plain;
  AsyncWrapperFunc async;
};

// One call's configuration, built from its options.
struct ExclusiveConfig {
  Key key;
  WorkFunc work;             // a plain work, or
  AsyncWorkFunc async_work;  // an asynchronous one (the option set last wins)
  base::Duration wait{0};
  bool start = false;
  std::vector<ExclusiveWrapper> wrappers;
};

using ExclusiveOption = std::function<void(ExclusiveConfig&)>;

// The key the call coalesces under.
ExclusiveOption KeyOption(Key key);
// The call's work.
ExclusiveOption WorkOption(WorkFunc work);
// A work that calls value and resolves with its answer; an empty value sets no work.
ExclusiveOption ExclusiveValue(ValueFunc value);
// The call's work, finishing asynchronously.
ExclusiveOption AsyncWorkOption(AsyncWorkFunc work);
// The delay, counted from the first call of the run; 0 or less means none.
ExclusiveOption WaitOption(base::Duration wait);
// A start-only call: no outcome queue.
ExclusiveOption StartOption(bool start);
// Appends a wrapper around the work.
ExclusiveOption WrapperOption(WrapperFunc wrapper);
// Appends an asynchronous wrapper around the work.
ExclusiveOption AsyncWrapperOption(AsyncWrapperFunc wrapper);

class Exclusive {
 public:
  // Counts delays on the real clock and keeps them on the shared timer thread.
  Exclusive();
  // Counts delays on time (the real one when null), which must outlive every pending run.
  explicit Exclusive(base::TimeSource* time);
  ~Exclusive();
  Exclusive(const Exclusive&) = delete;
  Exclusive& operator=(const Exclusive&) = delete;

  // Applies the options in order, wraps the work, and makes the call. Answers the call's
  // outcome queue (capacity 1: it receives exactly one outcome and is then closed), or
  // nothing for a start-only call. A call without work stops the process.
  std::optional<base::Chan<ExclusiveOutcome>> CallWithOptions(
      const std::vector<ExclusiveOption>& options);

  base::Chan<ExclusiveOutcome> CallAfterAsync(Key key, ValueFunc value, base::Duration wait);
  base::Chan<ExclusiveOutcome> CallAsync(Key key, ValueFunc value);
  // Like CallAfterAsync, then waits for the outcome.
  base::Result<std::any> CallAfter(Key key, ValueFunc value, base::Duration wait);
  base::Result<std::any> Call(Key key, ValueFunc value);
  // Start-only calls: they return at once and nothing.
  void StartAfter(Key key, ValueFunc value, base::Duration wait);
  void Start(Key key, ValueFunc value);

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace brask
