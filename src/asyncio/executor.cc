#include "asyncio/executor.h"

#include <exception>
#include <string>

#include "asyncio/internal.h"
#include "base/process.h"

namespace asyncio {

size_t DefaultThreads() {
  const unsigned hw = std::thread::hardware_concurrency();
  return hw > 2 ? hw : 2;
}

Executor::Executor(size_t threads) : size_(threads == 0 ? 1 : threads) {
  work_.emplace(boost::asio::make_work_guard(io_));
}

base::Result<std::unique_ptr<Executor>> Executor::New(size_t threads) {
  std::unique_ptr<Executor> ex(new Executor(threads));
  auto st = internal::StartThreads(ex->size_, "executor", [e = ex.get()] { e->Loop(); },
                                   ex->threads_);
  if (!st) {
    ex->Stop();
    return base::Err(st.error());
  }
  return ex;
}

Executor::~Executor() { Stop(); }

void Executor::Loop() {
  try {
    io_.run();
  } catch (const std::exception& e) {
    base::Invariant(std::string("asyncio: an executor handler threw: ") + e.what());
  } catch (...) {
    base::Invariant("asyncio: an executor handler threw");
  }
}

void Executor::Stop() {
  if (InPool()) base::Invariant("asyncio: Executor::Stop called on one of its own threads");
  std::lock_guard lock(stop_mu_);
  stopped_.store(true, std::memory_order_release);
  if (work_) {
    work_.reset();
    io_.stop();
  }
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
  threads_.clear();
}

namespace {

struct SharedState {
  std::mutex mu;
  Executor* current = nullptr;
  // Every executor ever made here; never destroyed, so references handed out stay valid.
  std::vector<std::unique_ptr<Executor>> made;
};

SharedState& State() {
  static SharedState* s = new SharedState();
  return *s;
}

}  // namespace

base::Status StartShared(size_t threads) {
  SharedState& s = State();
  std::lock_guard lock(s.mu);
  if (s.current != nullptr && !s.current->Stopped()) {
    return base::Err("asyncio: the shared executor is running already");
  }
  auto ex = Executor::New(threads);
  if (!ex) return base::Err(ex.error());
  s.current = ex->get();
  s.made.push_back(std::move(*ex));
  return base::Ok();
}

Executor& Shared() {
  SharedState& s = State();
  std::lock_guard lock(s.mu);
  if (s.current == nullptr) {
    auto ex = Executor::New(DefaultThreads());
    if (!ex) base::Invariant(ex.error().Text());
    s.current = ex->get();
    s.made.push_back(std::move(*ex));
  }
  return *s.current;
}

void StopShared() {
  Executor* ex;
  {
    SharedState& s = State();
    std::lock_guard lock(s.mu);
    ex = s.current;
  }
  // Outside the lock: a handler that calls Shared() while the threads are joined must not wait
  // for this thread.
  if (ex != nullptr) ex->Stop();
}

}  // namespace asyncio
