// Runs functions on threads of their own, reusing threads that finished a function a moment
// ago: a finished thread waits a short while for the next function before it ends. The number
// of threads is thus the number of functions running now, plus those that ran within the
// linger time and have not been reused.
//
// Thread safety: Go may be called from any thread.
#pragma once

#include <functional>

namespace brask::internal {

// Starts fn on an idle thread or, when none is idle, on a new one.
void Go(std::function<void()> fn);

}  // namespace brask::internal
