#include "base/context.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace base {

namespace internal {

// One OnDone callback, linked into its scope's list until the scope ends or the handle goes.
struct DoneLink {
  enum class State { kLinked, kRunning, kRan };
  std::shared_ptr<Context::CancelState> scope;
  std::function<void()> fn;
  DoneLink* prev = nullptr;  // the list's links and the fields below are guarded by scope->mu
  DoneLink* next = nullptr;
  State state = State::kLinked;
  std::thread::id runner;  // while kRunning
  bool waited = false;     // a handle on another thread waits for the run to end
  bool orphaned = false;   // the handle went during the run, on the running thread
};

}  // namespace internal

// The callbacks sit in a list of the scope's own rather than in a std::stop_source: the
// standard's source releases a semaphore (a futex wake, a system call) after every callback it
// runs, whether or not anybody waits for it; here a callback's end wakes only a handle that
// waits for it on another thread.
struct Context::CancelState {
  std::mutex mu;
  std::atomic<bool> done{false};                 // set once, under mu, with err
  std::optional<Error> err;                      // guarded by mu
  internal::DoneLink* head = nullptr;            // guarded by mu; the latest registration first
  std::condition_variable ran;                   // a callback that a handle waits for has run
  std::optional<std::stop_source> token_source;  // guarded by mu; made on the first StopToken
  std::optional<TimePoint> deadline;
  OnDoneHandle parent_link;
  Timer timer;

  ~CancelState() { timer.Stop(); }

  void Unlink(internal::DoneLink* l) {
    if (l->prev)
      l->prev->next = l->next;
    else
      head = l->next;
    if (l->next) l->next->prev = l->prev;
    l->prev = l->next = nullptr;
  }

  void Cancel(Error why) {
    std::unique_lock lock(mu);
    if (err) return;
    err = std::move(why);
    done.store(true, std::memory_order_release);
    while (internal::DoneLink* l = head) {
      Unlink(l);
      l->state = internal::DoneLink::State::kRunning;
      l->runner = std::this_thread::get_id();
      lock.unlock();
      [l]() noexcept { l->fn(); }();
      lock.lock();
      if (l->orphaned) {
        lock.unlock();
        delete l;
        lock.lock();
        continue;
      }
      l->state = internal::DoneLink::State::kRan;
      if (l->waited) ran.notify_all();
    }
    const bool stop_token = token_source.has_value();
    lock.unlock();
    if (stop_token) token_source->request_stop();
  }

  std::optional<Error> Err() {
    if (!done.load(std::memory_order_acquire)) return std::nullopt;
    std::lock_guard lock(mu);
    return err;
  }
};

namespace internal {

void DropDoneLink::operator()(DoneLink* l) const {
  Context::CancelState& s = *l->scope;
  std::unique_lock lock(s.mu);
  switch (l->state) {
    case DoneLink::State::kLinked:
      s.Unlink(l);
      break;
    case DoneLink::State::kRunning:
      if (l->runner == std::this_thread::get_id()) {
        // Inside the callback itself: the canceller lets it go once it has returned.
        l->orphaned = true;
        return;
      }
      l->waited = true;
      s.ran.wait(lock, [l] { return l->state == DoneLink::State::kRan; });
      break;
    case DoneLink::State::kRan:
      break;
  }
  lock.unlock();
  delete l;
}

}  // namespace internal

struct Context::Node {
  std::shared_ptr<CancelState> cancel;  // nearest cancellable scope; null: never ends
  std::shared_ptr<const Node> parent;
  const void* key = nullptr;
  std::any value;
};

namespace {
std::shared_ptr<const Context::Node> BackgroundNode() {
  static const auto node = std::make_shared<const Context::Node>();
  return node;
}
}  // namespace

Context::Context() : node_(BackgroundNode()) {}

Context Background() { return Context(); }

bool Context::Done() const {
  return node_->cancel && node_->cancel->done.load(std::memory_order_acquire);
}

std::optional<Error> Context::Err() const {
  if (!node_->cancel) return std::nullopt;
  return node_->cancel->Err();
}

std::optional<TimePoint> Context::Deadline() const {
  if (!node_->cancel) return std::nullopt;
  return node_->cancel->deadline;
}

std::stop_token Context::StopToken() const {
  CancelState* s = node_->cancel.get();
  if (s == nullptr) return std::stop_token();
  std::unique_lock lock(s->mu);
  if (!s->token_source) s->token_source.emplace();
  std::stop_token token = s->token_source->get_token();
  const bool ended = s->done.load(std::memory_order_relaxed);
  lock.unlock();
  // Made after the end: stopped here (the canceller found no source to stop).
  if (ended) s->token_source->request_stop();
  return token;
}

