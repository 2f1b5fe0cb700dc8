// Chan<T>: a typed queue between tasks. Capacity 0 is a rendezvous (a send completes only when
// a receiver takes the value); capacity N buffers up to N values. Sends and receives take a
// Context and end with its error when it ends first. Close wakes every blocked sender,
// receiver and Select; receivers then drain what is buffered and get a kClosed error after.
//
// Select waits on several cases at once: receive, send, a Context ending, a timeout and a
// default. Among cases that are ready together one is picked at random, so none starves.
//
// Thread safety: a Chan is a cheap handle; copies share one channel and may be used from any
// thread. A SelectCase serves one Select call.
#pragma once

#include <atomic>
#include <concepts>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <type_traits>
#include <utility>

#include "base/context.h"
#include "base/error.h"
#include "base/park.h"
#include "base/timer.h"

namespace base {

// The error of a send into a closed channel and of a receive from a closed, drained one.
Error ClosedChannel();  // "channel closed", kind kClosed

namespace chan_detail {

// One blocked caller (a Send, a Recv or a Select). Whoever completes one of its cases first
// claims it by index; only the claimer transfers a value and wakes it.
struct Waiter {
  std::atomic<int> fired{-1};
  std::atomic<bool> woken{false};
  std::mutex mu;
  std::condition_variable cv;
  // A parked waiter's wake-up (see base/park.h); guarded by mu.
  WakeFunc resume;

  bool Claim(int index) {
    int expected = -1;
    return fired.compare_exchange_strong(expected, index, std::memory_order_acq_rel);
  }
  // Called by the claimer after the transfer. The waiter may be gone once this returns.
  void Wake();
  // Waits until woken: spins briefly, then parks with this thread's parker, or sleeps.
  void Park();
};

// One case of a waiter queued on one channel.
struct Sudog {
  Waiter* waiter = nullptr;
  int index = 0;         // what the claimer stores in Waiter::fired
  void* slot = nullptr;  // sender: T* to take the value from; receiver: std::optional<T>* to fill
  bool ok = false;       // set by the claimer: the value moved (false: the channel closed)
  bool queued = false;
  Sudog* prev = nullptr;
  Sudog* next = nullptr;
};

// FIFO of queued sudogs; guarded by the channel's mutex.
class WaitQueue {
 public:
  void Push(Sudog* s);
  // Takes s out if it is still queued.
  void Remove(Sudog* s);
  // Removes and returns the first sudog whose waiter this call claims; sudogs whose waiters
  // were claimed elsewhere are dropped on the way. nullptr when none is left.
  Sudog* Claim();

 private:
  Sudog* head_ = nullptr;
  Sudog* tail_ = nullptr;
};

struct ChanCore {
  std::mutex mu;
  bool closed = false;  // guarded by mu
  WaitQueue sendq;      // guarded by mu
  WaitQueue recvq;      // guarded by mu
};

template <typename T>
struct ChanState : ChanCore {
  explicit ChanState(size_t c) : cap(c) {
    // A std::deque holds some 600 bytes even when empty; an unbuffered channel (a signal, made
    // by the thousand) needs none.
    if (cap > 0) buf.emplace();
  }
  const size_t cap;
  std::optional<std::deque<T>> buf;  // guarded by mu: set when cap > 0

  // With mu held. True if the send completed; *closed tells whether it failed on a closed
  // channel.
  bool SendLocked(T& v, bool* closed_out) {
    *closed_out = closed;
    if (closed) return true;
    if (Sudog* r = recvq.Claim()) {
      Waiter* w = r->waiter;
      *static_cast<std::optional<T>*>(r->slot) = std::move(v);
      r->ok = true;
      w->Wake();
      return true;
    }
    if (buf && buf->size() < cap) {
      buf->push_back(std::move(v));
      return true;
    }
    return false;
  }

  // With mu held. True if the receive completed; out is empty when the channel was closed.
  bool RecvLocked(std::optional<T>* out) {
    if (buf && !buf->empty()) {
      *out = std::move(buf->front());
      buf->pop_front();
      if (Sudog* s = sendq.Claim()) {  // a blocked sender fills the freed place
        Waiter* w = s->waiter;
        buf->push_back(std::move(*static_cast<T*>(s->slot)));
        s->ok = true;
        w->Wake();
      }
      return true;
    }
    if (Sudog* s = sendq.Claim()) {
      Waiter* w = s->waiter;
      *out = std::move(*static_cast<T*>(s->slot));
      s->ok = true;
      w->Wake();
      return true;
    }
    if (closed) {
      out->reset();
      return true;
    }
    return false;
  }
};

// Marks c closed and wakes every queued waiter. With c.mu held.
void CloseLocked(ChanCore& c);

// Parks w until a counterpart claims index 0 or ctx ends (index 1). Then takes sg off the
// queue if it is still there. True if the channel operation completed.
bool Block(const Context& ctx, ChanCore& core, WaitQueue& q, Waiter& w, Sudog& sg);

enum class CaseKind { kRecv, kSend, kDone, kDefault };

class CaseBase {
 public:
  explicit CaseBase(CaseKind k) : kind(k) {}
  virtual ~CaseBase() = default;
  const CaseKind kind;

