// Client side of the bridge between the caller's base::Context and an RPC: the call carries the
// context's deadline and is cancelled (TryCancel) when the context ends; failures come back as
// base::Error values (StatusError), and a call that ended because the caller's context ended
// also Is the context's reason.
//
// Thread safety: a ClientCall belongs to one call. A client stream may be used by one sending
// task and one receiving task at the same time.
#pragma once

#include <grpcpp/client_context.h>
#include <grpcpp/support/sync_stream.h>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "rpcutil/status.h"

namespace rpcutil {

// Per-call settings applied to the framework's call context before the call starts.
using CallOption = std::function<void(grpc::ClientContext&)>;
using CallOptions = std::vector<CallOption>;

// The framework's call context of one outgoing call, bound to the caller's Context.
class ClientCall {
 public:
  ClientCall(const base::Context& ctx, const CallOptions& opts);
  ClientCall(const ClientCall&) = delete;
  ClientCall& operator=(const ClientCall&) = delete;

  grpc::ClientContext* context() { return &cc_; }
  // The error to answer without calling when the caller's context has ended already.
  std::optional<base::Error> Ended() const;
  // A failed status as the caller's error. A CANCELLED or DEADLINE_EXCEEDED status caused by the
  // end of the caller's context reads "context canceled" / "context deadline exceeded" and
  // wraps the context's reason.
  base::Error Failure(const grpc::Status& status) const;
  // The call has ended: the context's end no longer cancels it. A cancel of an ended call
  // still goes through the framework's whole stack and the connection's transport.
  void Finished() { on_done_.Stop(); }

 private:
  base::Context ctx_;
  grpc::ClientContext cc_;
  base::OnDoneHandle on_done_;  // destroyed before cc_
};

// One unary call: invoke(ClientContext*, Resp*) -> grpc::Status runs the framework's call.
template <typename Resp, typename Invoke>
base::Result<Resp> CallUnary(const base::Context& ctx, const CallOptions& opts, Invoke&& invoke) {
  ClientCall call(ctx, opts);
  if (auto ended = call.Ended()) return base::Err(*ended);
  Resp resp;
  grpc::Status status = invoke(call.context(), &resp);
  if (!status.ok()) return base::Err(call.Failure(status));
  return resp;
}

// The caller's end of a stream in both directions.
template <typename Req, typename Resp>
class ClientBidiStream {
 public:
  virtual ~ClientBidiStream() = default;
  // Sends the next message. After the call has ended it fails with base::EndOfFile(); the
  // call's status then comes from the next Recv.
  virtual base::Status Send(const Req& msg) = 0;
  // The next message; base::EndOfFile() once the call ended with OK, else the call's error.
  virtual base::Result<Resp> Recv() = 0;
  // Ends the sending side (half-close); messages can still be received.
  virtual base::Status CloseSend() = 0;
};

// The caller's end of a server stream: the request was sent when the stream was opened.
template <typename Resp>
class ClientReaderStream {
 public:
  virtual ~ClientReaderStream() = default;
  // The next message; base::EndOfFile() once the call ended with OK, else the call's error.
  virtual base::Result<Resp> Recv() = 0;
};

namespace internal {

// What a stream has learnt about the end of its call; shared by its sending and receiving task.
class StreamEnd {
 public:
  // The error that Recv reports from now on, once the call ended.
  std::optional<base::Error> Final() {
    std::lock_guard<std::mutex> lock(mu_);
    return final_;
  }
  bool Ended() {
    std::lock_guard<std::mutex> lock(mu_);
    return ended_;
  }
  void Set(base::Error err) {
    std::lock_guard<std::mutex> lock(mu_);
    ended_ = true;
    final_ = std::move(err);
  }

