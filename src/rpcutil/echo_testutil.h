// Test support for rpcutil's serving tests and benchmark: the Echo service (testdata/echo.proto)
// served through every serving form (ServeUnary, ServeUnaryAsync, ServeUnaryParsedAsync,
// ServeWriterAsync, ServeWriterParsedAsync, and a call driven from a strand for Chat) with hooks
// the test sets, the blocking one on a call pool the test chooses.
//
// Thread safety: set the hooks before the server starts; they are then called from the pool's
// threads (the asynchronous ones from the framework's, Chat's on its strand).
#pragma once

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "asyncio/executor.h"
#include "rpcutil/bidi.h"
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

// What the Chat calls of a service saw.
struct ChatLog {
  std::atomic<int> started{0};
  std::atomic<int> ended{0};  // ended by the caller or the server's stop, not by a half-close
};

// One Chat call: every message is answered with its text, the next read starting once the
// answer is written; the caller's half-close ends the call OK.
class ChatCall final : public ServerBidiCall<EchoRequest, EchoResponse> {
 public:
  // The log is shared: a call's last steps may run after the server has gone.
  ChatCall(grpc::CallbackServerContext* sc, std::shared_ptr<ChatLog> log)
      : ServerBidiCall(sc, asyncio::Shared().MakeStrand()), log_(std::move(log)) {}
  void OnStart() override {
    ++log_->started;
    StartRead();
  }
  void OnReadDone(bool ok) override {
    if (!ok) {
      if (ctx().Done()) return End();
      return Finish(grpc::Status::OK);
    }
    EchoResponse resp;
    resp.set_text(incoming().text());
    Write(std::move(resp));
  }
  void OnWriteDone(bool ok, EchoResponse&) override {
    if (ok) StartRead();
  }
  void OnCancel() override { End(); }

 private:
  void End() {
    if (finished()) return;
    ++log_->ended;
    Finish(ToStatus(base::Status(base::Err(Ended()))));
  }
  std::shared_ptr<ChatLog> log_;
};

class EchoService final : public EchoBase {
 public:
  using UnaryFn =
      std::function<base::Result<EchoResponse>(const base::Context&, const EchoRequest&)>;
  using AsyncFn =
      std::function<void(const base::Context&, const EchoRequest&, UnaryDone<EchoResponse>)>;
  using SourceFn = std::function<base::Result<std::unique_ptr<StreamSource<EchoResponse>>>(
      const base::Context&, const EchoRequest&)>;

  // pool: where the blocking handler runs (null: the process's shared pool).
  explicit EchoService(asyncio::CallPool* pool = nullptr) : pool_(pool) {}

  // Default hooks: Unary answers the request's text; Count, CountAsync and CountParsedAsync
  // send count messages with their index and pad bytes of padding (a CountSource).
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
  SourceFn source =
      [](const base::Context&,
         const EchoRequest& r) -> base::Result<std::unique_ptr<StreamSource<EchoResponse>>> {
    return std::make_unique<CountSource>(r);
  };
  std::shared_ptr<ChatLog> chats = std::make_shared<ChatLog>();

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
    return ServeWriterAsync(sc, req, source);
  }
  grpc::ServerBidiReactor<EchoRequest, EchoResponse>* Chat(
      grpc::CallbackServerContext* sc) override {
    return ChatCall::Serve(std::make_shared<ChatCall>(sc, chats));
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
