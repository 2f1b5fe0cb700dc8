// Task: a function on a stack of its own that can stop half-way (Suspend) and go on later on
// any thread (Resume), so that code written as a sequence of blocking steps (a store that pulls
// a request body through a Reader) waits for the network without holding a thread.
//
//   Task t([] { ...; Task::Current()->Suspend([] { /* arm the wake-up */ }); ... });
//   if (t.Resume()) { /* ended */ }  // else suspended: whoever the after-function armed resumes it
//
// Suspend switches back to the thread that called Resume, which runs the after-function once the
// task's stack is left (so the after-function may hand the task to another thread at once) and
// returns false. Code in a task must not hold a std::mutex or other thread-bound state across a
// Suspend.
//
// Thread safety: one Resume at a time; Suspend only from inside the task.
#pragma once

#include <ucontext.h>
#include <cstddef>
#include <functional>

namespace asyncio {

class Task {
 public:
  using Fn = std::move_only_function<void()>;

  explicit Task(Fn body);
  // The task must have ended or never have been resumed.
  ~Task();
  Task(const Task&) = delete;
  Task& operator=(const Task&) = delete;

  // Runs the task on this thread until it ends (true) or suspends (false, after the
  // after-function ran).
  bool Resume();
  // From inside the task: stops it until the next Resume; `after` runs on the resuming thread.
  void Suspend(Fn after);
  // The task running on this thread, or nullptr.
  static Task* Current();

 private:
  static void Entry(unsigned hi, unsigned lo);
  void SwitchOut(bool ending);

  Fn body_;
  Fn after_;
  bool done_ = false;
  ucontext_t ctx_{};
  ucontext_t caller_{};
  void* stack_ = nullptr;
  size_t stack_size_ = 0;
  // Sanitizer bookkeeping of the stack switches.
  void* fake_stack_ = nullptr;
  const void* caller_bottom_ = nullptr;
  size_t caller_size_ = 0;
  void* tsan_fiber_ = nullptr;
  void* tsan_caller_ = nullptr;
  Task* outer_ = nullptr;  // the task that resumed this one, if any
};

}  // namespace asyncio
