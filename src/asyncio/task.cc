#include "asyncio/task.h"

#include <sys/mman.h>

#include <cstdint>
#include <cstdlib>

#include "base/process.h"

#if defined(__SANITIZE_ADDRESS__)
#define ASYNCIO_ASAN 1
#include <sanitizer/asan_interface.h>
#include <sanitizer/common_interface_defs.h>
#endif
#if defined(__SANITIZE_THREAD__)
#define ASYNCIO_TSAN 1
#include <sanitizer/tsan_interface.h>
#endif

namespace asyncio {

namespace {

#if defined(ASYNCIO_ASAN) || defined(ASYNCIO_TSAN)
constexpr size_t kStackSize = 1 << 20;  // sanitizers make frames larger
#else
constexpr size_t kStackSize = 256 << 10;
#endif
constexpr size_t kGuard = 4096;

thread_local Task* current = nullptr;

// Saves the running context in from and runs to; returns once from is resumed. Made of
// getcontext and setcontext (swapcontext, which does the same, makes the address sanitizer warn
// on the program's standard error).
[[gnu::noinline]] void Switch(ucontext_t* from, const ucontext_t* to) {
  volatile bool back = false;
  ::getcontext(from);
  if (back) return;
  back = true;
  ::setcontext(to);
}

}  // namespace

Task::Task(Fn body) : body_(std::move(body)) {
  stack_size_ = kStackSize;
  void* p = ::mmap(nullptr, kStackSize + kGuard, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (p == MAP_FAILED) base::Invariant("asyncio task stack: out of memory");
  ::mprotect(p, kGuard, PROT_NONE);  // an overflow faults instead of writing past the stack
  stack_ = static_cast<char*>(p) + kGuard;
  ::getcontext(&ctx_);
  ctx_.uc_stack.ss_sp = stack_;
  ctx_.uc_stack.ss_size = stack_size_;
  ctx_.uc_link = nullptr;
  const auto self = reinterpret_cast<uintptr_t>(this);
  ::makecontext(&ctx_, reinterpret_cast<void (*)()>(&Task::Entry), 2,
                static_cast<unsigned>(self >> 32), static_cast<unsigned>(self & 0xffffffffu));
#ifdef ASYNCIO_TSAN
  tsan_fiber_ = __tsan_create_fiber(0);
#endif
}

Task::~Task() {
#ifdef ASYNCIO_TSAN
  __tsan_destroy_fiber(tsan_fiber_);
#endif
#ifdef ASYNCIO_ASAN
  // Frames the task left behind keep their poison; memory mapped here later must not.
  __asan_unpoison_memory_region(stack_, stack_size_);
#endif
  ::munmap(static_cast<char*>(stack_) - kGuard, stack_size_ + kGuard);
}

Task* Task::Current() { return current; }

bool Task::Resume() {
  Task* outer = current;
  current = this;
#ifdef ASYNCIO_ASAN
  void* fake = nullptr;
  __sanitizer_start_switch_fiber(&fake, stack_, stack_size_);
#endif
#ifdef ASYNCIO_TSAN
  tsan_caller_ = __tsan_get_current_fiber();
  __tsan_switch_to_fiber(tsan_fiber_, 0);
#endif
  Switch(&caller_, &ctx_);
#ifdef ASYNCIO_ASAN
  __sanitizer_finish_switch_fiber(fake, nullptr, nullptr);
#endif
  current = outer;
  const bool done = done_;
  Fn after = std::move(after_);
  after_ = nullptr;
  // From here on the task may be resumed elsewhere: nothing of it is touched.
  if (after) after();
  return done;
}

void Task::Suspend(Fn after) {
  after_ = std::move(after);
  SwitchOut(false);
}

void Task::Entry(unsigned hi, unsigned lo) {
  auto* t = reinterpret_cast<Task*>((static_cast<uintptr_t>(hi) << 32) | lo);
#ifdef ASYNCIO_ASAN
  __sanitizer_finish_switch_fiber(nullptr, &t->caller_bottom_, &t->caller_size_);
#endif
  t->body_();
  t->body_ = nullptr;
  t->done_ = true;
  t->SwitchOut(true);
}

void Task::SwitchOut(bool ending) {
#ifdef ASYNCIO_ASAN
  __sanitizer_start_switch_fiber(ending ? nullptr : &fake_stack_, caller_bottom_, caller_size_);
#endif
#ifdef ASYNCIO_TSAN
  __tsan_switch_to_fiber(tsan_caller_, 0);
#endif
  // An ending task switches the same way as one that suspends (it is never resumed), so that the
  // thread sanitizer's record of calls stays balanced on both sides.
  Switch(&ctx_, &caller_);
  if (ending) std::abort();  // not reached
#ifdef ASYNCIO_ASAN
  __sanitizer_finish_switch_fiber(fake_stack_, &caller_bottom_, &caller_size_);
#endif
}

}  // namespace asyncio
