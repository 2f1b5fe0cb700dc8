// Asynchronous methods of the access service's servers. A method that waits (for the manager's
// loop, for a hook script) takes a completion instead of returning its result: it returns at
// once, and the call holds no thread while it waits.
//
//   void Create(const base::Context& ctx, const SessionsCreateRequest& req,
//               Done<SessionsCreateResponse> done) override {
//     queue_.Add(ctx, req, std::move(done));  // done(response or error) later, from any thread
//   }
//
// Thread safety: a Done may be called from any thread. Await blocks its caller.
#pragma once

#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/server_callback.h>

#include <functional>
#include <memory>
#include <utility>

#include "base/chan.h"
#include "base/context.h"
#include "base/error.h"
#include "rpcutil/server.h"

namespace pellix::dellwyn::remote {

// The completion of an asynchronous method: called once, with the response or the error the
// call ends with.
template <typename Resp>
using Done = std::function<void(base::Result<Resp>)>;

// Calls start with a completion and waits for its result: for a caller on a thread of its own
// (the readiness task calls Reset in-process) and for tests.
template <typename Resp, typename Start>
base::Result<Resp> Await(Start&& start) {
  base::Chan<base::Result<Resp>> result(1);
  start(Done<Resp>([result](base::Result<Resp> r) { (void)result.TrySend(std::move(r)); }));
  auto r = result.Recv();
  if (!r) return base::Err(r.error());
  return std::move(*r);
}

namespace internal {

// Serves one call of a method registered raw without holding a thread: the request is parsed on
// the framework's thread (bytes that are no request are answered INVALID_ARGUMENT as
// rpcutil::ServeUnaryParsed answers them, and fn is not called); fn(ctx, request, done) is
// called there and must not block; the response is encoded when done is called. The request
// stays valid until then.
template <typename Req, typename Resp, typename Fn>
grpc::ServerUnaryReactor* ServeUnaryParsedAsync(grpc::CallbackServerContext* sc,
                                                const grpc::ByteBuffer* raw, grpc::ByteBuffer* resp,
                                                Fn fn) {
  return rpcutil::ServeUnaryAsync(
      sc, raw, resp,
      [fn = std::move(fn)](const base::Context& ctx, const grpc::ByteBuffer& bytes,
                           rpcutil::UnaryDone<grpc::ByteBuffer> done) mutable {
        auto req = std::make_shared<Req>();
        if (auto st = rpcutil::internal::ParseRequest(bytes, *req); !st) {
          return done(base::Err(st.error()));
        }
        fn(ctx, *req, Done<Resp>([req, done](base::Result<Resp> r) {
             if (!r) return done(base::Err(r.error()));
             grpc::ByteBuffer out;
             if (auto st = rpcutil::internal::SerializeResponse(*r, out); !st) {
               return done(base::Err(st.error()));
             }
             done(std::move(out));
           }));
      });
}

}  // namespace internal
}  // namespace pellix::dellwyn::remote

// In a service adapter registered raw with a member impl_: serves Method by
// impl_.Method(ctx, req, done) (internal::ServeUnaryParsedAsync).
#define DELLWYN_SERVE_UNARY_PARSED_ASYNC(Method, Req, Resp)                                      \
  grpc::ServerUnaryReactor* Method(grpc::CallbackServerContext* sc, const grpc::ByteBuffer* req, \
                                   grpc::ByteBuffer* resp) override {                            \
    return ::pellix::dellwyn::remote::internal::ServeUnaryParsedAsync<Req, Resp>(                \
        sc, req, resp, [this](const base::Context& ctx, const Req& r, Done<Resp> done) {         \
          impl_.Method(ctx, r, std::move(done));                                                 \
        });                                                                                      \
  }
