// Slots: at most a given number of works under way at once, where a work that waits (for a
// node's answer) keeps its slot without a thread. A work asks for a slot and is called back
// when it gets one, in the order of asking; it gives the slot back when it ends, and the slot
// goes to the next that waits. A work whose scope ends while it waits is called back with the
// scope's error and takes no slot.
//
// Thread safety: every member may be called from any thread. The callbacks run on the thread
// that asks (a free slot) or that gives a slot back, or that ends a waiting work's scope; they
// must not block, and run with no lock of the Slots held.
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace tsydevices::job {

class Slots {
 public:
  using GrantedFunc = std::function<void(base::Status)>;

  Slots() = default;
  Slots(const Slots&) = delete;
  Slots& operator=(const Slots&) = delete;

  // Asks for one of size slots (the size the latest call gives counts; a lowered size takes
  // effect as slots are given back): granted gets OK once the slot is taken, or ctx's error
  // when ctx ends first. A size of zero or less stops the process ("job.Slots size <= 0").
  void Acquire(const base::Context& ctx, int size, GrantedFunc granted);
  // Gives one taken slot back.
  void Release();
  // The slots taken now.
  int Taken();

 private:
  struct Waiter {
    GrantedFunc granted;
    bool done = false;  // guarded by mu_: granted, or its scope ended
    base::OnDoneHandle on_done;
  };
  // Takes slots for the first waiters while there are free ones; they are to be called back.
  std::vector<std::shared_ptr<Waiter>> grantLocked();

  std::mutex mu_;
  int size_ = 0;                                 // guarded by mu_
  int taken_ = 0;                                // guarded by mu_
  std::deque<std::shared_ptr<Waiter>> waiting_;  // guarded by mu_
};

}  // namespace tsydevices::job
