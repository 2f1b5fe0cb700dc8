// Thread starts that fail with an error instead of an exception. std::thread throws
// std::system_error when the system refuses a new thread (its limit on threads or processes of
// the user, or memory), and an exception that nobody catches ends the process; so every thread
// the code base starts goes through StartThread, and the caller decides what a refusal means
// (an error for its caller, running the work on a thread it already has, trying again later).
//
// Thread safety: all functions may be called from any thread.
#pragma once

#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include "base/error.h"

namespace base {

namespace internal {
// True when a test asked for this start to fail (see FailThreadStarts).
bool TakeInjectedThreadFailure();
// "<what>: cannot start a thread: <reason>".
Error ThreadStartError(std::string_view what, int err);
}  // namespace internal

// Starts fn on a new thread. A refused start is an error naming what the thread was for and
// the system's reason ("resource temporarily unavailable"); fn is then not run.
template <typename F>
Result<std::thread> StartThread(std::string_view what, F&& fn) {
  if (internal::TakeInjectedThreadFailure()) return Err(internal::ThreadStartError(what, EAGAIN));
  try {
    return std::thread(std::forward<F>(fn));
  } catch (const std::system_error& e) {
    return Err(internal::ThreadStartError(what, e.code().value()));
  }
}

// Takes the std::thread of the calling thread itself, whose owner is being destroyed on it
// (a task that let go of the last reference to what started it). The thread is joined once
// it has gone on to its end: by the next such hand-over or at the process's exit, so that
// none runs into exit() unjoined.
void JoinWhenEnded(std::thread self);

// True once a start through StartThread has been refused in this process (injected refusals
// included): the system may refuse the threads of libraries too, which some cannot survive.
bool ThreadStartRefused();

// A seam for tests: the next n starts through StartThread, on any thread, fail as if the system
// refused them (n = 0 ends an injection that is left), so a test injects failures only while
// nothing else in the process starts threads.
void FailThreadStarts(int n);

}  // namespace base
