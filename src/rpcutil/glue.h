// Glue for the hand-written service adapters and clients of the protocol packages, one line per
// method. Include it only in .cc files.
//
//   RPCUTIL_SERVE_UNARY(Method, Req, Resp): in a class derived from the generated
//     <Service>::CallbackService with a member impl_ (the service code): serves Method by
//     impl_.Method(ctx, req) on the call pool under the call's Context (rpcutil::ServeUnary).
//     The pool is the class's member pool_ (an asyncio::CallPool*; null means the process's
//     shared pool) when it has one, else the process's shared pool.
//   RPCUTIL_SERVE_UNARY_PARSED(Method, Req, Resp): the same in a class that registers Method raw
//     (derived from the generated WithRawCallbackMethod_<Method>): the request is parsed by
//     rpcutil::ServeUnaryParsed, so one that does not parse is answered INVALID_ARGUMENT.
//   RPCUTIL_SERVE_UNARY_PARSED_INLINE(Method, Req, Resp): the same for a method whose code never
//     blocks: it runs on the framework's thread, without the hand-off to the call pool
//     (rpcutil::ServeUnaryParsedInline).
//   RPCUTIL_SERVE_UNARY_ASYNC(Method, Req, Resp): the same for a method that completes without
//     holding a thread: impl_.Method(ctx, req, done) returns at once and the call ends when
//     done(Result<Resp>) is called (rpcutil::ServeUnaryAsync). The normal form for a method
//     that waits on anything (a peer, a script, another loop).
//   RPCUTIL_SERVE_UNARY_PARSED_ASYNC(Method, Req, Resp): the same in a class that registers
//     Method raw: the request is parsed on the framework's thread, one that does not parse is
//     answered INVALID_ARGUMENT (rpcutil::ServeUnaryParsedAsync).
//   RPCUTIL_CALL_UNARY(Method, Req, Resp): in a client class with a member stub_ (the generated
//     stub): the method of the client interface (rpcutil::CallUnary).
//   RPCUTIL_SERVICE_POOL: inside a member function of an adapter, the pool that the adapter's
//     calls run on, as RPCUTIL_SERVE_UNARY chooses it.
#pragma once

#include "asyncio/callpool.h"
#include "rpcutil/client.h"
#include "rpcutil/pool_server.h"
#include "rpcutil/server.h"

#define RPCUTIL_SERVICE_POOL                            \
  ([](const auto* rpcutil_self) -> asyncio::CallPool* { \
    if constexpr (requires { rpcutil_self->pool_; }) {  \
      return rpcutil_self->pool_;                       \
    } else {                                            \
      return nullptr;                                   \
    }                                                   \
  }(this))

#define RPCUTIL_SERVE_UNARY(Method, Req, Resp)                                                  \
  grpc::ServerUnaryReactor* Method(grpc::CallbackServerContext* sc, const Req* req, Resp* resp) \
      override {                                                                                \
    return rpcutil::ServeUnary(                                                                 \
        RPCUTIL_SERVICE_POOL, sc, req, resp,                                                    \
        [this](const base::Context& ctx, const Req& r) { return impl_.Method(ctx, r); });       \
  }

#define RPCUTIL_SERVE_UNARY_PARSED(Method, Req, Resp)                                            \
  grpc::ServerUnaryReactor* Method(grpc::CallbackServerContext* sc, const grpc::ByteBuffer* req, \
                                   grpc::ByteBuffer* resp) override {                            \
    return rpcutil::ServeUnaryParsed<Req, Resp>(                                                 \
        RPCUTIL_SERVICE_POOL, sc, req, resp,                                                     \
        [this](const base::Context& ctx, const Req& r) { return impl_.Method(ctx, r); });        \
  }

#define RPCUTIL_SERVE_UNARY_PARSED_INLINE(Method, Req, Resp)                                     \
  grpc::ServerUnaryReactor* Method(grpc::CallbackServerContext* sc, const grpc::ByteBuffer* req, \
                                   grpc::ByteBuffer* resp) override {                            \
    return rpcutil::ServeUnaryParsedInline<Req, Resp>(                                           \
        sc, req, resp,                                                                           \
        [this](const base::Context& ctx, const Req& r) { return impl_.Method(ctx, r); });        \
  }

#define RPCUTIL_SERVE_UNARY_ASYNC(Method, Req, Resp)                                            \
  grpc::ServerUnaryReactor* Method(grpc::CallbackServerContext* sc, const Req* req, Resp* resp) \
      override {                                                                                \
    return rpcutil::ServeUnaryAsync(                                                            \
        sc, req, resp,                                                                          \
        [this](const base::Context& ctx, const Req& r, rpcutil::UnaryDone<Resp> done) {         \
          impl_.Method(ctx, r, std::move(done));                                                \
        });                                                                                     \
  }

#define RPCUTIL_SERVE_UNARY_PARSED_ASYNC(Method, Req, Resp)                                      \
  grpc::ServerUnaryReactor* Method(grpc::CallbackServerContext* sc, const grpc::ByteBuffer* req, \
                                   grpc::ByteBuffer* resp) override {                            \
    return rpcutil::ServeUnaryParsedAsync<Req, Resp>(                                            \
        sc, req, resp,                                                                           \
        [this](const base::Context& ctx, const Req& r, rpcutil::UnaryDone<Resp> done) {          \
          impl_.Method(ctx, r, std::move(done));                                                 \
        });                                                                                      \
  }

#define RPCUTIL_CALL_UNARY(Method, Req, Resp)                                             \
  base::Result<Resp> Method(const base::Context& ctx, const Req& req,                     \
                            const rpcutil::CallOptions& opts) override {                  \
    return rpcutil::CallUnary<Resp>(ctx, opts, [&](grpc::ClientContext* cc, Resp* resp) { \
      return stub_->Method(cc, req, resp);                                                \
    });                                                                                   \
  }