 private:
  std::mutex mu_;
  bool ended_ = false;                // guarded by mu_
  std::optional<base::Error> final_;  // guarded by mu_
};

template <typename Stream>
base::Error FinishStream(ClientCall& call, Stream& stream) {
  grpc::Status status = stream.Finish();
  if (status.ok()) return base::EndOfFile();
  return call.Failure(status);
}

template <typename Req, typename Resp>
class GrpcClientBidiStream final : public ClientBidiStream<Req, Resp> {
 public:
  using Open =
      std::function<std::unique_ptr<grpc::ClientReaderWriter<Req, Resp>>(grpc::ClientContext*)>;
  GrpcClientBidiStream(const base::Context& ctx, const CallOptions& opts) : call_(ctx, opts) {}
  ~GrpcClientBidiStream() override {
    if (rw_ == nullptr || end_.Ended()) return;
    // The caller gave the stream up before its end: cancel the call and collect its status.
    call_.context()->TryCancel();
    Resp ignored;
    for (int i = 0; i < 1000000 && rw_->Read(&ignored); ++i) {
    }
    rw_->Finish();
  }

  base::Status Start(const Open& open) {
    if (auto ended = call_.Ended()) return base::Err(*ended);
    rw_ = open(call_.context());
    return base::Ok();
  }

  base::Status Send(const Req& msg) override {
    if (end_.Ended() || !rw_->Write(msg)) return base::Err(base::EndOfFile());
    return base::Ok();
  }

  base::Result<Resp> Recv() override {
    if (auto final = end_.Final()) return base::Err(*final);
    Resp msg;
    if (rw_->Read(&msg)) return msg;
    base::Error err = FinishStream(call_, *rw_);
    end_.Set(err);
    return base::Err(err);
  }

  base::Status CloseSend() override {
    if (end_.Ended() || !rw_->WritesDone()) return base::Err(base::EndOfFile());
    return base::Ok();
  }

 private:
  ClientCall call_;
  std::unique_ptr<grpc::ClientReaderWriter<Req, Resp>> rw_;  // destroyed before call_
  StreamEnd end_;
};

template <typename Resp>
class GrpcClientReaderStream final : public ClientReaderStream<Resp> {
 public:
  using Open = std::function<std::unique_ptr<grpc::ClientReader<Resp>>(grpc::ClientContext*)>;
  GrpcClientReaderStream(const base::Context& ctx, const CallOptions& opts) : call_(ctx, opts) {}
  ~GrpcClientReaderStream() override {
    if (reader_ == nullptr || end_.Ended()) return;
    call_.context()->TryCancel();
    Resp ignored;
    for (int i = 0; i < 1000000 && reader_->Read(&ignored); ++i) {
    }
    reader_->Finish();
  }

  base::Status Start(const Open& open) {
    if (auto ended = call_.Ended()) return base::Err(*ended);
    reader_ = open(call_.context());
    return base::Ok();
  }

  base::Result<Resp> Recv() override {
    if (auto final = end_.Final()) return base::Err(*final);
    Resp msg;
    if (reader_->Read(&msg)) return msg;
    base::Error err = FinishStream(call_, *reader_);
    end_.Set(err);
    return base::Err(err);
  }

 private:
  ClientCall call_;
  std::unique_ptr<grpc::ClientReader<Resp>> reader_;
  StreamEnd end_;
};

}  // namespace internal

// Opens a stream in both directions: open(ClientContext*) is the stub's stream method. Fails only
// when the caller's context has ended already; nothing is sent until the first Send.
template <typename Req, typename Resp, typename Open>
base::Result<std::unique_ptr<ClientBidiStream<Req, Resp>>> OpenBidiStream(const base::Context& ctx,
                                                                          const CallOptions& opts,
                                                                          Open&& open) {
  auto stream = std::make_unique<internal::GrpcClientBidiStream<Req, Resp>>(ctx, opts);
  if (auto st = stream->Start(std::forward<Open>(open)); !st) return base::Err(st.error());
  return std::unique_ptr<ClientBidiStream<Req, Resp>>(std::move(stream));
}

// Opens a server stream: open(ClientContext*) is the stub's method, which sends the one request
// and closes the sending side.
template <typename Resp, typename Open>
base::Result<std::unique_ptr<ClientReaderStream<Resp>>> OpenReaderStream(const base::Context& ctx,
                                                                         const CallOptions& opts,
                                                                         Open&& open) {
  auto stream = std::make_unique<internal::GrpcClientReaderStream<Resp>>(ctx, opts);
  if (auto st = stream->Start(std::forward<Open>(open)); !st) return base::Err(st.error());
  return std::unique_ptr<ClientReaderStream<Resp>>(std::move(stream));
}

}  // namespace rpcutil
