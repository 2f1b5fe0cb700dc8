#include "asyncio/slots.h"

#include <algorithm>
#include <utility>

namespace asyncio {

// One held slot: freed when the last copy of its Slot goes.
struct Slots::Slot::Hold {
  explicit Hold(std::shared_ptr<Slots> s) : slots(std::move(s)) {}
  ~Hold() {
    if (live) slots->Free();
  }
  std::shared_ptr<Slots> slots;
  bool live = true;  // false: the slot was never handed over (the executor had stopped)
};

std::shared_ptr<Slots> Slots::New(size_t n, Executor* ex) {
  return std::shared_ptr<Slots>(new Slots(std::max<size_t>(n, 1), ex));
}

size_t Slots::InUse() const {
  std::lock_guard lock(mu_);
  return size_ - free_;
}

size_t Slots::Waiting() const {
  std::lock_guard lock(mu_);
  return queue_.size();
}

// While a slot is free, no waiter whose context still runs is queued: a freed slot goes to the
// first such waiter at once (TakeServedLocked). So a caller that finds a slot free may take it
// without passing anyone, and the order of asking holds.
void Slots::Acquire(const base::Context& ctx, Go go) {
  if (auto e = ctx.Err()) return go(base::Err(*e));
  uint64_t id;
  {
    std::unique_lock lock(mu_);
    if (free_ > 0) {
      --free_;
      lock.unlock();
      return go(Slot(std::make_shared<Slot::Hold>(shared_from_this())));
    }
    id = next_id_++;
    queue_.emplace(id, Waiter{ctx, std::move(go), {}});
  }
  DoneHandle left = PostOnDone(ctx, ex(), [weak = weak_from_this(), id] {
    if (auto self = weak.lock()) self->Leave(id);
  });
  std::lock_guard lock(mu_);
  if (auto it = queue_.find(id); it != queue_.end()) it->second.left = std::move(left);
  // Otherwise it was served or has left already; the registration goes with `left`, after the
  // lock (its function may be running and waiting for it).
}

void Slots::Free() {
  std::map<uint64_t, Waiter> served;
  {
    std::lock_guard lock(mu_);
    ++free_;
    served = TakeServedLocked();
  }
  Serve(std::move(served));
}

std::map<uint64_t, Slots::Waiter> Slots::TakeServedLocked() {
  std::map<uint64_t, Waiter> served;
  // A waiter whose context has ended is passed over: its Leave, posted by that end, answers it.
  for (auto it = queue_.begin(); it != queue_.end() && free_ > 0;) {
    if (it->second.ctx.Done()) {
      ++it;
      continue;
    }
    auto next = std::next(it);
    served.insert(queue_.extract(it));
    --free_;
    it = next;
  }
  return served;
}

void Slots::Serve(std::map<uint64_t, Waiter> served) {
  for (auto& [id, w] : served) {
    w.left.Stop();
    auto hold = std::make_shared<Slot::Hold>(shared_from_this());
    Slot slot(hold);
    // Posted: the one that freed the slot may be deep in a call of its own.
    if (!ex().Post([go = std::move(w.go), slot]() mutable { go(std::move(slot)); })) {
      // The executor has stopped: this waiter is never served, and the rest neither.
      hold->live = false;
      return;
    }
  }
}

void Slots::Leave(uint64_t id) {
  Waiter w;
  {
    std::lock_guard lock(mu_);
    auto it = queue_.find(id);
    if (it == queue_.end()) return;
    w = std::move(queue_.extract(it).mapped());
  }
  w.go(base::Err(w.ctx.Err().value_or(base::Canceled())));
}

}  // namespace asyncio
