#include "asyncio/executor.h"

#include <algorithm>

#include "asyncio/internal.h"
#include "base/process.h"

namespace asyncio {

size_t DefaultThreads() {
  const unsigned hw = std::thread::hardware_concurrency();
  return hw > 2 ? hw : 2;
}

size_t ThreadsBesideRpc() { return std::max<size_t>(2, DefaultThreads() / 2); }

Executor::Executor(size_t threads) : size_(threads == 0 ? 1 : threads) {
  work_.emplace(boost::asio::make_work_guard(io_));
}

base::Result<std::unique_ptr<Executor>> Executor::New(size_t threads) {
  std::unique_ptr<Executor> ex(new Executor(threads));
  auto st = internal::StartThreads(
      ex->size_, "executor", [e = ex.get()] { e->Loop(); }, ex->threads_);
  if (!st) {
    ex->Stop();
    return base::Err(st.error());
  }
  return ex;
}

Executor::~Executor() { Stop(); }

void Executor::Loop() {
  internal::RunGuarded("an executor handler", [this] { io_.run(); });
}

void Executor::Stop() {
  if (InPool()) base::Invariant("asyncio: Executor::Stop called on one of its own threads");
  std::lock_guard lock(stop_mu_);
  stopped_.store(true, std::memory_order_release);
  if (work_) {
    work_.reset();
    io_.stop();
  }
  internal::JoinThreads(threads_);
}

namespace {

internal::SharedSlot<Executor>& Slot() {
  static auto* slot = new internal::SharedSlot<Executor>("executor");
  return *slot;
}

}  // namespace

base::Status StartShared(size_t threads) {
  return Slot().Start([threads] { return Executor::New(threads); });
}

Executor& Shared() {
  return Slot().Get([] { return Executor::New(DefaultThreads()); });
}

void StopShared() { Slot().Stop(); }

}  // namespace asyncio
