#include "brask/notifier.h"

#include <cinttypes>
#include <cstdio>
#include <deque>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/process.h"
#include "base/rwlock.h"
#include "brask/runner.h"

namespace brask {

namespace {

struct Subscriber {
  std::optional<base::Context> ctx;
  std::shared_ptr<const notifier_detail::Target> target;
  uint64_t id = 0;  // tells a subscription apart from a later one of the same queue and key
};

using Subscribers = std::unordered_map<const void*, Subscriber>;

std::string Describe(const char* what, const Key& key, const void* identity) {
  char target[32];
  std::snprintf(target, sizeof target, "0x%" PRIxPTR, reinterpret_cast<uintptr_t>(identity));
  return std::string("brask.Notifier subscription ") + what + ": key=" + key.Text() +
         " target=" + target;
}

// A subscription of SubscribeCancel whose scope has ended and that is to be removed.
struct Removal {
  Key key;
  const void* identity = nullptr;
  uint64_t id = 0;
};

}  // namespace

struct Notifier::Impl : std::enable_shared_from_this<Notifier::Impl> {
  base::RWLock lock;  // publishes read, subscribe and unsubscribe write
  std::unordered_map<Key, Subscribers, KeyHash> subscribers;  // guarded by lock
  uint64_t next_id = 0;                                       // guarded by lock

  // Removals of SubscribeCancel: one cleaner thread runs while any are queued.
  std::mutex clean_mu;
  std::deque<Removal> removals;
  bool cleaning = false;
  // The scope watches of live SubscribeCancel subscriptions, by id. An entry without a
  // handle is one whose watch is being installed.
  std::unordered_map<uint64_t, std::optional<base::OnDoneHandle>> watches;

  ~Impl() {
    // The watches deregister here; a callback running now finds the notifier gone.
    std::unordered_map<uint64_t, std::optional<base::OnDoneHandle>> w;
    {
      std::lock_guard l(clean_mu);
      w.swap(watches);
    }
  }

  // With the write lock held. Returns the new subscription's id, or 0 if none was made.
  uint64_t SubscribeLocked(std::optional<base::Context> ctx, Key key,
                           std::shared_ptr<const notifier_detail::Target> target) {
    const void* identity = target->Identity();
    auto it = subscribers.find(key);
    if (it != subscribers.end() && it->second.contains(identity)) {
      base::Invariant(Describe("already exists", key, identity));
    }
    if (ctx && ctx->Done()) return 0;
    uint64_t id = ++next_id;
    subscribers[std::move(key)].emplace(identity,
                                        Subscriber{std::move(ctx), std::move(target), id});
    return id;
  }

  // With the write lock held. Removes the subscription; with id 0 any subscription of the
  // queue, otherwise only the one with this id. False if there is none.
  bool RemoveLocked(const Key& key, const void* identity, uint64_t id) {
    auto it = subscribers.find(key);
    if (it == subscribers.end()) return false;
    auto sub = it->second.find(identity);
    if (sub == it->second.end() || (id != 0 && sub->second.id != id)) return false;
    it->second.erase(sub);
    if (it->second.empty()) subscribers.erase(it);
    return true;
  }

  void QueueRemoval(Removal r) {
    std::lock_guard l(clean_mu);
    removals.push_back(std::move(r));
    if (cleaning) return;
    cleaning = true;
    internal::Go([self = shared_from_this()] { self->Clean(); });
  }

  void Clean() {
    for (;;) {
      Removal r;
      {
        std::lock_guard l(clean_mu);
        if (removals.empty()) {
          cleaning = false;
          return;
        }
        r = std::move(removals.front());
        removals.pop_front();
      }
      {
        std::unique_lock l(lock);
        RemoveLocked(r.key, r.identity, r.id);
      }
      std::optional<base::OnDoneHandle> handle;
      {
        std::lock_guard l(clean_mu);
        auto w = watches.find(r.id);
        if (w != watches.end()) {
          handle = std::move(w->second);
          watches.erase(w);
        }
      }
      // The handle deregisters outside clean_mu: its callback takes clean_mu.
    }
  }

