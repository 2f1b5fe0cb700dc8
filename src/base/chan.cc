#include "base/chan.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

namespace base {

Error ClosedChannel() { return Error("channel closed", ErrorKind::kClosed); }

namespace chan_detail {
namespace {

inline void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

bool Multicore() {
  static const bool multi = std::thread::hardware_concurrency() > 1;
  return multi;
}

// A small per-thread generator for Select's poll order.
uint32_t NextRandom() {
  thread_local uint64_t state = [] {
    uint64_t seed =
        static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    seed ^= reinterpret_cast<uintptr_t>(&seed);
    return seed | 1;
  }();
  state ^= state >> 12;
  state ^= state << 25;
  state ^= state >> 27;
  return static_cast<uint32_t>((state * 0x2545F4914F6CDD1DULL) >> 32);
}

// A buffer that lives on the stack for the usual few cases.
template <typename T, size_t N>
class SmallBuf {
 public:
  explicit SmallBuf(size_t n) {
    if (n > N) {
      heap_.resize(n);
      p_ = heap_.data();
    } else {
      p_ = inline_;
    }
  }
  T& operator[](size_t i) { return p_[i]; }
  T* data() { return p_; }

 private:
  T inline_[N];
  std::vector<T> heap_;
  T* p_;
};

}  // namespace

void Waiter::Wake() {
  WakeFunc parked;
  {
    std::lock_guard lock(mu);
    woken.store(true, std::memory_order_release);
    parked = std::move(resume);
    if (!parked) cv.notify_one();
  }
  // The parked waiter goes on once this is called; nothing of it is touched after.
  if (parked) parked();
}

void Waiter::Park() {
  if (Multicore()) {
    // A counterpart on another core often answers within microseconds; sleeping costs more.
    constexpr int kSpins = 1000;
    for (int i = 0; i < kSpins; ++i) {
      if (woken.load(std::memory_order_acquire)) {
        // Wake still holds mu until it has notified; wait for it to let go of this waiter.
        std::lock_guard lock(mu);
        return;
      }
      CpuRelax();
    }
  }
  if (Parker* p = CurrentParker()) {
    p->Park([this](WakeFunc wake) {
      std::unique_lock lock(mu);
      if (!woken.load(std::memory_order_relaxed)) {
        resume = std::move(wake);
        return;
      }
      lock.unlock();
      wake();
    });
    return;
  }
  std::unique_lock lock(mu);
  cv.wait(lock, [this] { return woken.load(std::memory_order_relaxed); });
}

void WaitQueue::Push(Sudog* s) {
  s->queued = true;
  s->next = nullptr;
  s->prev = tail_;
  if (tail_) {
    tail_->next = s;
  } else {
    head_ = s;
  }
  tail_ = s;
}

void WaitQueue::Remove(Sudog* s) {
  if (!s->queued) return;
  s->queued = false;
  if (s->prev) {
    s->prev->next = s->next;
  } else {
    head_ = s->next;
  }
  if (s->next) {
    s->next->prev = s->prev;
  } else {
    tail_ = s->prev;
  }
  s->prev = s->next = nullptr;
}

Sudog* WaitQueue::Claim() {
  while (Sudog* s = head_) {
    Remove(s);
    if (s->waiter->Claim(s->index)) return s;
  }
  return nullptr;
}

void CloseLocked(ChanCore& c) {
  if (c.closed) return;
  c.closed = true;
  for (WaitQueue* q : {&c.recvq, &c.sendq}) {
    while (Sudog* s = q->Claim()) {
      Waiter* w = s->waiter;
      s->ok = false;
      w->Wake();
    }
  }
}

bool Block(const Context& ctx, ChanCore& core, WaitQueue& q, Waiter& w, Sudog& sg) {
  OnDoneHandle done = ctx.OnDone([&w] {
    if (w.Claim(1)) w.Wake();
  });
  w.Park();
  done.Stop();  // waits for a callback that is running now
  if (w.fired.load(std::memory_order_acquire) == 0) return true;
  std::lock_guard lock(core.mu);
  q.Remove(&sg);
  return false;
}

namespace {

// Locks the distinct channels of a Select in address order, so two Selects never deadlock.
class LockSet {
 public:
  LockSet(CaseBase* const* cases, size_t n) : cores_(n) {
    for (size_t i = 0; i < n; ++i) {
      if (ChanCore* c = cases[i]->Core()) cores_[count_++] = c;
    }
    ChanCore** b = cores_.data();
    std::sort(b, b + count_);
    count_ = static_cast<size_t>(std::unique(b, b + count_) - b);
  }
  void Lock() {
    for (size_t i = 0; i < count_; ++i) cores_[i]->mu.lock();
  }
  void Unlock() {
    for (size_t i = count_; i > 0; --i) cores_[i - 1]->mu.unlock();
  }

