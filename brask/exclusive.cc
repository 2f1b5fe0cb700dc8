#include "brask/exclusive.h"

#include <atomic>
#include <mutex>
#include <unordered_map>
#include <utility>

#include "base/process.h"
#include "brask/runner.h"

namespace brask {

namespace {

constexpr const char* kMisuse = "brask.Exclusive receiver and value must be non-nil";
constexpr const char* kNotResolved = "brask.Exclusive resolve not called";

// One run: shared by the calls that joined it and, once it has begun, by its performer.
struct Run {
  base::TimePoint ts;   // the first joined call's time
  WorkFunc work;        // the latest joined call's work: a plain one,
  AsyncWorkFunc async;  // or an asynchronous one
  base::Duration wait{0};
  int count = 0;  // joined calls, start-only ones included
  // Queues of the joined calls that want the outcome; fixed once the run has begun.
  std::vector<base::Chan<ExclusiveOutcome>> queues;
  // Its delay is counting down or its work has begun; no other call schedules it.
  bool performing = false;
  std::atomic<bool> resolved{false};

  void Resolve(std::any result, std::optional<base::Error> err) {
    if (resolved.exchange(true, std::memory_order_acq_rel)) return;
    ExclusiveOutcome outcome{std::move(result), std::move(err)};
    for (auto& q : queues) {
      q.TrySend(outcome);  // capacity 1 and the only value: never fails
      q.Close();
    }
  }
};

// The succession of runs of one key. A key has an entry while a run is pending or a work
// runs; an entry taken out of the map is marked removed, and a call that finds it so retries.
struct KeyState {
  explicit KeyState(Key k) : key(std::move(k)) {}
  const Key key;
  std::mutex mu;  // taken before the map lock, never after
  bool removed = false;
  bool busy = false;             // a work of this key has begun and not yet ended
  std::shared_ptr<Run> pending;  // the run new calls join; null when none
};

// Where an asynchronous work is between its call and its done.
enum class AsyncStep : int { kInside, kReturned, kDone };

// A plain work as an asynchronous one: it runs on a thread of its own and is done when it
// returns.
AsyncWorkFunc Threaded(WorkFunc work) {
  return [work = std::move(work)](ResolveFunc resolve, DoneFunc done) {
    internal::Go([work, resolve = std::move(resolve), done = std::move(done)] {
      work(resolve);
      done();
    });
  };
}

// An asynchronous work as a plain one: it returns once the work is done.
WorkFunc Waiting(AsyncWorkFunc work) {
  return [work = std::move(work)](ResolveFunc resolve) {
    auto ended = std::make_shared<base::Chan<bool>>(1);
    work(std::move(resolve), [ended] { ended->TrySend(true); });
    (void)ended->Recv();
  };
}

}  // namespace

struct Exclusive::Impl : std::enable_shared_from_this<Exclusive::Impl> {
  explicit Impl(base::TimeSource& t) : time(t) {}
  base::TimeSource& time;  // where delays are counted and kept
  std::mutex mu;           // the map lock
  std::unordered_map<Key, std::shared_ptr<KeyState>, KeyHash> work;

  void Call(ExclusiveConfig& cfg, std::optional<base::Chan<ExclusiveOutcome>>* out);

