// Slots: a bound on how many runs of some work (child processes, say) are under way at once,
// for callers that must not wait on a thread. Acquire asks for a slot and returns at once; the
// function it is given runs once a slot is free, with a Slot that holds it until its last copy
// goes (or Release). Callers are served in the order in which they asked. A caller whose context
// ends while it waits leaves the queue and gets the context's error instead: a waiting caller
// holds no thread and no slot.
//
//   auto slots = asyncio::Slots::New(4);
//   slots->Acquire(ctx, [](base::Result<asyncio::Slots::Slot> slot) {
//     if (!slot) return Fail(slot.error());
//     Start(..., [slot = *slot](...) mutable { slot.Release(); ... });
//   });
//
// Thread safety: every member may be called from any thread. go runs exactly once: at once on
// the calling thread when a slot is free and nobody waits, or when ctx has ended already;
// otherwise on the executor (a slot freed, the context's end), never inside the call that freed
// the slot. If the executor stops while a caller waits, that caller's go never runs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

#include "asyncio/executor.h"
#include "asyncio/ondone.h"
#include "base/context.h"
#include "base/error.h"

namespace asyncio {

class Slots : public std::enable_shared_from_this<Slots> {
 public:
  // A held slot, shared by its copies: the slot is free again once the last copy goes.
  class Slot {
   public:
    Slot() = default;
    // Lets go of this copy's hold.
    void Release() { hold_.reset(); }
    explicit operator bool() const { return hold_ != nullptr; }

   private:
    friend class Slots;
    struct Hold;
    explicit Slot(std::shared_ptr<Hold> h) : hold_(std::move(h)) {}
    std::shared_ptr<Hold> hold_;
  };
  using Go = std::function<void(base::Result<Slot>)>;

  // n slots (at least one). ex: where waiters are served; null: asyncio::Shared() at that time.
  static std::shared_ptr<Slots> New(size_t n, Executor* ex = nullptr);
  Slots(const Slots&) = delete;
  Slots& operator=(const Slots&) = delete;

  // go gets a slot once one is free, or ctx's error if ctx ends first.
  void Acquire(const base::Context& ctx, Go go);

  size_t size() const { return size_; }
  // Slots held now; callers waiting now.
  size_t InUse() const;
  size_t Waiting() const;

 private:
  struct Waiter {
    base::Context ctx;
    Go go;
    DoneHandle left;  // the context's end takes the waiter out of the queue
  };

  Slots(size_t n, Executor* ex) : size_(n), ex_(ex), free_(n) {}
  Executor& ex() const { return ex_ != nullptr ? *ex_ : Shared(); }
  // A slot came free.
  void Free();
  // The waiter's context ended while it waited.
  void Leave(uint64_t id);
  // Hands the free slots to the first waiters whose contexts have not ended (lock held); the
  // caller serves them (Serve) once the lock is let go.
  std::map<uint64_t, Waiter> TakeServedLocked();
  void Serve(std::map<uint64_t, Waiter> served);

  const size_t size_;
  Executor* const ex_;
  mutable std::mutex mu_;
  size_t free_;                       // guarded by mu_
  uint64_t next_id_ = 0;              // guarded by mu_
  std::map<uint64_t, Waiter> queue_;  // guarded by mu_; in the order of asking
};

}  // namespace asyncio
