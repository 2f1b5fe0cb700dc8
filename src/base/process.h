// Process-level helpers: ending the process on a broken invariant or a fatal error, ignoring
// SIGPIPE, raising the limit of open files, and watching signals.
//
// Signals keep their default effect until a program installs a SignalWatcher for them; the
// watcher's handler only writes the signal number into a pipe, and one signal thread turns
// each arrival into calls of the watchers' callbacks. Stopping the last watcher of a signal
// restores its default action.
//
// Thread safety: all functions and SignalWatcher's members may be called from any thread.
#pragma once

#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/chan.h"
#include "base/error.h"

namespace base {

// Writes msg and a newline to standard error in one write and ends the process at once with
// status 2: no destructors, no exit handlers, no buffered stream is flushed.
[[noreturn]] void Invariant(std::string_view msg);

// Whether this build checks the invariants of objects' own state after each change of it
// (each object's CheckState): builds without NDEBUG, and the sanitizer builds, which define
// PELLIX_CHECKS so that every test run there checks them. A broken one ends the process
// through Invariant.
#if !defined(NDEBUG) || defined(PELLIX_CHECKS)
inline constexpr bool kCheckInvariants = true;
#else
inline constexpr bool kCheckInvariants = false;
#endif

// Flushes standard output and standard error, then ends the process with status 1 without
// running destructors or exit handlers.
[[noreturn]] void ExitFatal();

// Makes writes to a closed pipe or socket fail with EPIPE instead of killing the process.
// Programs call it first in main.
void IgnoreSigpipe();

// Raises the soft limit of open files (RLIMIT_NOFILE) to the hard limit: service managers
// start services with a soft limit of 1024 and a far higher hard one, and a server holds a
// descriptor for every connection and every pipe of a child it copies. Where the limit cannot be
// read or raised it stays as it was. Children inherit the raised limit. Programs call it first
// in main.
void RaiseOpenFilesLimit();

// The allocator keeps up to 8 MiB that were freed at the top of each of its heaps, serves
// blocks below 4 MiB from its heaps, and makes at most 8 heaps, instead of giving memory back
// to the system at every free and faulting it in again at the next allocation: for programs
// that allocate and free runs of tens of KiB on many threads all the time. What is kept free
// stays within about 64 MiB however many threads take part. Programs call it first in main.
void KeepFreedMemory();

// Gives what the allocator keeps free back to the system once that is more than keep bytes.
// The allocator gives back only the free top of a heap by itself: what was freed below blocks
// still in use (after many connections held large buffers at once) stays with the process
// otherwise. It walks the heaps' free lists: cheap enough to call every few seconds. True when
// it gave memory back.
bool GiveBackFreedMemory(size_t keep);

// The system's name of a signal in lower case, as logs and exit texts give it: "interrupt",
// "terminated", "quit", "killed", "segmentation fault"; "signal <n>" for a number it has no
// name for.
std::string SignalName(int signo);

class SignalWatcher {
 public:
  using Callback = std::function<void(int signo)>;

  // Installs handlers for the given signals; from then on every arrival of one of them calls
  // fn with its number on the signal thread. fn must be short and must not block (cancel a
  // context, try a send). Several watchers may watch the same signal; each is called.
  // Refuses an empty set, numbers that are not signals, and SIGKILL and SIGSTOP
  // (kInvalidArgument).
  static Result<std::unique_ptr<SignalWatcher>> Install(std::span<const int> signals, Callback fn);
  static Result<std::unique_ptr<SignalWatcher>> Install(std::initializer_list<int> signals,
                                                        Callback fn) {
    return Install(std::span<const int>(signals.begin(), signals.size()), std::move(fn));
  }

  // The same, delivering each signal number onto ch with a try: when ch is full the signal is
  // dropped, so a channel of capacity 1 holds one pending signal.
  static Result<std::unique_ptr<SignalWatcher>> Notify(Chan<int> ch, std::span<const int> signals);
  static Result<std::unique_ptr<SignalWatcher>> Notify(Chan<int> ch,
                                                       std::initializer_list<int> signals) {
    return Notify(std::move(ch), std::span<const int>(signals.begin(), signals.size()));
  }

  SignalWatcher(const SignalWatcher&) = delete;
  SignalWatcher& operator=(const SignalWatcher&) = delete;
  ~SignalWatcher();

  // Uninstalls the watcher: its callback is not called after Stop returns (unless Stop is
  // called from that callback, which it may be), and every signal no other watcher watches
  // gets its default action back. Idempotent.
  void Stop();

  struct Entry;

 private:
  explicit SignalWatcher(std::shared_ptr<Entry> entry) : entry_(std::move(entry)) {}
  std::shared_ptr<Entry> entry_;
};

}  // namespace base
