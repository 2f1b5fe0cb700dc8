#include "base/context.h"

#include <condition_variable>
#include <mutex>

namespace base {

struct Context::CancelState {
  std::stop_source source;
  std::mutex mu;
  std::optional<Error> err;  // guarded by mu: set once, before source.request_stop()
  std::optional<TimePoint> deadline;
  std::optional<std::stop_callback<std::function<void()>>> parent_link;
  Timer timer;

  ~CancelState() { timer.Stop(); }

  void Cancel(Error why) {
    {
      std::lock_guard lock(mu);
      if (err) return;
      err = std::move(why);
    }
    source.request_stop();
  }

  std::optional<Error> Err() {
    if (!source.stop_requested()) return std::nullopt;
    std::lock_guard lock(mu);
    return err;
  }
};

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

bool Context::Done() const { return node_->cancel && node_->cancel->source.stop_requested(); }

std::optional<Error> Context::Err() const {
  if (!node_->cancel) return std::nullopt;
  return node_->cancel->Err();
}

std::optional<TimePoint> Context::Deadline() const {
  if (!node_->cancel) return std::nullopt;
  return node_->cancel->deadline;
}

std::stop_token Context::StopToken() const {
  if (!node_->cancel) return std::stop_token();
  return node_->cancel->source.get_token();
}

OnDoneHandle Context::OnDone(std::function<void()> fn) const {
  if (!node_->cancel) return OnDoneHandle();
  return OnDoneHandle(
      std::make_unique<OnDoneHandle::Callback>(node_->cancel->source.get_token(), std::move(fn)));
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
    CancelState* child = state.get();
    CancelState* from = pc.get();
    state->parent_link.emplace(pc->source.get_token(),
                               [child, from] { child->Cancel(from->Err().value_or(Canceled())); });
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

std::pair<Context, std::function<void(Error)>> WithCancelError(const Context& parent) {
  auto [ctx, state] = Context::NewCancellable(parent, std::nullopt);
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
