// The threads brask runs its functions on (Exclusive works, Workers workers, the Notifier's
// clean-up), and the shutdown that joins them.
//
// Each function runs on a thread of its own; a thread that finished a function waits a short
// while for the next one before it ends, so the number of threads is the number of functions
// running now, plus those that ran within the linger time and have not been reused. When the
// system refuses a new thread, the function waits instead, in order, for the next thread that
// finishes a function (a later Go tries for a new thread again). Every
// thread stays joinable: a thread that ends by itself is joined by the next Go or Shutdown,
// and Shutdown ends and joins the idle ones.
//
// Programs call Shutdown at the end of their Run, once the tasks that use brask have ended,
// so that no brask thread is alive while the process exits (exit handlers free libraries that
// running threads may still use). As a second guard, a normal exit (return from main or exit)
// waits up to 10 s for running functions and joins every idle thread, so that test programs
// end with no brask thread left.
//
// Thread safety: Go and Shutdown may be called from any thread.
#pragma once

#include <functional>

#include "base/context.h"
#include "base/error.h"

namespace brask {

// Waits until no brask function is running, then ends and joins every brask thread. Answers
// ctx's error if ctx ends first; the threads of the functions still running are then left
// running, the idle ones are joined all the same. Functions started after it returns (by a
// delay that ends later, say) run on new threads, which a later Shutdown or the exit joins.
// Called on a brask thread, it waits for every function but the caller's own.
base::Status Shutdown(const base::Context& ctx);

}  // namespace brask

namespace brask::internal {

// Starts fn on an idle thread or, when none is idle, on a new one; when no new thread can be
// started, on the next thread that finishes a function.
void Go(std::function<void()> fn);

}  // namespace brask::internal
