// Streams in both directions on the framework's callback API, driven from a strand: the base
// classes of a call's state machine at either end (the HTTP tunnel's node and caller halves).
//
// The framework's reactor only carries events: each completion (a read, a write, the caller's
// cancellation, the call's end) is posted onto the call's strand (or run at once when that is an
// idle asyncio::Serial), where the derived class handles it, so the call's state needs no lock and
// no thread waits for anything. One read is outstanding at a time, and the next starts when the
// derived class asks for it (read the next message only once the previous one was taken). The
// server's writes go through a queue that the framework's completions drain, whose length the
// derived class bounds; the client's write the next once the previous one is out. That is how a
// call applies backpressure.
//
// Lifetime: the call object is shared. The framework's reactor holds it until the framework is
// done with the call, and every posted event holds it until it has run, so buffers of pending
// operations stay valid. Operations are started only from the strand and never after the call
// has been finished (server) or released (client), so the reactor is never used after the
// framework let it go. The server's Shutdown waits for the framework's end of each call, not for
// the strand: a server call's OnDone (and the call's destruction) may run after Shutdown
// returned, so what they touch must be held by the call (shared), not borrowed from the service;
// only the strand's executor must outlive them.
//
//   class Echo : public rpcutil::ServerBidiCall<Msg, Msg> { ... OnStart() { StartRead(); } };
//   return Echo::Serve(std::make_shared<Echo>(sc, asyncio::Shared().MakeStrand()));
//
// Thread safety: Serve and Start may be called from any thread; every protected member only on
// the call's strand; the On... hooks run there.
#pragma once

#include <grpcpp/client_context.h>
#include <grpcpp/server_context.h>
#include <grpcpp/support/client_callback.h>
#include <grpcpp/support/server_callback.h>

#include <boost/asio/post.hpp>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "asyncio/executor.h"
#include "asyncio/serial.h"
#include "base/context.h"
#include "rpcutil/client.h"
#include "rpcutil/server.h"

namespace rpcutil {

// The server's end of one call.
template <typename Req, typename Resp>
class ServerBidiCall : public std::enable_shared_from_this<ServerBidiCall<Req, Resp>> {
 public:
  using Reactor = grpc::ServerBidiReactor<Req, Resp>;

  virtual ~ServerBidiCall() = default;
  ServerBidiCall(const ServerBidiCall&) = delete;
  ServerBidiCall& operator=(const ServerBidiCall&) = delete;

  // Gives the framework's call to call; the service method returns the result. OnStart runs
  // on the call's strand next.
  static Reactor* Serve(std::shared_ptr<ServerBidiCall> call) {
    auto* r = new ReactorImpl(call);
    call->reactor_ = r;
    boost::asio::post(call->strand_, [call] { call->OnStart(); });
    return r;
  }

 protected:
  ServerBidiCall(grpc::CallbackServerContext* sc, const asyncio::AnyExecutor& strand)
      : sc_(sc), scope_(*sc), strand_(strand) {}

  // The call's context: ends when the caller cancels, its deadline passes, the server stops
  // (it cancels the calls left), or the call is finished.
  const base::Context& ctx() const { return scope_.ctx(); }
  const asyncio::AnyExecutor& strand() const { return strand_; }
  // The error a stream operation meets once the call has ended (its CANCELLED or
  // DEADLINE_EXCEEDED status).
  base::Error Ended() const { return scope_.Ended(); }

  // Reads the next message into incoming(); OnReadDone follows. False (nothing started) while
  // a read is outstanding, after a read failed, or once the call is finished.
  bool StartRead() {
    if (reading_ || read_closed_ || finish_called_) return false;
    reading_ = true;
    reactor_->StartRead(&incoming_);
    return true;
  }
  Req& incoming() { return incoming_; }
  bool reading() const { return reading_; }

  // Writes msg: at once when no write is outstanding, else after the messages queued before
  // it. OnWriteDone(ok, msg) follows for each message, in order. The queue is drained from the
  // framework's write completions themselves, each message but the last of the queue with the
  // buffer hint, so that back-to-back messages do not wait for a round through the strand; the
  // caller bounds what it queues (queued()), which is its flow control. False (nothing queued)
  // once the call is finished or a write has failed.
  bool Write(Resp msg) {
    Resp* start = nullptr;
    {
      std::lock_guard lock(wmu_);
      if (finish_called_ || write_failed_) return false;
      wq_.push_back(std::move(msg));
      if (wq_.size() == 1) start = &wq_.front();
    }
    // Outside the lock, which the completion takes; only the completion of this write pops it.
    if (start != nullptr) reactor_->StartWrite(start);
    return true;
  }
  // Messages written but not yet reported by OnWriteDone (the one on its way included).
  size_t queued() const {
    std::lock_guard lock(wmu_);
    return wq_.size() + unreported_;
  }

