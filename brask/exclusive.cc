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
  base::TimePoint ts;  // the first joined call's time
  WorkFunc work;       // the latest joined call's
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
  bool busy = false;             // a work of this key has begun and not yet returned
  std::shared_ptr<Run> pending;  // the run new calls join; null when none
};

}  // namespace

struct Exclusive::Impl : std::enable_shared_from_this<Exclusive::Impl> {
  explicit Impl(base::TimeSource& t) : time(t) {}
  base::TimeSource& time;  // where delays are counted and kept
  std::mutex mu;           // the map lock
  std::unordered_map<Key, std::shared_ptr<KeyState>, KeyHash> work;

  void Call(ExclusiveConfig& cfg, std::optional<base::Chan<ExclusiveOutcome>>* out);

  // With ks->mu held and ks->pending set, no work running and the run not yet performing:
  // starts the pending run's delay, or the run itself when the delay is over. Returns the run
  // to perform on the calling thread, or null when a timer or thread took it over.
  std::shared_ptr<Run> Schedule(const std::shared_ptr<KeyState>& ks, bool spawn);
  // Called when a delay ends.
  void Begin(const std::shared_ptr<KeyState>& ks);
  // Runs works of the key, one after the other, while successors are due at once.
  void Perform(const std::shared_ptr<KeyState>& ks, std::shared_ptr<Run> run);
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
    std::unique_lock klock(ks->mu);
    if (ks->removed) continue;  // its last run ended meanwhile; the next lookup makes a new entry
    if (!ks->pending) {
      ks->pending = std::make_shared<Run>();
      ks->pending->ts = time.Now();
    }
    Run& run = *ks->pending;
    run.work = std::move(cfg.work);
    run.wait = cfg.wait;
    ++run.count;
    if (!cfg.start) {
      base::Chan<ExclusiveOutcome> q(1);
      run.queues.push_back(q);
      *out = std::move(q);
    }
    if (!ks->busy && !run.performing) Schedule(ks, true);
    return;
  }
}

std::shared_ptr<Run> Exclusive::Impl::Schedule(const std::shared_ptr<KeyState>& ks, bool spawn) {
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
  if (!spawn) return run;
  internal::Go([self = shared_from_this(), ks, run]() mutable { self->Perform(ks, std::move(run)); });
  return nullptr;
}

void Exclusive::Impl::Begin(const std::shared_ptr<KeyState>& ks) {
  std::shared_ptr<Run> run;
  {
    std::lock_guard klock(ks->mu);
    run = std::move(ks->pending);
    ks->busy = true;
  }
  internal::Go([self = shared_from_this(), ks, run]() mutable { self->Perform(ks, std::move(run)); });
}

void Exclusive::Impl::Perform(const std::shared_ptr<KeyState>& ks, std::shared_ptr<Run> run) {
  while (run) {
    Run* r = run.get();
    WorkFunc fn = std::move(r->work);
    fn([run](std::any result, std::optional<base::Error> err) {
      run->Resolve(std::move(result), std::move(err));
    });
    fn = nullptr;  // what the work holds goes before the key is free again
    r->Resolve(std::any(), base::Error(kNotResolved));

    std::lock_guard klock(ks->mu);
    ks->busy = false;
    if (ks->pending) {
      run = Schedule(ks, false);
    } else {
      std::lock_guard lock(mu);
      ks->removed = true;
      work.erase(ks->key);
      run = nullptr;
    }
  }
}

ExclusiveOption KeyOption(Key key) {
  return [key = std::move(key)](ExclusiveConfig& c) { c.key = key; };
}

ExclusiveOption WorkOption(WorkFunc work) {
  return [work = std::move(work)](ExclusiveConfig& c) { c.work = work; };
}

ExclusiveOption ExclusiveValue(ValueFunc value) {
  return [value = std::move(value)](ExclusiveConfig& c) {
    if (!value) return;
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
  return [wrapper = std::move(wrapper)](ExclusiveConfig& c) { c.wrappers.push_back(wrapper); };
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
    if (!cfg.work) break;
    cfg.work = w ? w(std::move(cfg.work)) : WorkFunc();
  }
  if (!cfg.work) base::Invariant(kMisuse);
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