  // Channel cases.
  virtual ChanCore* Core() { return nullptr; }
  // With the channel locked: completes the case now if it can.
  virtual bool TryLocked() { return false; }
  virtual void EnqueueLocked(Sudog*) {}
  virtual void DequeueLocked(Sudog*) {}
  // After a counterpart completed the queued case; ok as in Sudog::ok.
  virtual void Completed(bool) {}
  // Done cases.
  virtual const Context* DoneContext() { return nullptr; }
  // Runs the case's callback once it was chosen.
  virtual void Run() = 0;
};

int SelectImpl(CaseBase* const* cases, size_t n);

template <typename T, typename F>
class RecvCaseImpl;
template <typename T, typename F>
class SendCaseImpl;

}  // namespace chan_detail

template <typename T>
class Chan {
 public:
  // A new unbuffered (rendezvous) channel.
  Chan() : Chan(0) {}
  // A new channel that buffers up to capacity values (0: rendezvous).
  explicit Chan(size_t capacity) : s_(std::make_shared<chan_detail::ChanState<T>>(capacity)) {}

  // Sends v; with capacity 0 returns once a receiver has taken it. Fails with the context's
  // error if it ends first, or with ClosedChannel() if the channel is or becomes closed.
  Status Send(const Context& ctx, T v) const {
    if (ctx.Done()) return Err(ctx.Err().value_or(Canceled()));
    auto& s = *s_;
    std::unique_lock lock(s.mu);
    bool closed = false;
    if (s.SendLocked(v, &closed)) {
      lock.unlock();
      if (closed) return Err(ClosedChannel());
      return Ok();
    }
    chan_detail::Waiter w;
    chan_detail::Sudog sg;
    sg.waiter = &w;
    sg.slot = &v;
    s.sendq.Push(&sg);
    lock.unlock();
    if (chan_detail::Block(ctx, s, s.sendq, w, sg)) {
      if (sg.ok) return Ok();
      return Err(ClosedChannel());
    }
    return Err(ctx.Err().value_or(Canceled()));
  }
  Status Send(T v) const { return Send(Background(), std::move(v)); }

  // Receives the next value. Fails with ClosedChannel() once the channel is closed and
  // drained, or with the context's error if it ends first.
  Result<T> Recv(const Context& ctx) const {
    if (ctx.Done()) return Err(ctx.Err().value_or(Canceled()));
    auto& s = *s_;
    std::optional<T> out;
    std::unique_lock lock(s.mu);
    if (s.RecvLocked(&out)) {
      lock.unlock();
      if (!out) return Err(ClosedChannel());
      return std::move(*out);
    }
    chan_detail::Waiter w;
    chan_detail::Sudog sg;
    sg.waiter = &w;
    sg.slot = &out;
    s.recvq.Push(&sg);
    lock.unlock();
    if (chan_detail::Block(ctx, s, s.recvq, w, sg)) {
      if (!sg.ok) return Err(ClosedChannel());
      return std::move(*out);
    }
    return Err(ctx.Err().value_or(Canceled()));
  }
  Result<T> Recv() const { return Recv(Background()); }

  // Sends without blocking: false if it would block or the channel is closed.
  bool TrySend(T v) const {
    auto& s = *s_;
    std::lock_guard lock(s.mu);
    bool closed = false;
    return s.SendLocked(v, &closed) && !closed;
  }

  // Receives without blocking: nullopt if nothing is ready or the channel is closed and drained.
  std::optional<T> TryRecv() const {
    auto& s = *s_;
    std::optional<T> out;
    std::lock_guard lock(s.mu);
    s.RecvLocked(&out);
    return out;
  }

  // Closes the channel; a second close does nothing.
  void Close() const {
    std::lock_guard lock(s_->mu);
    chan_detail::CloseLocked(*s_);
  }
  bool Closed() const {
    std::lock_guard lock(s_->mu);
    return s_->closed;
  }
  // Values buffered now.
  size_t Len() const {
    std::lock_guard lock(s_->mu);
    return s_->buf ? s_->buf->size() : 0;
  }
  size_t Cap() const { return s_->cap; }

  // True if both handles name the same channel.
  bool operator==(const Chan& other) const { return s_ == other.s_; }
  // The channel's identity: the same for every handle of one channel, distinct between
  // channels that exist at the same time.
  const void* Id() const { return s_.get(); }

 private:
  template <typename U, typename F>
  friend class chan_detail::RecvCaseImpl;
  template <typename U, typename F>
  friend class chan_detail::SendCaseImpl;
  chan_detail::ChanState<T>& State() const { return *s_; }

  std::shared_ptr<chan_detail::ChanState<T>> s_;
};

// One case of a Select; made by RecvCase, SendCase, DoneCase, TimeoutCase or DefaultCase.
class SelectCase {
 public:
  explicit SelectCase(std::shared_ptr<chan_detail::CaseBase> c) : c_(std::move(c)) {}
  chan_detail::CaseBase* get() const { return c_.get(); }

