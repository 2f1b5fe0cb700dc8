// Test support for rpcutil's serving tests and benchmark: the Echo service (testdata/echo.proto)
// served through every serving form (ServeUnary, ServeUnaryAsync, ServeUnaryParsedAsync,
// ServeWriter, ServeWriterAsync, ServeWriterParsedAsync, ServeBidi) with hooks the test sets, the
// blocking ones on a call pool the test chooses.
//
// Thread safety: set the hooks before the server starts; they are then called from the pool's
// threads (the asynchronous ones from the framework's).
#pragma once

#include <algorithm>
#include <functional>
#include <memory>
#include <string>

#include "rpcutil/glue.h"
#include "rpcutil/server.h"
#include "rpcutil/testdata/echo.grpc.pb.h"
#include "rpcutil/testdata/echo.pb.h"

namespace rpcutil::testutil {

using testdata::Echo;
using testdata::EchoRequest;
using testdata::EchoResponse;

// Count's messages as a source: index and pad bytes of padding, as many at a time as there is
// room for, then the end OK.
class CountSource final : public StreamSource<EchoResponse> {
 public:
  explicit CountSource(const EchoRequest& r) : count_(r.count()) {
    msg_.set_pad(std::string(static_cast<size_t>(r.pad()), 'x'));
  }
  void Next(const base::Context&, size_t room,
            std::function<void(Batch<EchoResponse>)> give) override {
    Batch<EchoResponse> b;
    for (; next_ < count_ && b.messages.size() < room; ++next_) {
      msg_.set_index(next_);
      b.messages.push_back(msg_);
    }
    if (next_ == count_) b.end = base::Ok();
    give(std::move(b));
  }

 private:
  int count_;
  int next_ = 0;
  EchoResponse msg_;
};

using EchoBase = Echo::WithRawCallbackMethod_UnaryParsedAsync<
    Echo::WithRawCallbackMethod_CountParsedAsync<Echo::CallbackService>>;

class EchoService final : public EchoBase {
 public:
  using UnaryFn =
      std::function<base::Result<EchoResponse>(const base::Context&, const EchoRequest&)>;
  using AsyncFn =
      std::function<void(const base::Context&, const EchoRequest&, UnaryDone<EchoResponse>)>;
  using CountFn =
      std::function<base::Status(const EchoRequest&, ServerWriterStream<EchoResponse>&)>;
  using ChatFn = std::function<base::Status(ServerBidiStream<EchoRequest, EchoResponse>&)>;
  using SourceFn = std::function<base::Result<std::unique_ptr<StreamSource<EchoResponse>>>(
      const base::Context&, const EchoRequest&)>;

  // pool: where the blocking handlers run (null: the process's shared pool).
  explicit EchoService(asyncio::CallPool* pool = nullptr) : pool_(pool) {}

  // Default hooks: Unary answers the request's text; Count sends count messages with their
  // index and pad bytes of padding; Chat answers every message until the caller half-closes.
  UnaryFn unary = [](const base::Context&, const EchoRequest& r) -> base::Result<EchoResponse> {
    EchoResponse resp;
    resp.set_text(r.text());
    return resp;
  };
  AsyncFn async = [](const base::Context&, const EchoRequest& r, UnaryDone<EchoResponse> done) {
    EchoResponse resp;
    resp.set_text(r.text());
    done(resp);
  };
  CountFn count = [](const EchoRequest& r, ServerWriterStream<EchoResponse>& stream) {
    EchoResponse resp;
    resp.set_pad(std::string(static_cast<size_t>(r.pad()), 'x'));
    for (int i = 0; i < r.count(); ++i) {
      resp.set_index(i);
      if (auto st = stream.Send(resp); !st) return st;
    }
    return base::Status();
  };
  // CountAsync and CountParsedAsync: a CountSource.
  SourceFn source =
      [](const base::Context&,
         const EchoRequest& r) -> base::Result<std::unique_ptr<StreamSource<EchoResponse>>> {
    return std::make_unique<CountSource>(r);
  };
  ChatFn chat = [](ServerBidiStream<EchoRequest, EchoResponse>& stream) -> base::Status {
    for (;;) {
      auto m = stream.Recv();
      if (!m) return m.error().Is(base::ErrorKind::kEOF) ? base::Status() : base::Err(m.error());
      EchoResponse resp;
      resp.set_text(m->text());
      if (auto st = stream.Send(resp); !st) return st;
    }
  };

  grpc::ServerUnaryReactor* Unary(grpc::CallbackServerContext* sc, const EchoRequest* req,
                                  EchoResponse* resp) override {
    return ServeUnary(
        RPCUTIL_SERVICE_POOL, sc, req, resp,
        [this](const base::Context& ctx, const EchoRequest& r) { return unary(ctx, r); });
  }
  grpc::ServerUnaryReactor* UnaryAsync(grpc::CallbackServerContext* sc, const EchoRequest* req,
                                       EchoResponse* resp) override {
    return ServeUnaryAsync(
        sc, req, resp,
        [this](const base::Context& ctx, const EchoRequest& r, UnaryDone<EchoResponse> done) {
          async(ctx, r, std::move(done));
        });
  }
  grpc::ServerWriteReactor<EchoResponse>* Count(grpc::CallbackServerContext* sc,
                                                const EchoRequest* req) override {
    return ServeWriter<EchoRequest, EchoResponse>(
        RPCUTIL_SERVICE_POOL, sc, req,
        [this](const EchoRequest& r, ServerWriterStream<EchoResponse>& s) { return count(r, s); });
  }
  grpc::ServerBidiReactor<EchoRequest, EchoResponse>* Chat(
      grpc::CallbackServerContext* sc) override {
    return ServeBidi<EchoRequest, EchoResponse>(
        RPCUTIL_SERVICE_POOL, sc,
        [this](ServerBidiStream<EchoRequest, EchoResponse>& s) { return chat(s); });
  }

  // The asynchronous methods through the glue, as the services' adapters serve theirs.
  struct Impl {
    EchoService& s;
    void UnaryParsedAsync(const base::Context& ctx, const EchoRequest& r,
                          UnaryDone<EchoResponse> done) {
      s.async(ctx, r, std::move(done));
    }
  };
  RPCUTIL_SERVE_UNARY_PARSED_ASYNC(UnaryParsedAsync, EchoRequest, EchoResponse)
  grpc::ServerWriteReactor<EchoResponse>* CountAsync(grpc::CallbackServerContext* sc,
                                                     const EchoRequest* req) override {
    return ServeWriterAsync(sc, req, source);
  }
  grpc::ServerWriteReactor<grpc::ByteBuffer>* CountParsedAsync(
      grpc::CallbackServerContext* sc, const grpc::ByteBuffer* req) override {
    return ServeWriterParsedAsync<EchoRequest, EchoResponse>(sc, req, source);
  }

 private:
  asyncio::CallPool* pool_;
  Impl impl_{*this};
};

}  // namespace rpcutil::testutil
