// Glue for the hand-written service adapters and clients of the protocol packages, one line per
// method. Include it only in .cc files.
//
//   RPCUTIL_SERVE_UNARY(Method, Req, Resp): in a class derived from the generated
//     <Service>::CallbackService with a member impl_ (the service code): serves Method on a task
//     of its own under the call's Context (rpcutil::ServeUnary).
//   RPCUTIL_CALL_UNARY(Method, Req, Resp): in a client class with a member stub_ (the generated
//     stub): the method of the client interface (rpcutil::CallUnary).
#pragma once

#include "rpcutil/client.h"
#include "rpcutil/server.h"

#define RPCUTIL_SERVE_UNARY(Method, Req, Resp)                                         \
  grpc::ServerUnaryReactor* Method(grpc::CallbackServerContext* sc, const Req* req,    \
                                   Resp* resp) override {                              \
    return rpcutil::ServeUnary(sc, req, resp,                                          \
                               [this](const base::Context& ctx, const Req& r) {        \
                                 return impl_.Method(ctx, r);                          \
                               });                                                     \
  }

#define RPCUTIL_CALL_UNARY(Method, Req, Resp)                                              \
  base::Result<Resp> Method(const base::Context& ctx, const Req& req,                      \
                            const rpcutil::CallOptions& opts) override {                   \
    return rpcutil::CallUnary<Resp>(ctx, opts, [&](grpc::ClientContext* cc, Resp* resp) {  \
      return stub_->Method(cc, req, resp);                                                 \
    });                                                                                    \
  }
