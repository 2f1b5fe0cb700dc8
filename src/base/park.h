// Parking: a wait that leaves its thread. A runtime that runs code as tasks which can stop
// half-way and go on later on any thread (the HTTP server's request handlers) installs a Parker
// on the thread while one of its tasks runs there. The waits of base that take one (a channel's
// blocked send, receive or Select) and of other packages (a key's lock) then park the task
// instead of blocking the thread, so that a task waiting for another holds no thread of a
// bounded pool; without a parker they block the thread as ever.
//
//   base::Park([&](base::WakeFunc wake) { /* hand wake to whoever ends the wait */ });
//
// Code that may park must not hold a std::mutex or other thread-bound state across the wait: it
// may go on on another thread.
//
// Thread safety: the installed parker is per thread. A WakeFunc may be called from any thread,
// once, also before arm has returned (by arm itself).
#pragma once

#include <functional>

namespace base {

using WakeFunc = std::function<void()>;
using ArmFunc = std::move_only_function<void(WakeFunc)>;

class Parker {
 public:
  virtual ~Parker() = default;
  // Leaves the thread: arm runs once the caller has left it, with the function that makes the
  // caller go on; Park returns (perhaps on another thread) after that function was called.
  virtual void Park(ArmFunc arm) = 0;
};

// The parker installed on this thread, or nullptr.
Parker* CurrentParker();

// Installs p on this thread for the scope's life; the one installed before comes back after.
class ParkerScope {
 public:
  explicit ParkerScope(Parker* p);
  ~ParkerScope();
  ParkerScope(const ParkerScope&) = delete;
  ParkerScope& operator=(const ParkerScope&) = delete;

 private:
  Parker* prev_;
};

// Calls arm(wake) once and returns after wake was called: parked by this thread's parker, or
// with the thread blocked when there is none.
void Park(ArmFunc arm);

}  // namespace base
