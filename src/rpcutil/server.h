// Server side of the bridge between an incoming call and the service code: every call runs on a
// task of its own under a base::Context that carries the call's deadline and ends when the caller
// cancels (or the call otherwise breaks) and when the handler returns; the handler's error
// becomes the call's status by ToStatus.
//
// The service code blocks as it likes: the framework's reactors only hand work to and from the
// call's task.
//
// Thread safety: a server stream may be used by one sending task and one receiving task at the
// same time, until its handler returns.
#pragma once

#include <grpcpp/server_context.h>
#include <grpcpp/support/server_callback.h>

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "base/context.h"
#include "base/error.h"
#include "rpcutil/status.h"

namespace rpcutil {

// The Context of one incoming call.
class CallScope {
 public:
  explicit CallScope(const grpc::ServerContextBase& sc);
  CallScope(const CallScope&) = delete;
  CallScope& operator=(const CallScope&) = delete;
  ~CallScope();

  const base::Context& ctx() const { return ctx_; }
  // The caller cancelled or the call broke: ends the context, with "context deadline exceeded"
  // once the call's deadline has passed, else "context canceled".
  void Cancel();
  // The handler returned.
  void End();
  // The error of a stream operation that failed because the call ended.
  base::Error Ended() const;

 private:
  base::Context ctx_;
  std::function<void(base::Error)> cancel_;
  base::CancelFunc deadline_cancel_;
  std::optional<base::TimePoint> deadline_;
};

// The server's end of a stream in both directions, given to the service code.
template <typename Req, typename Resp>
class ServerBidiStream {
 public:
  virtual ~ServerBidiStream() = default;
  // The call's context.
  virtual const base::Context& Context() const = 0;
  // The next message; base::EndOfFile() once the caller closed its sending side, an error once
  // the call ended (cancelled, timed out or broken).
  virtual base::Result<Req> Recv() = 0;
  // Sends one message; an error once the call ended.
  virtual base::Status Send(const Resp& msg) = 0;
};

// The server's end of a server stream.
template <typename Resp>
class ServerWriterStream {
 public:
  virtual ~ServerWriterStream() = default;
  virtual const base::Context& Context() const = 0;
  virtual base::Status Send(const Resp& msg) = 0;
};

namespace internal {

// Runs fn on a new detached task.
void Spawn(std::function<void()> fn);

class UnaryReactor final : public grpc::ServerUnaryReactor {
 public:
  UnaryReactor(grpc::CallbackServerContext* sc, std::function<base::Status(const base::Context&)> fn);
  void OnCancel() override { scope_.Cancel(); }
  void OnDone() override { delete this; }

 private:
  CallScope scope_;
};

// State shared by a stream reactor, which the framework deletes after the call, and the service
// code's end of the stream, which may outlive it.
template <typename Reactor, typename Req, typename Resp>
struct StreamState {
  explicit StreamState(grpc::CallbackServerContext* sc, Reactor* r) : scope(*sc), reactor(r) {}
  CallScope scope;
  std::mutex mu;
  std::condition_variable cv;
  Reactor* reactor;       // valid while !finished
  bool finished = false;  // Finish was or is being called
  // reads
  bool read_pending = false;
  bool read_ok = false;
  bool read_closed = false;  // a read failed: nothing more to read
  Req read_buf;
  // writes
  bool write_pending = false;
  bool write_ok = false;
  bool write_failed = false;

  void ReadDone(bool ok) {
    std::lock_guard<std::mutex> lock(mu);
    read_pending = false;
    read_ok = ok;
    if (!ok) read_closed = true;
    cv.notify_all();
  }
  void WriteDone(bool ok) {
    std::lock_guard<std::mutex> lock(mu);
    write_pending = false;
    write_ok = ok;
    if (!ok) write_failed = true;
    cv.notify_all();
  }

  base::Status Send(const Resp& msg) {
    std::unique_lock<std::mutex> lock(mu);
    if (finished || write_failed || write_pending) return base::Err(scope.Ended());
    write_pending = true;
    reactor->StartWrite(&msg);
    cv.wait(lock, [this] { return !write_pending; });
    if (!write_ok) return base::Err(scope.Ended());
    return base::Ok();
  }

  base::Result<Req> Recv() {
    std::unique_lock<std::mutex> lock(mu);
    if (finished || read_pending) return base::Err(scope.Ended());
    if (!read_closed) {
      read_pending = true;
      reactor->StartRead(&read_buf);
      cv.wait(lock, [this] { return !read_pending; });
      if (read_ok) {
        Req msg = std::move(read_buf);
        read_buf.Clear();
        return msg;
      }
    }
    // A failed read is the end of the caller's messages unless the call itself has ended.
    if (scope.ctx().Done()) return base::Err(scope.Ended());
    return base::Err(base::EndOfFile());
  }

