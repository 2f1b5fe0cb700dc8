// The blocking serving form: a unary handler that may block (CPU work) runs on a bounded call
// pool (asyncio::CallPool), the process's shared pool (asyncio::SharedCallPool()) unless the
// service was given one, under the call's Context (rpcutil/server.h, which also has the forms
// that hold no thread). Calls beyond the pool's threads wait in its queue, in arrival order,
// still bound to their Context: a call whose Context ended while it waited (cancelled, or past
// its deadline) is answered with that end (CANCELLED or DEADLINE_EXCEEDED) without running its
// handler. Past the queue's cap a call is answered at once with RESOURCE_EXHAUSTED "server busy:
// all <n> handler threads are taken and <m> calls wait already", and once the pool is stopping
// with UNAVAILABLE "server stopping: no new calls are taken"; nothing is made for such a call. A
// blocking handler that waits on a peer holds its pool thread: a few slow callers then take the
// whole pool.
//
// Thread safety: the Serve functions are called on the framework's thread that delivers the
// call; the handler runs on one of the pool's threads.
#pragma once

#include <grpcpp/server_context.h>
#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/server_callback.h>

#include <functional>
#include <utility>

#include "asyncio/callpool.h"
#include "base/context.h"
#include "base/error.h"
#include "rpcutil/server.h"

namespace rpcutil {

namespace internal {

// pool, or the process's shared pool when it is null.
asyncio::CallPool& PoolOr(asyncio::CallPool* pool);
// The status of a call that the pool did not take (see the top of this file).
grpc::Status Refusal(const asyncio::CallPool& pool);

class UnaryReactor final : public grpc::ServerUnaryReactor {
 public:
  using Fn = std::function<base::Status(const base::Context&)>;
  UnaryReactor(grpc::CallbackServerContext* sc, asyncio::CallPool& pool, Fn fn);
  void OnCancel() override { scope_.Cancel(); }
  void OnDone() override { delete this; }

 private:
  void Run();
  CallScope scope_;
  Fn fn_;
};

}  // namespace internal

// Serves one unary call: fn(ctx, request) runs on the call pool (pool, or the process's shared
// pool when it is null); its response is sent, or its error ends the call by ToStatus.
template <typename Req, typename Resp, typename Fn>
grpc::ServerUnaryReactor* ServeUnary(asyncio::CallPool* pool, grpc::CallbackServerContext* sc,
                                     const Req* req, Resp* resp, Fn fn) {
  return new internal::UnaryReactor(
      sc, internal::PoolOr(pool),
      [req, resp, fn = std::move(fn)](const base::Context& ctx) -> base::Status {
        base::Result<Resp> r = fn(ctx, *req);
        if (!r) return base::Err(r.error());
        *resp = std::move(*r);
        return base::Ok();
      });
}
template <typename Req, typename Resp, typename Fn>
grpc::ServerUnaryReactor* ServeUnary(grpc::CallbackServerContext* sc, const Req* req, Resp* resp,
                                     Fn fn) {
  return ServeUnary(nullptr, sc, req, resp, std::move(fn));
}

// The same for a method registered raw (the generated WithRawCallbackMethod_<Method>): the
// request is parsed on the call pool, and bytes that are no request of the method are answered
// as ServeUnaryParsedInline answers them (rpcutil/server.h); fn is not called then.
template <typename Req, typename Resp, typename Fn>
grpc::ServerUnaryReactor* ServeUnaryParsed(asyncio::CallPool* pool, grpc::CallbackServerContext* sc,
                                           const grpc::ByteBuffer* req, grpc::ByteBuffer* resp,
                                           Fn fn) {
  return new internal::UnaryReactor(
      sc, internal::PoolOr(pool),
      [req, resp, fn = std::move(fn)](const base::Context& ctx) -> base::Status {
        return internal::RunParsed<Req, Resp>(ctx, *req, *resp, fn);
      });
}

}  // namespace rpcutil