OnDoneHandle Context::OnDone(std::function<void()> fn) const {
  const std::shared_ptr<CancelState>& s = node_->cancel;
  if (!s) return OnDoneHandle();
  {
    std::lock_guard lock(s->mu);
    if (!s->done.load(std::memory_order_relaxed)) {
      auto* l = new internal::DoneLink;
      l->scope = s;
      l->fn = std::move(fn);
      l->next = s->head;
      if (s->head) s->head->prev = l;
      s->head = l;
      return OnDoneHandle(l);
    }
  }
  fn();
  return OnDoneHandle();
}

void Context::Wait() const { WaitUntil(TimePoint::max()); }

bool Context::WaitUntil(TimePoint when) const {
  if (Done()) return true;
  struct Waiter {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;  // guarded by mu
  };
  auto w = std::make_shared<Waiter>();
  OnDoneHandle h = OnDone([w] {
    std::lock_guard lock(w->mu);
    w->done = true;
    w->cv.notify_all();
  });
  std::unique_lock lock(w->mu);
  if (when == TimePoint::max()) {
    w->cv.wait(lock, [&] { return w->done; });
  } else {
    w->cv.wait_until(lock, when, [&] { return w->done; });
  }
  return w->done;
}

bool WaitUntil(const Context& ctx, TimeSource& time, TimePoint when) {
  if (&time == &RealTime()) return ctx.WaitUntil(when);
  if (ctx.Done()) return true;
  struct Waiter {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;  // guarded by mu
    bool due = false;   // guarded by mu
  };
  auto w = std::make_shared<Waiter>();
  OnDoneHandle h = ctx.OnDone([w] {
    std::lock_guard lock(w->mu);
    w->done = true;
    w->cv.notify_all();
  });
  Timer t = time.AtFunc(when, [w] {
    std::lock_guard lock(w->mu);
    w->due = true;
    w->cv.notify_all();
  });
  std::unique_lock lock(w->mu);
  w->cv.wait(lock, [&] { return w->done || w->due; });
  bool ended = w->done;
  lock.unlock();
  t.Stop();
  return ended;
}

const std::any* Context::FindValue(const void* key) const {
  for (const Node* n = node_.get(); n != nullptr; n = n->parent.get()) {
    if (n->key == key) return &n->value;
  }
  return nullptr;
}

Context Context::WithAnyValue(const Context& parent, const void* key, std::any value) {
  auto node = std::make_shared<Node>();
  node->cancel = parent.node_->cancel;
  node->parent = parent.node_;
  node->key = key;
  node->value = std::move(value);
  return Context(std::move(node));
}

std::pair<Context, std::shared_ptr<Context::CancelState>> Context::NewCancellable(
    const Context& parent, std::optional<TimePoint> deadline) {
  auto state = std::make_shared<CancelState>();
  auto parent_deadline = parent.Deadline();
  if (parent_deadline && (!deadline || *parent_deadline <= *deadline)) {
    // The parent ends first; its end reaches this scope through the link below.
    deadline = parent_deadline;
  } else if (deadline && *deadline <= Clock::now()) {
    state->Cancel(DeadlineExceeded());
  } else if (deadline) {
    std::weak_ptr<CancelState> weak = state;
    state->timer = AtFunc(*deadline, [weak] {
      if (auto s = weak.lock()) s->Cancel(DeadlineExceeded());
    });
  }
  state->deadline = deadline;
  if (const auto& pc = parent.node_->cancel) {
    std::weak_ptr<CancelState> child = state;
    CancelState* from = pc.get();
    state->parent_link = parent.OnDone([child, from] {
      if (auto c = child.lock()) c->Cancel(from->Err().value_or(Canceled()));
    });
  }
  auto node = std::make_shared<Node>();
  node->cancel = state;
  node->parent = parent.node_;
  return {Context(std::move(node)), state};
}

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  auto [ctx, state] = Context::NewCancellable(parent, std::nullopt);
  return {ctx, [state] { state->Cancel(Canceled()); }};
}

std::pair<Context, std::function<void(Error)>> WithCancelError(const Context& parent,
                                                               std::optional<TimePoint> deadline) {
  auto [ctx, state] = Context::NewCancellable(parent, deadline);
  return {ctx, [state](Error why) { state->Cancel(std::move(why)); }};
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent, TimePoint deadline) {
  auto [ctx, state] = Context::NewCancellable(parent, deadline);
  return {ctx, [state] { state->Cancel(Canceled()); }};
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Duration timeout) {
  return WithDeadline(parent, Clock::now() + timeout);
}

Status ContextStatus(const Context& ctx) {
  if (auto e = ctx.Err()) return Err(*e);
  return Ok();
}

}  // namespace base
