#include "base/rwlock.h"

#include <cstdio>
#include <cstdlib>

namespace base {
namespace {

[[noreturn]] void Misuse(const char* what) {
  std::fprintf(stderr, "base::RWLock: %s\n", what);
  std::abort();
}

}  // namespace

void RWLock::AdmitReadersLocked() {
  if (readers_waiting_ == 0) return;
  readers_ += readers_waiting_;
  readers_waiting_ = 0;
  ++admitted_;
  readers_cv_.notify_all();
}

void RWLock::lock() { (void)Lock(Background()); }

Status RWLock::Lock(const Context& ctx) {
  std::unique_lock lock(mu_);
  if (!writer_ && readers_ == 0 && writers_waiting_ == 0) {
    writer_ = true;
    return Ok();
  }
  if (ctx.Done()) return Err(ctx.Err().value_or(Canceled()));
  ++writers_waiting_;
  bool got = writers_cv_.wait(lock, ctx.StopToken(), [this] { return !writer_ && readers_ == 0; });
  --writers_waiting_;
  if (!got) {
    // Readers held back only for this writer may go in now.
    if (writers_waiting_ == 0 && !writer_) AdmitReadersLocked();
    return Err(ctx.Err().value_or(Canceled()));
  }
  writer_ = true;
  return Ok();
}

bool RWLock::try_lock() {
  std::lock_guard lock(mu_);
  if (writer_ || readers_ != 0 || writers_waiting_ != 0) return false;
  writer_ = true;
  return true;
}

void RWLock::unlock() {
  std::lock_guard lock(mu_);
  if (!writer_) Misuse("unlock of an RWLock that is not locked for writing");
  writer_ = false;
  if (readers_waiting_ > 0) {
    AdmitReadersLocked();  // the next writer waits for these readers to finish
  } else if (writers_waiting_ > 0) {
    writers_cv_.notify_one();
  }
}

void RWLock::lock_shared() { (void)RLock(Background()); }

Status RWLock::RLock(const Context& ctx) {
  std::unique_lock lock(mu_);
  if (!writer_ && writers_waiting_ == 0) {
    ++readers_;
    return Ok();
  }
  if (ctx.Done()) return Err(ctx.Err().value_or(Canceled()));
  uint64_t ticket = admitted_;
  ++readers_waiting_;
  bool got = readers_cv_.wait(lock, ctx.StopToken(), [&] { return admitted_ != ticket; });
  if (!got) {
    --readers_waiting_;
    return Err(ctx.Err().value_or(Canceled()));
  }
  return Ok();  // counted in readers_ by AdmitReadersLocked
}

bool RWLock::try_lock_shared() {
  std::lock_guard lock(mu_);
  if (writer_ || writers_waiting_ != 0) return false;
  ++readers_;
  return true;
}

void RWLock::unlock_shared() {
  std::lock_guard lock(mu_);
  if (readers_ <= 0) Misuse("unlock_shared of an RWLock that is not locked for reading");
  if (--readers_ == 0 && writers_waiting_ > 0) writers_cv_.notify_one();
}

}  // namespace base
