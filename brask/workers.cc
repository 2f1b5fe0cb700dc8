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
    base::Chan<base::Result<std::any>> out;  // capacity 1: a worker never waits on a caller
  };

  std::mutex mu;
  std::condition_variable cond;  // the last worker has ended
  int count = 0;                 // workers running now
  int target = 0;                // the size the latest call asked for
  std::deque<Item> queue;

  base::Result<std::any> Call(int size, ValueFunc value);
  void Work();
};

namespace {

void Check(int count, const ValueFunc& value) {
  if (count <= 0) base::Invariant("brask.Workers count <= 0");
  if (!value) base::Invariant("brask.Workers nil value");
}

}  // namespace

base::Result<std::any> Workers::State::Call(int size, ValueFunc value) {
  Check(size, value);
  base::Chan<base::Result<std::any>> out(1);
  {
    std::lock_guard lock(mu);
    queue.push_back(Item{std::move(value), out});
    target = size;
    while (count < target) {
      ++count;
      internal::Go([self = shared_from_this()] { self->Work(); });
    }
  }
  base::Result<base::Result<std::any>> r = out.Recv();
  if (!r) return base::Err(r.error());  // not reached: every item gets its pair
  return std::move(*r);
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
    item->out.TrySend(std::move(r));
    item->out.Close();
  }
}

Workers::Workers() : state_(std::make_shared<State>()) {}
Workers::~Workers() = default;

base::Result<std::any> Workers::Call(int count, ValueFunc value) {
  return state_->Call(count, std::move(value));
}

ValueFunc Workers::Wrap(int count, ValueFunc value) {
  Check(count, value);
  return [state = state_, count, value = std::move(value)] { return state->Call(count, value); };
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