  // Ends the call with the handler's outcome once no write is under way.
  void Finish(const base::Status& st) {
    Reactor* r;
    {
      std::unique_lock<std::mutex> lock(mu);
      finished = true;
      cv.wait(lock, [this] { return !write_pending; });
      r = reactor;
    }
    scope.End();
    r->Finish(ToStatus(st));
  }
};

template <typename Req, typename Resp>
class BidiReactor final : public grpc::ServerBidiReactor<Req, Resp> {
 public:
  using Handler = std::function<base::Status(ServerBidiStream<Req, Resp>&)>;

  BidiReactor(grpc::CallbackServerContext* sc, Handler handler)
      : sc_(sc), state_(std::make_shared<State>(sc, this)) {
    Spawn([state = state_, handler = std::move(handler)] {
      Stream stream(state);
      state->Finish(handler(stream));
    });
  }
  void OnReadDone(bool ok) override {
    // A read that fails because the call was cancelled must not pass for a half-close.
    if (!ok && sc_->IsCancelled()) state_->scope.Cancel();
    state_->ReadDone(ok);
  }
  void OnWriteDone(bool ok) override { state_->WriteDone(ok); }
  void OnCancel() override { state_->scope.Cancel(); }
  void OnDone() override { delete this; }

 private:
  using State = StreamState<BidiReactor, Req, Resp>;
  class Stream final : public ServerBidiStream<Req, Resp> {
   public:
    explicit Stream(std::shared_ptr<State> s) : s_(std::move(s)) {}
    const base::Context& Context() const override { return s_->scope.ctx(); }
    base::Result<Req> Recv() override { return s_->Recv(); }
    base::Status Send(const Resp& msg) override { return s_->Send(msg); }

   private:
    std::shared_ptr<State> s_;
  };
  grpc::CallbackServerContext* sc_;
  std::shared_ptr<State> state_;
};

struct NoRequest {
  void Clear() {}
};

template <typename Resp>
class WriterReactor final : public grpc::ServerWriteReactor<Resp> {
 public:
  using Handler = std::function<base::Status(ServerWriterStream<Resp>&)>;

  WriterReactor(grpc::CallbackServerContext* sc, Handler handler)
      : state_(std::make_shared<State>(sc, this)) {
    Spawn([state = state_, handler = std::move(handler)] {
      Stream stream(state);
      state->Finish(handler(stream));
    });
  }
  void OnWriteDone(bool ok) override { state_->WriteDone(ok); }
  void OnCancel() override { state_->scope.Cancel(); }
  void OnDone() override { delete this; }

 private:
  using State = StreamState<WriterReactor, NoRequest, Resp>;
  class Stream final : public ServerWriterStream<Resp> {
   public:
    explicit Stream(std::shared_ptr<State> s) : s_(std::move(s)) {}
    const base::Context& Context() const override { return s_->scope.ctx(); }
    base::Status Send(const Resp& msg) override { return s_->Send(msg); }

   private:
    std::shared_ptr<State> s_;
  };
  std::shared_ptr<State> state_;
};

}  // namespace internal

// Serves one unary call: fn(ctx, request) runs on the call's task; its response is sent, or its
// error ends the call by ToStatus.
template <typename Req, typename Resp, typename Fn>
grpc::ServerUnaryReactor* ServeUnary(grpc::CallbackServerContext* sc, const Req* req, Resp* resp,
                                     Fn fn) {
  return new internal::UnaryReactor(
      sc, [req, resp, fn = std::move(fn)](const base::Context& ctx) -> base::Status {
        base::Result<Resp> r = fn(ctx, *req);
        if (!r) return base::Err(r.error());
        *resp = std::move(*r);
        return base::Ok();
      });
}

// Serves one call of a stream in both directions: fn(stream) runs on the call's task and the
// call ends with its outcome when it returns.
template <typename Req, typename Resp, typename Fn>
grpc::ServerBidiReactor<Req, Resp>* ServeBidi(grpc::CallbackServerContext* sc, Fn fn) {
  return new internal::BidiReactor<Req, Resp>(sc, std::move(fn));
}

// Serves one call of a server stream: fn(request, stream) runs on the call's task.
template <typename Req, typename Resp, typename Fn>
grpc::ServerWriteReactor<Resp>* ServeWriter(grpc::CallbackServerContext* sc, const Req* req,
                                            Fn fn) {
  return new internal::WriterReactor<Resp>(
      sc, [req, fn = std::move(fn)](ServerWriterStream<Resp>& stream) {
        return fn(*req, stream);
      });
}

}  // namespace rpcutil
