// Notifier: keyed publish/subscribe onto receiving queues.
//
// A subscriber registers a queue (a base::Chan) under a key; a publish of a value under that
// key hands the value to every subscribed queue whose element type takes it, and waits until
// each has taken it. A queue's identity is the queue itself: one queue may be subscribed under
// several keys, but only once under each.
//
// An element type T takes a value of type V when T is V, when T is std::any, or when T is a
// std::variant with V among its alternatives. Queues of other types are left out silently.
//
// A subscription may be bound to a scope (a Context): once the scope ends, publishes no longer
// wait for it, and with SubscribeCancel the subscription is then removed.
//
// Publishes hold the notifier's lock for reading for as long as they deliver; subscribe and
// unsubscribe take it for writing, so they wait for the running publishes, and while they wait
// new publishes wait behind them (a stream of publishes cannot starve a subscribe). A
// subscriber that a publish waits for must therefore end its subscription's scope before it
// unsubscribes. A queue that is closed takes nothing; a publish does not wait for it.
//
// A subscriber may also be a function (SubscribeFuncContext): a publish calls it with each value
// of its type, on the publisher's thread, and counts the value as taken when it returns. It
// serves subscribers that must not hold a thread while they wait (it hands the value on, for
// example by posting it onto a strand); the function must therefore not block. Its identity is
// one the caller gives, under the same rules as a queue's.
//
// Misuse stops the process: subscribing a queue twice under one key ("brask.Notifier
// subscription already exists: key=%v target=%v") or unsubscribing a subscription that does
// not exist ("brask.Notifier subscription not found: key=%v target=%v"). Only queues values
// can be put into are accepted as targets, and the compiler enforces it.
//
// Thread safety: a default-constructed Notifier is ready for use and safe for any number of
// threads at once. Delivery happens on the publisher's thread; no thread exists per
// subscription.
#pragma once

#include <any>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include "base/chan.h"
#include "base/context.h"
#include "brask/key.h"

namespace brask {

namespace notifier_detail {

template <typename T>
struct IsVariant : std::false_type {};
template <typename... Ts>
struct IsVariant<std::variant<Ts...>> : std::true_type {};

// The value as a T, if a queue of T takes it.
template <typename T>
std::optional<T> Take(const std::any& value) {
  if constexpr (std::is_same_v<T, std::any>) {
    return value;
  } else {
    if (const T* v = std::any_cast<T>(&value)) return *v;
    if constexpr (IsVariant<T>::value) {
      return []<typename... Ts>(const std::any& v, std::type_identity<std::variant<Ts...>>) {
        std::optional<T> out;
        ((out.has_value() ? void() : [&] {
          if constexpr (std::is_copy_constructible_v<Ts>) {
            if (const Ts* alt = std::any_cast<Ts>(&v)) out.emplace(std::in_place_type<Ts>, *alt);
          }
        }()), ...);
        return out;
      }(value, std::type_identity<T>{});
    }
    return std::nullopt;
  }
}

// One pending delivery of a publish.
class Delivery {
 public:
  virtual ~Delivery() = default;
  // Delivers at once without waiting; false when the delivery must wait in a Select (Case).
  virtual bool DeliverNow() const { return false; }
  // A select case that puts the value into the queue (or finds it closed) and then calls done.
  virtual base::SelectCase Case(std::function<void()> done) const = 0;
};

// A subscribed queue, its element type erased.
class Target {
 public:
  virtual ~Target() = default;
  virtual const void* Identity() const = 0;
  // A delivery of value, or null when the queue's element type does not take it.
  virtual std::unique_ptr<Delivery> Offer(const std::any& value) const = 0;
};

template <typename T>
class ChanTarget final : public Target {
 public:
  explicit ChanTarget(base::Chan<T> ch) : ch_(std::move(ch)) {}
  const void* Identity() const override { return ch_.Id(); }
  std::unique_ptr<Delivery> Offer(const std::any& value) const override {
    std::optional<T> v = Take<T>(value);
    if (!v) return nullptr;
    return std::make_unique<ChanDelivery>(ch_, std::move(*v));
  }

 private:
  class ChanDelivery final : public Delivery {
   public:
    ChanDelivery(base::Chan<T> ch, T v) : ch_(std::move(ch)), v_(std::move(v)) {}
    base::SelectCase Case(std::function<void()> done) const override {
      return base::SendCase(ch_, v_, [done = std::move(done)](base::Status) { done(); });
    }