  // With ks->mu held and ks->pending set, no work running and the run not yet performing:
  // starts the pending run's delay, or takes the run to begin now. Returns that run, for the
  // caller to Start once it has released ks->mu, or null when a timer took it over.
  std::shared_ptr<Run> Schedule(const std::shared_ptr<KeyState>& ks);
  // Called when a delay ends.
  void Begin(const std::shared_ptr<KeyState>& ks);
  // Begins runs of the key, one after the other, while successors are due at once: a plain
  // work on a thread of its own (which goes on with the successors), an asynchronous one here.
  void Start(const std::shared_ptr<KeyState>& ks, std::shared_ptr<Run> run);
  // Runs plain works on this thread while successors with plain works are due at once.
  void Perform(const std::shared_ptr<KeyState>& ks, std::shared_ptr<Run> run);
  // The key's work has ended: frees the key and answers the successor to begin now, if any.
  std::shared_ptr<Run> Ended(const std::shared_ptr<KeyState>& ks);
};

void Exclusive::Impl::Call(ExclusiveConfig& cfg, std::optional<base::Chan<ExclusiveOutcome>>* out) {
  for (;;) {
    std::shared_ptr<KeyState> ks;
    {
      std::lock_guard lock(mu);
      auto& slot = work[cfg.key];
      if (!slot) slot = std::make_shared<KeyState>(cfg.key);
      ks = slot;
    }
    std::shared_ptr<Run> now;
    {
      std::unique_lock klock(ks->mu);
      if (ks->removed) continue;  // its last run ended meanwhile; the next lookup makes a new entry
      if (!ks->pending) {
        ks->pending = std::make_shared<Run>();
        ks->pending->ts = time.Now();
      }
      Run& run = *ks->pending;
      run.work = std::move(cfg.work);
      run.async = std::move(cfg.async_work);
      run.wait = cfg.wait;
      ++run.count;
      if (!cfg.start) {
        base::Chan<ExclusiveOutcome> q(1);
        run.queues.push_back(q);
        *out = std::move(q);
      }
      if (!ks->busy && !run.performing) now = Schedule(ks);
    }
    if (now) Start(ks, std::move(now));
    return;
  }
}

std::shared_ptr<Run> Exclusive::Impl::Schedule(const std::shared_ptr<KeyState>& ks) {
  std::shared_ptr<Run> run = ks->pending;
  run->performing = true;
  const base::TimePoint due = run->ts + run->wait;
  if (run->wait > base::Duration::zero() && due > time.Now()) {
    time.AtFunc(due, [self = shared_from_this(), ks] { self->Begin(ks); });
    return nullptr;
  }
  // The run begins now: later calls join its successor.
  ks->pending.reset();
  ks->busy = true;
  return run;
}

void Exclusive::Impl::Begin(const std::shared_ptr<KeyState>& ks) {
  std::shared_ptr<Run> run;
  {
    std::lock_guard klock(ks->mu);
    run = std::move(ks->pending);
    ks->busy = true;
  }
  Start(ks, std::move(run));
}

std::shared_ptr<Run> Exclusive::Impl::Ended(const std::shared_ptr<KeyState>& ks) {
  std::lock_guard klock(ks->mu);
  ks->busy = false;
  if (ks->pending) return Schedule(ks);
  std::lock_guard lock(mu);
  ks->removed = true;
  work.erase(ks->key);
  return nullptr;
}

void Exclusive::Impl::Start(const std::shared_ptr<KeyState>& ks, std::shared_ptr<Run> run) {
  while (run) {
    if (!run->async) {
      internal::Go(
          [self = shared_from_this(), ks, run]() mutable { self->Perform(ks, std::move(run)); });
      return;
    }
    // The step is shared by the work's done and this loop: whichever comes second goes on
    // with the key's successors, so a work that is done before it returns does not recurse.
    auto step = std::make_shared<std::atomic<AsyncStep>>(AsyncStep::kInside);
    auto once = std::make_shared<std::atomic<bool>>(false);
    AsyncWorkFunc fn = std::move(run->async);
    DoneFunc done = [self = shared_from_this(), ks, run, step, once] {
      if (once->exchange(true, std::memory_order_acq_rel)) return;
      run->Resolve(std::any(), base::Error(kNotResolved));
      AsyncStep inside = AsyncStep::kInside;
      if (step->compare_exchange_strong(inside, AsyncStep::kDone)) return;  // the loop goes on
      self->Start(ks, self->Ended(ks));
    };
    fn([run](std::any result,
             std::optional<base::Error> err) { run->Resolve(std::move(result), std::move(err)); },
       std::move(done));
    fn = nullptr;
    AsyncStep inside = AsyncStep::kInside;
    if (step->compare_exchange_strong(inside, AsyncStep::kReturned)) return;  // done goes on
    run = Ended(ks);
  }
}

void Exclusive::Impl::Perform(const std::shared_ptr<KeyState>& ks, std::shared_ptr<Run> run) {
  while (run) {
    if (run->async) return Start(ks, std::move(run));
    Run* r = run.get();
    WorkFunc fn = std::move(r->work);
    fn([run](std::any result, std::optional<base::Error> err) {
      run->Resolve(std::move(result), std::move(err));
    });
    fn = nullptr;  // what the work holds goes before the key is free again
    r->Resolve(std::any(), base::Error(kNotResolved));
    run = Ended(ks);
  }
}

ExclusiveOption KeyOption(Key key) {
  return [key = std::move(key)](ExclusiveConfig& c) { c.key = key; };
}

ExclusiveOption WorkOption(WorkFunc work) {
  return [work = std::move(work)](ExclusiveConfig& c) {
    c.work = work;
    c.async_work = nullptr;
  };
}

ExclusiveOption AsyncWorkOption(AsyncWorkFunc work) {
  return [work = std::move(work)](ExclusiveConfig& c) {
    c.async_work = work;
    c.work = nullptr;
  };
}

ExclusiveOption ExclusiveValue(ValueFunc value) {
  return [value = std::move(value)](ExclusiveConfig& c) {
    if (!value) return;
    c.async_work = nullptr;
    c.work = [value](ResolveFunc resolve) {
      base::Result<std::any> r = value();
      if (r) {
        resolve(std::move(*r), std::nullopt);
      } else {
        resolve(std::any(), std::move(r.error()));
      }
    };
  };
}

ExclusiveOption WaitOption(base::Duration wait) {
  return [wait](ExclusiveConfig& c) { c.wait = wait; };
}

ExclusiveOption StartOption(bool start) {
  return [start](ExclusiveConfig& c) { c.start = start; };
}

ExclusiveOption WrapperOption(WrapperFunc wrapper) {
  return [wrapper = std::move(wrapper)](ExclusiveConfig& c) {
    c.wrappers.push_back(ExclusiveWrapper{wrapper, nullptr});
  };
}

ExclusiveOption AsyncWrapperOption(AsyncWrapperFunc wrapper) {
  return [wrapper = std::move(wrapper)](ExclusiveConfig& c) {
    c.wrappers.push_back(ExclusiveWrapper{nullptr, wrapper});
  };
}

Exclusive::Exclusive() : Exclusive(nullptr) {}
Exclusive::Exclusive(base::TimeSource* time) : impl_(std::make_shared<Impl>(base::TimeOf(time))) {}
Exclusive::~Exclusive() = default;

std::optional<base::Chan<ExclusiveOutcome>> Exclusive::CallWithOptions(
    const std::vector<ExclusiveOption>& options) {
  ExclusiveConfig cfg;
  for (const auto& o : options) {
    if (o) o(cfg);
  }
  for (const auto& w : cfg.wrappers) {
    if (!cfg.work && !cfg.async_work) break;
    if (w.async) {
      AsyncWorkFunc inner =
          cfg.async_work ? std::move(cfg.async_work) : Threaded(std::move(cfg.work));
      cfg.work = nullptr;
      cfg.async_work = w.async(std::move(inner));
    } else {
      WorkFunc inner = cfg.work ? std::move(cfg.work) : Waiting(std::move(cfg.async_work));
      cfg.async_work = nullptr;
      cfg.work = w.plain ? w.plain(std::move(inner)) : WorkFunc();
    }
  }
  if (!cfg.work && !cfg.async_work) base::Invariant(kMisuse);
  std::optional<base::Chan<ExclusiveOutcome>> out;
  impl_->Call(cfg, &out);
  return out;
}

base::Chan<ExclusiveOutcome> Exclusive::CallAfterAsync(Key key, ValueFunc value,
                                                       base::Duration wait) {
  return *CallWithOptions(
      {KeyOption(std::move(key)), ExclusiveValue(std::move(value)), WaitOption(wait)});
}

base::Chan<ExclusiveOutcome> Exclusive::CallAsync(Key key, ValueFunc value) {
  return CallAfterAsync(std::move(key), std::move(value), base::Duration::zero());
}

base::Result<std::any> Exclusive::CallAfter(Key key, ValueFunc value, base::Duration wait) {
  base::Result<ExclusiveOutcome> o = CallAfterAsync(std::move(key), std::move(value), wait).Recv();
  if (!o) return base::Err(o.error());  // not reached: every queue gets its outcome
  if (o->Error) return base::Err(*o->Error);
  return std::move(o->Result);
}

base::Result<std::any> Exclusive::Call(Key key, ValueFunc value) {
  return CallAfter(std::move(key), std::move(value), base::Duration::zero());
}

void Exclusive::StartAfter(Key key, ValueFunc value, base::Duration wait) {
  CallWithOptions({KeyOption(std::move(key)), ExclusiveValue(std::move(value)), WaitOption(wait),
                   StartOption(true)});
}

void Exclusive::Start(Key key, ValueFunc value) {
  StartAfter(std::move(key), std::move(value), base::Duration::zero());
}

}  // namespace brask