  // Ends the call with status once the queued messages are written (a status must not
  // overtake a message), or at once after a failed write. The call's context ends now. Later
  // calls do nothing.
  void Finish(grpc::Status status) {
    std::unique_lock lock(wmu_);
    if (finish_called_) return;
    finish_called_ = true;
    scope_.End();
    if (!wq_.empty()) {
      pending_finish_ = std::move(status);
      return;
    }
    lock.unlock();
    reactor_->Finish(std::move(status));
  }
  bool finished() const {
    std::lock_guard lock(wmu_);
    return finish_called_;
  }

  // A read that failed: the caller half-closed (ctx() still runs) or the call broke.
  virtual void OnStart() = 0;
  virtual void OnReadDone(bool ok) = 0;
  // A queued message has been written (ok) or the call broke; msg is that message.
  virtual void OnWriteDone(bool ok, Resp& msg) = 0;
  // The call's context ended because of the caller or the server's stop (not Finish).
  virtual void OnCancel() {}
  // The framework is done with the call; nothing else follows.
  virtual void OnDone() {}

 private:
  class ReactorImpl final : public Reactor {
   public:
    explicit ReactorImpl(std::shared_ptr<ServerBidiCall> c) : call_(std::move(c)) {}
    void OnReadDone(bool ok) override {
      // A read that fails because the call was cancelled must not pass for a half-close.
      if (!ok && call_->sc_->IsCancelled()) call_->scope_.Cancel();
      boost::asio::post(call_->strand_, [c = call_, ok] { c->HandleRead(ok); });
    }
    void OnWriteDone(bool ok) override {
      // A write fails only when the call is broken.
      if (!ok) call_->scope_.Cancel();
      call_->WriteDone(ok);
    }
    void OnCancel() override {
      call_->scope_.Cancel();
      boost::asio::post(call_->strand_, [c = call_] { c->HandleCancel(); });
    }
    void OnDone() override {
      // The reactor's reference moves into the handler: the call is let go on the strand.
      asyncio::AnyExecutor strand = call_->strand_;
      boost::asio::post(strand, [c = std::move(call_)] { c->OnDone(); });
      delete this;
    }

   private:
    std::shared_ptr<ServerBidiCall> call_;
  };

  void HandleRead(bool ok) {
    reading_ = false;
    if (!ok) read_closed_ = true;
    if (!finish_called_) OnReadDone(ok);
  }
  // On the framework's thread: starts the next queued message (or the pending status), then
  // reports the one written to the strand.
  void WriteDone(bool ok) {
    auto self = this->shared_from_this();
    Resp* next = nullptr;
    grpc::WriteOptions opts;
    std::optional<grpc::Status> finish;
    Resp done;
    {
      std::lock_guard lock(wmu_);
      done = std::move(wq_.front());
      wq_.pop_front();
      if (!ok) {
        write_failed_ = true;
        wq_.clear();  // the call broke: what waits is never sent
      }
      ++unreported_;
      if (!wq_.empty()) {
        next = &wq_.front();
        if (wq_.size() > 1) opts.set_buffer_hint();
      } else if (pending_finish_) {
        finish = std::move(pending_finish_);
        pending_finish_.reset();
      }
    }
    // The report goes first: the next write's completion, on another thread, must not report
    // before this one.
    boost::asio::post(strand_, [c = self, ok, m = std::move(done)]() mutable {
      {
        std::lock_guard lock(c->wmu_);
        --c->unreported_;
      }
      if (!c->finished()) c->OnWriteDone(ok, m);
    });
    if (next != nullptr) reactor_->StartWrite(next, opts);
    // Finish may lead to OnDone, which lets the reactor go: nothing touches it afterwards.
    if (finish) reactor_->Finish(std::move(*finish));
  }
  void HandleCancel() {
    if (!finish_called_) OnCancel();
  }

  grpc::CallbackServerContext* sc_;
  CallScope scope_;
  asyncio::AnyExecutor strand_;
  Reactor* reactor_ = nullptr;  // valid until Finish reaches the framework
  Req incoming_;
  bool reading_ = false;
  bool read_closed_ = false;
  // The write side, shared by the strand and the framework's completions.
  mutable std::mutex wmu_;
  std::deque<Resp> wq_;    // the front one is on its way; references stay valid at both ends
  size_t unreported_ = 0;  // written, OnWriteDone not run yet
  bool write_failed_ = false;
  bool finish_called_ = false;
  std::optional<grpc::Status> pending_finish_;
};

// The caller's end of one call.
template <typename Req, typename Resp>
class ClientBidiCall : public std::enable_shared_from_this<ClientBidiCall<Req, Resp>> {
 public:
  using Reactor = grpc::ClientBidiReactor<Req, Resp>;
  // Opens the call on the stub: open(context, reactor) calls stub->async()->Method(context,
  // reactor).
  using Open = std::function<void(grpc::ClientContext*, Reactor*)>;

  virtual ~ClientBidiCall() = default;
  ClientBidiCall(const ClientBidiCall&) = delete;
  ClientBidiCall& operator=(const ClientBidiCall&) = delete;

