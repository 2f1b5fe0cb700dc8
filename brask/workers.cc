#include "brask/workers.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

#include "base/chan.h"
#include "base/process.h"
#include "brask/runner.h"

namespace brask {

struct Workers::State : std::enable_shared_from_this<Workers::State> {
  struct Item {
    ValueFunc value;
    ThenFunc then;  // hands the result on without waiting for anyone
  };

  std::mutex mu;
  std::condition_variable cond;  // the last worker has ended
  int count = 0;                 // workers running now
  int target = 0;                // the size the latest call asked for
  std::deque<Item> queue;

  void Submit(int size, ValueFunc value, ThenFunc then);
  void Work();
};

namespace {

void Check(int count, const ValueFunc& value) {
  if (count <= 0) base::Invariant("brask.Workers count <= 0");
  if (!value) base::Invariant("brask.Workers nil value");
}

// A function that puts the result on out (capacity 1: a worker never waits on a caller) and
// closes it.
Workers::ThenFunc Deliver(base::Chan<base::Result<std::any>> out) {
  return [out](base::Result<std::any> r) mutable {
    out.TrySend(std::move(r));
    out.Close();
  };
}

}  // namespace

void Workers::State::Submit(int size, ValueFunc value, ThenFunc then) {
  Check(size, value);
  std::lock_guard lock(mu);
  queue.push_back(Item{std::move(value), std::move(then)});
  target = size;
  while (count < target) {
    ++count;
    internal::Go([self = shared_from_this()] { self->Work(); });
  }
}

void Workers::State::Work() {
  for (;;) {
    std::optional<Item> item;
    {
      std::lock_guard lock(mu);
      if (queue.empty() || count > target) {
        if (--count == 0) cond.notify_all();
        return;
      }
      item.emplace(std::move(queue.front()));
      queue.pop_front();
    }
    base::Result<std::any> r = item->value();
    item->value = nullptr;
    item->then(std::move(r));
    item.reset();
  }
}

Workers::Workers() : state_(std::make_shared<State>()) {}
Workers::~Workers() = default;

namespace {

base::Result<std::any> Await(const base::Chan<base::Result<std::any>>& out) {
  base::Result<base::Result<std::any>> r = out.Recv();
  if (!r) return base::Err(r.error());  // not reached: every item gets its result
  return std::move(*r);
}

}  // namespace

base::Result<std::any> Workers::Call(int count, ValueFunc value) {
  return Await(Submit(count, std::move(value)));
}

base::Chan<base::Result<std::any>> Workers::Submit(int count, ValueFunc value) {
  base::Chan<base::Result<std::any>> out(1);
  state_->Submit(count, std::move(value), Deliver(out));
  return out;
}

void Workers::Submit(int count, ValueFunc value, ThenFunc then) {
  Check(count, value);
  if (!then) base::Invariant("brask.Workers nil value");
  state_->Submit(count, std::move(value), std::move(then));
}

ValueFunc Workers::Wrap(int count, ValueFunc value) {
  Check(count, value);
  return [state = state_, count, value = std::move(value)] {
    base::Chan<base::Result<std::any>> out(1);
    state->Submit(count, value, Deliver(out));
    return Await(out);
  };
}

void Workers::Wait() {
  std::unique_lock lock(state_->mu);
  state_->cond.wait(lock, [this] { return state_->count == 0; });
}

int Workers::Count() {
  std::lock_guard lock(state_->mu);
  return state_->count;
}

}  // namespace brask
