#include "rpcutil/pool_server.h"

#include <string>

namespace rpcutil {

namespace internal {

asyncio::CallPool& PoolOr(asyncio::CallPool* pool) {
  return pool != nullptr ? *pool : asyncio::SharedCallPool();
}

grpc::Status Refusal(const asyncio::CallPool& pool) {
  if (pool.Stopped()) {
    return grpc::Status(grpc::StatusCode::UNAVAILABLE, "server stopping: no new calls are taken");
  }
  return grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED,
                      "server busy: all " + std::to_string(pool.threads()) +
                          " handler threads are taken and " + std::to_string(pool.cap()) +
                          " calls wait already");
}

UnaryReactor::UnaryReactor(grpc::CallbackServerContext* sc, asyncio::CallPool& pool, Fn fn)
    : scope_(*sc), fn_(std::move(fn)) {
  // Until Finish the reactor stays alive, so the queued call may refer to it.
  if (!pool.TrySubmit([this] { Run(); })) Finish(Refusal(pool));
}

void UnaryReactor::Run() {
  // A call that ended while it waited is answered with its end, without its handler.
  base::Status st =
      scope_.ctx().Done() ? base::Status(base::Err(scope_.Ended())) : fn_(scope_.ctx());
  fn_ = nullptr;
  scope_.End();
  // Finish may run OnDone, which deletes this reactor: nothing touches it afterwards.
  Finish(ToStatus(st));
}

}  // namespace internal

}  // namespace rpcutil
