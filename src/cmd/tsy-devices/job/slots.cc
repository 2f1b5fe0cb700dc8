#include "cmd/tsy-devices/job/slots.h"

#include <algorithm>
#include <vector>

#include "base/process.h"

namespace tsydevices::job {

void Slots::Acquire(const base::Context& ctx, int size, GrantedFunc granted) {
  if (size <= 0) base::Invariant("job.Slots size <= 0");
  if (auto err = ctx.Err()) return granted(base::Err(*err));
  auto w = std::make_shared<Waiter>();
  w->granted = std::move(granted);
  std::vector<std::shared_ptr<Waiter>> now;
  {
    std::lock_guard lock(mu_);
    size_ = size;
    waiting_.push_back(w);
    now = grantLocked();
  }
  if (std::find(now.begin(), now.end(), w) == now.end()) {
    // Still waiting (the others granted now were ahead of it): until a slot frees or ctx ends.
    std::weak_ptr<Waiter> weak = w;
    w->on_done = ctx.OnDone([this, weak, ctx] {
      std::shared_ptr<Waiter> held = weak.lock();
      if (!held) return;
      {
        std::lock_guard lock(mu_);
        if (held->done) return;
        held->done = true;
        std::erase(waiting_, held);
      }
      held->granted(base::Err(ctx.Err().value_or(base::Canceled())));
    });
  }
  for (auto& g : now) g->granted(base::Ok());
}

void Slots::Release() {
  std::vector<std::shared_ptr<Waiter>> now;
  {
    std::lock_guard lock(mu_);
    if (taken_ > 0) --taken_;
    now = grantLocked();
  }
  for (auto& g : now) g->granted(base::Ok());
}

std::vector<std::shared_ptr<Slots::Waiter>> Slots::grantLocked() {
  std::vector<std::shared_ptr<Waiter>> out;
  while (taken_ < size_ && !waiting_.empty()) {
    out.push_back(std::move(waiting_.front()));
    waiting_.pop_front();
    out.back()->done = true;
    ++taken_;
  }
  return out;
}

int Slots::Taken() {
  std::lock_guard lock(mu_);
  return taken_;
}

}  // namespace tsydevices::job