 private:
  SmallBuf<ChanCore*, 8> cores_;
  size_t count_ = 0;
};

}  // namespace

int SelectImpl(CaseBase* const* cases, size_t n) {
  if (n == 0) return -1;
  // A random poll order keeps one always-ready case from starving the others.
  SmallBuf<uint32_t, 8> order(n);
  for (size_t i = 0; i < n; ++i) {
    size_t j = NextRandom() % (i + 1);
    order[i] = order[j];
    order[j] = static_cast<uint32_t>(i);
  }
  LockSet locks(cases, n);
  locks.Lock();
  int default_index = -1;
  for (size_t k = 0; k < n; ++k) {
    uint32_t i = order[k];
    CaseBase* c = cases[i];
    bool ready = false;
    switch (c->kind) {
      case CaseKind::kDefault:
        default_index = static_cast<int>(i);
        break;
      case CaseKind::kDone:
        ready = c->DoneContext()->Done();
        break;
      case CaseKind::kRecv:
      case CaseKind::kSend:
        ready = c->TryLocked();
        break;
    }
    if (ready) {
      locks.Unlock();
      c->Run();
      return static_cast<int>(i);
    }
  }
  if (default_index >= 0) {
    locks.Unlock();
    cases[default_index]->Run();
    return default_index;
  }

  Waiter w;
  SmallBuf<Sudog, 8> sudogs(n);
  for (size_t i = 0; i < n; ++i) {
    CaseBase* c = cases[i];
    if (c->Core() == nullptr) continue;
    Sudog& sg = sudogs[i];
    sg.waiter = &w;
    sg.index = static_cast<int>(i);
    c->EnqueueLocked(&sg);
  }
  locks.Unlock();

  SmallBuf<OnDoneHandle, 4> handles(n);
  for (size_t i = 0; i < n; ++i) {
    const Context* ctx = cases[i]->DoneContext();
    if (ctx == nullptr) continue;
    int index = static_cast<int>(i);
    handles[i] = ctx->OnDone([&w, index] {
      if (w.Claim(index)) w.Wake();
    });
  }
  w.Park();
  for (size_t i = 0; i < n; ++i) handles[i].Stop();

  int fired = w.fired.load(std::memory_order_acquire);
  locks.Lock();
  for (size_t i = 0; i < n; ++i) {
    if (cases[i]->Core() != nullptr) cases[i]->DequeueLocked(&sudogs[i]);
  }
  locks.Unlock();
  CaseBase* c = cases[fired];
  if (c->Core() != nullptr) c->Completed(sudogs[fired].ok);
  c->Run();
  return fired;
}

}  // namespace chan_detail

int Select(std::span<const SelectCase> cases) {
  chan_detail::SmallBuf<chan_detail::CaseBase*, 8> raw(cases.size());
  for (size_t i = 0; i < cases.size(); ++i) raw[i] = cases[i].get();
  return chan_detail::SelectImpl(raw.data(), cases.size());
}

}  // namespace base