   private:
    base::Chan<T> ch_;
    T v_;
  };

  base::Chan<T> ch_;
};

template <typename V>
class FuncTarget final : public Target {
 public:
  FuncTarget(const void* identity, std::function<void(const V&)> fn)
      : identity_(identity), fn_(std::move(fn)) {}
  const void* Identity() const override { return identity_; }
  std::unique_ptr<Delivery> Offer(const std::any& value) const override {
    std::optional<V> v = Take<V>(value);
    if (!v) return nullptr;
    return std::make_unique<FuncDelivery>(fn_, std::move(*v));
  }

 private:
  class FuncDelivery final : public Delivery {
   public:
    FuncDelivery(std::function<void(const V&)> fn, V v) : fn_(std::move(fn)), v_(std::move(v)) {}
    bool DeliverNow() const override {
      fn_(v_);
      return true;
    }
    base::SelectCase Case(std::function<void()> done) const override {
      return base::DefaultCase([this, done = std::move(done)] {
        fn_(v_);
        done();
      });
    }

   private:
    std::function<void(const V&)> fn_;
    V v_;
  };

  const void* identity_;
  std::function<void(const V&)> fn_;
};

}  // namespace notifier_detail

class Notifier {
 public:
  Notifier();
  ~Notifier();
  Notifier(const Notifier&) = delete;
  Notifier& operator=(const Notifier&) = delete;

  // Subscribes target under key for as long as ctx lasts (no scope: until Unsubscribe). A
  // scope that has already ended subscribes nothing.
  template <typename T>
  void SubscribeContext(std::optional<base::Context> ctx, Key key, base::Chan<T> target) {
    SubscribeImpl(std::move(ctx), std::move(key),
                  std::make_shared<notifier_detail::ChanTarget<T>>(std::move(target)));
  }
  template <typename T>
  void Subscribe(Key key, base::Chan<T> target) {
    SubscribeContext(std::nullopt, std::move(key), std::move(target));
  }
  // Subscribes under a new cancellable child of ctx (of the background scope when none is
  // given) and answers the function that ends it. Once the child ends, by that function or by
  // its parent, the subscription is removed if it still exists.
  template <typename T>
  base::CancelFunc SubscribeCancel(std::optional<base::Context> ctx, Key key,
                                   base::Chan<T> target) {
    return SubscribeCancelImpl(std::move(ctx), std::move(key),
                               std::make_shared<notifier_detail::ChanTarget<T>>(std::move(target)));
  }
  template <typename T>
  void Unsubscribe(Key key, const base::Chan<T>& target) {
    UnsubscribeImpl(key, target.Id());
  }

  // Subscribes fn under key for as long as ctx lasts (no scope: until UnsubscribeFunc): every
  // publish of a value that a V takes calls fn on the publisher's thread. fn must not block.
  // identity tells this subscription apart from others under the key.
  template <typename V>
  void SubscribeFuncContext(std::optional<base::Context> ctx, Key key, const void* identity,
                            std::function<void(const V&)> fn) {
    SubscribeImpl(std::move(ctx), std::move(key),
                  std::make_shared<notifier_detail::FuncTarget<V>>(identity, std::move(fn)));
  }
  void UnsubscribeFunc(const Key& key, const void* identity) { UnsubscribeImpl(key, identity); }

  // Hands value to every live subscriber of key whose queue takes it and waits until each has
  // taken it, or until ctx ends. Returns at once when ctx has ended or key has no subscriber.
  template <typename V>
  void PublishContext(std::optional<base::Context> ctx, const Key& key, V value) {
    PublishImpl(ctx, key, std::any(std::move(value)));
  }
  template <typename V>
  void Publish(const Key& key, V value) {
    PublishContext(std::nullopt, key, std::move(value));
  }

  struct Impl;

 private:
  void SubscribeImpl(std::optional<base::Context> ctx, Key key,
                     std::shared_ptr<const notifier_detail::Target> target);
  base::CancelFunc SubscribeCancelImpl(std::optional<base::Context> ctx, Key key,
                                       std::shared_ptr<const notifier_detail::Target> target);
  void UnsubscribeImpl(const Key& key, const void* identity);
  void PublishImpl(const std::optional<base::Context>& ctx, const Key& key, const std::any& value);

  std::shared_ptr<Impl> impl_;
};

}  // namespace brask
