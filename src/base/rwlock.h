// RWLock: a reader/writer lock that prefers writers. A writer that is waiting keeps new readers
// out, so a stream of readers cannot starve it; when a writer lets go, the readers that queued
// behind it get in before the next writer, so writers cannot starve readers either. Either side
// may be released by a thread other than the one that took it.
//
// Thread safety: every call may be made from any thread. Releasing a side that is not held
// ends the process.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <shared_mutex>  // std::shared_lock, for the reader side

#include "base/context.h"
#include "base/error.h"

namespace base {

class RWLock {
 public:
  RWLock() = default;
  RWLock(const RWLock&) = delete;
  RWLock& operator=(const RWLock&) = delete;

  // The standard names, so that std::unique_lock and std::shared_lock hold it.
  void lock();
  bool try_lock();
  void unlock();

  void lock_shared();
  bool try_lock_shared();
  void unlock_shared();

  // lock() and lock_shared() that fail with the context's error if it ends before the lock is
  // taken.
  Status Lock(const Context& ctx);
  Status RLock(const Context& ctx);

 private:
  // Admits the readers queued behind writers. With mu_ held.
  void AdmitReadersLocked();

  std::mutex mu_;
  std::condition_variable_any readers_cv_;
  std::condition_variable_any writers_cv_;
  int64_t readers_ = 0;          // readers holding the lock
  int64_t readers_waiting_ = 0;  // readers queued behind a writer
  uint64_t admitted_ = 0;        // bumped each time the queued readers are let in
  int64_t writers_waiting_ = 0;
  bool writer_ = false;
};

}  // namespace base