  void Watch(const base::Context& ctx, const Key& key, const void* identity, uint64_t id) {
    {
      std::lock_guard l(clean_mu);
      watches.emplace(id, std::nullopt);
    }
    std::weak_ptr<Impl> weak = weak_from_this();
    base::OnDoneHandle handle = ctx.OnDone([weak, key, identity, id] {
      if (auto self = weak.lock()) self->QueueRemoval(Removal{key, identity, id});
    });
    std::lock_guard l(clean_mu);
    auto w = watches.find(id);
    if (w != watches.end()) w->second = std::move(handle);
    // Otherwise the removal is done already; the handle goes here, its callback has run.
  }

  void Publish(const std::optional<base::Context>& ctx, const Key& key, const std::any& value);
};

void Notifier::Impl::Publish(const std::optional<base::Context>& ctx, const Key& key,
                             const std::any& value) {
  struct Pending {
    std::unique_ptr<notifier_detail::Delivery> delivery;
    const base::Context* scope;  // the subscriber's, or null
  };
  std::shared_lock l(lock);

  if (ctx && ctx->Done()) return;
  auto it = subscribers.find(key);
  if (it == subscribers.end()) return;
  std::vector<Pending> pending;
  for (const auto& [identity, sub] : it->second) {
    if (sub.ctx && sub.ctx->Done()) continue;
    std::unique_ptr<notifier_detail::Delivery> d = sub.target->Offer(value);
    if (!d) continue;  // its queue takes another type
    if (d->DeliverNow()) continue;
    pending.push_back(Pending{std::move(d), sub.ctx ? &*sub.ctx : nullptr});
  }

  // Each round waits for one event and drops the one delivery it concerns.
  std::vector<base::SelectCase> cases;
  std::vector<size_t> owner;  // case index -> pending index
  while (!pending.empty()) {
    cases.clear();
    owner.clear();
    bool publisher_done = false;
    size_t finished = 0;
    if (ctx) {
      cases.push_back(base::DoneCase(*ctx, [&] { publisher_done = true; }));
      owner.push_back(0);
    }
    for (size_t i = 0; i < pending.size(); ++i) {
      cases.push_back(pending[i].delivery->Case([&finished, i] { finished = i; }));
      owner.push_back(i);
      if (pending[i].scope) {
        cases.push_back(base::DoneCase(*pending[i].scope, [&finished, i] { finished = i; }));
        owner.push_back(i);
      }
    }
    base::Select(cases);
    if (publisher_done) return;  // the remaining deliveries are abandoned
    pending.erase(pending.begin() + static_cast<std::ptrdiff_t>(finished));
  }
}

Notifier::Notifier() : impl_(std::make_shared<Impl>()) {}
Notifier::~Notifier() = default;

void Notifier::SubscribeImpl(std::optional<base::Context> ctx, Key key,
                             std::shared_ptr<const notifier_detail::Target> target) {
  std::unique_lock l(impl_->lock);
  impl_->SubscribeLocked(std::move(ctx), std::move(key), std::move(target));
}

base::CancelFunc Notifier::SubscribeCancelImpl(
    std::optional<base::Context> ctx, Key key,
    std::shared_ptr<const notifier_detail::Target> target) {
  auto [child, cancel] = base::WithCancel(ctx ? *ctx : base::Background());
  const void* identity = target->Identity();
  uint64_t id;
  {
    std::unique_lock l(impl_->lock);
    id = impl_->SubscribeLocked(child, key, std::move(target));
  }
  if (id != 0) impl_->Watch(child, key, identity, id);
  return cancel;
}

void Notifier::UnsubscribeImpl(const Key& key, const void* identity) {
  bool found;
  {
    std::unique_lock l(impl_->lock);
    found = impl_->RemoveLocked(key, identity, 0);
  }
  if (!found) base::Invariant(Describe("not found", key, identity));
}

void Notifier::PublishImpl(const std::optional<base::Context>& ctx, const Key& key,
                           const std::any& value) {
  impl_->Publish(ctx, key, value);
}

}  // namespace brask