  // Opens and starts the call; OnStart runs on the strand next. Nothing is sent before the
  // first StartWrite.
  static void Start(std::shared_ptr<ClientBidiCall> call, const Open& open) {
    auto* r = new ReactorImpl(call);
    call->reactor_ = r;
    open(call->call_.context(), r);
    // The hold keeps the framework from ending the call while the strand may still start an
    // operation; Release drops it.
    r->AddHold();
    r->StartCall();
    boost::asio::post(call->strand_, [call] { call->OnStart(); });
  }

 protected:
  // The call carries ctx's deadline, and ctx's end cancels it (after which pending operations
  // fail and the call is released).
  ClientBidiCall(const asyncio::AnyExecutor& strand, const base::Context& ctx,
                 const CallOptions& opts = {})
      : strand_(strand), call_(ctx, opts), ctx_(ctx) {}

  const asyncio::AnyExecutor& strand() const { return strand_; }
  const base::Context& ctx() const { return ctx_; }
  // The call's final status as the caller's error (the context's own end reads as such).
  base::Error Failure(const grpc::Status& st) const { return call_.Failure(st); }

  bool StartRead() {
    if (reading_ || released_) return false;
    reading_ = true;
    reactor_->StartRead(&incoming_);
    return true;
  }
  Resp& incoming() { return incoming_; }
  bool StartWrite(Req msg) {
    if (writing_ || released_ || writes_done_) return false;
    writing_ = true;
    outgoing_ = std::move(msg);
    reactor_->StartWrite(&outgoing_);
    return true;
  }
  // Half-closes the call (once no write is outstanding).
  bool StartWritesDone() {
    if (writing_ || released_ || writes_done_) return false;
    writes_done_ = true;
    reactor_->StartWritesDone();
    return true;
  }
  // No further operation will be started: the call may end once the pending ones complete.
  // A failed read or write (see OnWriteDone) and the context's end release the call by
  // themselves.
  void Release() {
    if (released_) return;
    released_ = true;
    reactor_->RemoveHold();
  }

  virtual void OnStart() = 0;
  virtual void OnReadDone(bool ok) = 0;
  virtual void OnWriteDone(bool ok) = 0;
  virtual void OnWritesDoneDone(bool) {}
  // The call's final status; nothing follows.
  virtual void OnDone(const grpc::Status& status) = 0;

 private:
  class ReactorImpl final : public Reactor {
   public:
    explicit ReactorImpl(std::shared_ptr<ClientBidiCall> c) : call_(std::move(c)) {
      done_ = call_->ctx_.OnDone([c = call_.get()] {
        // On the canceller's thread: only posts; the call object outlives this handle.
        boost::asio::post(c->strand_, [s = c->shared_from_this()] { s->Release(); });
      });
    }
    void OnReadDone(bool ok) override {
      boost::asio::post(call_->strand_, [c = call_, ok] { c->HandleRead(ok); });
    }
    void OnWriteDone(bool ok) override {
      boost::asio::post(call_->strand_, [c = call_, ok] {
        c->writing_ = false;
        c->OnWriteDone(ok);
        // A failed write means the call is over, as a failed read does; but the messages the
        // server sent before its status arrive first, and only once they are read does the
        // status follow: a read that OnWriteDone started (or one outstanding) goes on, and
        // its failure releases the call.
        if (!ok) {
          c->writes_done_ = true;
          if (!c->reading_) c->Release();
        }
      });
    }
    void OnWritesDoneDone(bool ok) override {
      boost::asio::post(call_->strand_, [c = call_, ok] { c->OnWritesDoneDone(ok); });
    }
    void OnDone(const grpc::Status& s) override {
      done_.Stop();
      call_->call_.Finished();
      // The reactor's reference moves into the handler, and from there to the executor's
      // threads, never let go here: its context holds the channel, and a channel's last
      // release on the framework's own thread frees the queue that thread runs.
      asyncio::AnyExecutor strand = call_->strand_;
      boost::asio::post(strand, [c = std::move(call_), s]() mutable {
        c->released_ = true;
        c->OnDone(s);
        asyncio::ReleaseOnPool(std::move(c));
      });
      delete this;
    }

   private:
    std::shared_ptr<ClientBidiCall> call_;
    base::OnDoneHandle done_;
  };

  void HandleRead(bool ok) {
    reading_ = false;
    OnReadDone(ok);
    // A failed read means the call is over: nothing more can be read or written.
    if (!ok) Release();
  }

  asyncio::AnyExecutor strand_;
  ClientCall call_;  // the framework's context, bound to ctx
  base::Context ctx_;
  Reactor* reactor_ = nullptr;  // valid until released
  Resp incoming_;
  Req outgoing_;
  bool reading_ = false;
  bool writing_ = false;
  bool writes_done_ = false;
  bool released_ = false;
};

}  // namespace rpcutil