 private:
  std::shared_ptr<chan_detail::CaseBase> c_;
};

namespace chan_detail {

template <typename T, typename F>
class RecvCaseImpl final : public CaseBase {
 public:
  RecvCaseImpl(Chan<T> ch, F f) : CaseBase(CaseKind::kRecv), ch_(std::move(ch)), f_(std::move(f)) {}
  ChanCore* Core() override { return &ch_.State(); }
  bool TryLocked() override { return ch_.State().RecvLocked(&value_); }
  void EnqueueLocked(Sudog* sg) override {
    sg->slot = &value_;
    ch_.State().recvq.Push(sg);
  }
  void DequeueLocked(Sudog* sg) override { ch_.State().recvq.Remove(sg); }
  void Run() override { f_(std::move(value_)); }

 private:
  Chan<T> ch_;
  F f_;
  std::optional<T> value_;
};

template <typename T, typename F>
class SendCaseImpl final : public CaseBase {
 public:
  SendCaseImpl(Chan<T> ch, T v, F f)
      : CaseBase(CaseKind::kSend), ch_(std::move(ch)), value_(std::move(v)), f_(std::move(f)) {}
  ChanCore* Core() override { return &ch_.State(); }
  bool TryLocked() override {
    bool closed = false;
    if (!ch_.State().SendLocked(value_, &closed)) return false;
    sent_ = !closed;
    return true;
  }
  void EnqueueLocked(Sudog* sg) override {
    sg->slot = &value_;
    ch_.State().sendq.Push(sg);
  }
  void DequeueLocked(Sudog* sg) override { ch_.State().sendq.Remove(sg); }
  void Completed(bool ok) override { sent_ = ok; }
  void Run() override {
    if constexpr (std::is_invocable_v<F&, Status>) {
      if (sent_) {
        f_(Status(Ok()));
      } else {
        f_(Status(Err(ClosedChannel())));
      }
    } else if (sent_) {
      f_();
    }
  }

 private:
  Chan<T> ch_;
  T value_;
  F f_;
  bool sent_ = false;
};

template <typename F>
class DoneCaseImpl final : public CaseBase {
 public:
  DoneCaseImpl(Context ctx, F f)
      : CaseBase(CaseKind::kDone), ctx_(std::move(ctx)), f_(std::move(f)) {}
  const Context* DoneContext() override { return &ctx_; }
  void Run() override { f_(); }

 private:
  Context ctx_;
  F f_;
};

template <typename F>
class DefaultCaseImpl final : public CaseBase {
 public:
  explicit DefaultCaseImpl(F f) : CaseBase(CaseKind::kDefault), f_(std::move(f)) {}
  void Run() override { f_(); }

 private:
  F f_;
};

struct Nothing {
  template <typename... A>
  void operator()(A&&...) const {}
};

}  // namespace chan_detail

// Ready when a value can be received or the channel is closed; f gets the value, or nullopt
// for a closed, drained channel.
template <typename T, typename F = chan_detail::Nothing>
requires std::invocable<F&, std::optional<T>> SelectCase RecvCase(const Chan<T>& ch, F f = {}) {
  return SelectCase(std::make_shared<chan_detail::RecvCaseImpl<T, F>>(ch, std::move(f)));
}

// Ready when v can be sent, or when the channel is closed (the value is then not sent). A
// callback taking Status learns which; a callback taking nothing runs only when v was sent.
template <typename T, typename F = chan_detail::Nothing>
requires(std::invocable<F&> || std::invocable<F&, Status>) SelectCase
    SendCase(const Chan<T>& ch, std::type_identity_t<T> v, F f = {}) {
  return SelectCase(
      std::make_shared<chan_detail::SendCaseImpl<T, F>>(ch, std::move(v), std::move(f)));
}

// Ready once ctx has ended.
template <typename F = chan_detail::Nothing>
requires std::invocable<F&> SelectCase DoneCase(const Context& ctx, F f = {}) {
  return SelectCase(std::make_shared<chan_detail::DoneCaseImpl<F>>(ctx, std::move(f)));
}

// Ready once d has passed since the case was made.
template <typename F = chan_detail::Nothing>
requires std::invocable<F&> SelectCase TimeoutCase(Duration d, F f = {}) {
  // The timer goes with the last copy of the context.
  Context ctx = WithTimeout(Background(), d).first;
  return SelectCase(std::make_shared<chan_detail::DoneCaseImpl<F>>(ctx, std::move(f)));
}

// Chosen when no other case is ready at once; makes Select non-blocking.
template <typename F = chan_detail::Nothing>
requires std::invocable<F&> SelectCase DefaultCase(F f = {}) {
  return SelectCase(std::make_shared<chan_detail::DefaultCaseImpl<F>>(std::move(f)));
}

// Waits until one case is ready (or takes the default case), completes it, runs its callback
// and returns its index in cases. Ready cases are chosen among at random. With no cases at all
// it returns -1 at once.
int Select(std::span<const SelectCase> cases);
inline int Select(std::initializer_list<SelectCase> cases) {
  return Select(std::span<const SelectCase>(cases.begin(), cases.size()));
}

}  // namespace base
