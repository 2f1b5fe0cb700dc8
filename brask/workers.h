// Workers: a bounded pool of worker threads that run value functions in the order in which
// they were handed in. A caller of Call blocks until its own function has run and receives its
// result; Submit hands a function in without waiting, and its result arrives on the call's own
// queue or through a function that the worker calls, so no caller's thread waits inside the
// pool. The pool grows on demand up to the size the latest call asks for, and a lowered
// size takes effect as surplus workers finish their current function. No worker exists while
// the pool is idle: a worker ends as soon as it finds nothing queued.
//
// Misuse stops the process: a size of zero or less ("brask.Workers count <= 0") or an empty
// function ("brask.Workers nil value").
//
// Thread safety: a default-constructed Workers is ready for use and safe for any number of
// threads at once. Destroying it while functions are queued is safe: they still run.
#pragma once

#include <any>
#include <functional>
#include <memory>

#include "base/chan.h"
#include "base/error.h"
#include "brask/value.h"

namespace brask {

class Workers {
 public:
  Workers();
  ~Workers();
  Workers(const Workers&) = delete;
  Workers& operator=(const Workers&) = delete;

  // Receives the result of a submitted function.
  using ThenFunc = std::function<void(base::Result<std::any>)>;

  // Runs value on a worker of a pool of size count and returns what it returned.
  base::Result<std::any> Call(int count, ValueFunc value);
  // Queues value as Call does and returns at once: the queue (capacity 1) receives what it
  // returned and is then closed.
  base::Chan<base::Result<std::any>> Submit(int count, ValueFunc value);
  // Queues value as Call does and returns at once; the worker hands what value returned to
  // then, right after it (then must not block: the worker takes its next item after it).
  void Submit(int count, ValueFunc value, ThenFunc then);
  // A function that does Call(count, value) each time it is called. The arguments are
  // checked now, not when the function runs.
  ValueFunc Wrap(int count, ValueFunc value);
  // Returns once no worker is running.
  void Wait();
  // The number of workers running now.
  int Count();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace brask
