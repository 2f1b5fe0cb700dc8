// Server side of the bridge between an incoming call and the service code: every call runs under
// a base::Context that carries the call's deadline and ends when the caller cancels (or the call
// otherwise breaks) and when the call is answered; the service's error becomes the call's status
// by ToStatus.
//
// Where handlers run. No call has a thread of its own, and a call that waits on anything outside
// the process (a peer, a caller that does not read, a script, another loop) holds none while it
// waits. The asynchronous forms are the normal ones:
//  - a unary method completes through its UnaryDone (ServeUnaryAsync, ServeUnaryParsedAsync):
//    the service code is called on the framework's thread, must not block, and calls done
//    later, from any thread (or at once);
//  - a server stream is fed by a StreamSource (ServeWriterAsync, ServeWriterParsedAsync): the
//    stream's write completions ask it for the next batch when the queue has room, so a caller
//    that does not read costs the messages of one queue and no thread;
//  - a stream in both directions is a call object driven from a strand (rpcutil/bidi.h);
//  - a method that only computes, cheaply, runs inline on the framework's thread
//    (ServeUnaryParsedInline).
// The blocking form, for CPU work, runs a unary handler on a bounded call pool instead
// (rpcutil/pool_server.h).
//
// The framework's reactors only move messages: a source-fed stream queues at most
// kWriteQueueMessages messages or kWriteQueueBytes bytes, drained from the write completions with
// the buffer hint while more messages wait, so a long stream is written in large batches instead
// of one round trip per message.
//
// Stopping a server, in this order (the program skeleton does it; tests with their own pool do
// the same):
//   1. server->Shutdown(deadline): new calls are refused; calls still in progress when the
//      deadline passes are cancelled, so their handlers see their Context end; Shutdown returns
//      once every call has finished (handlers must therefore end when their Context does);
//   2. the call pool's Stop (asyncio::StopSharedCallPool() for the shared one): nothing waits in
//      it any more; it joins its threads;
//   3. asyncio::StopShared() if the program started the shared executor.
// Nothing of a call outlives step 2: no thread is detached.
//
// Thread safety: a UnaryDone may be called from any thread; so may a StreamSource's give.
#pragma once

#include <google/protobuf/message_lite.h>
#include <grpcpp/impl/codegen/proto_utils.h>
#include <grpcpp/server_context.h>
#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/server_callback.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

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
};

// How many messages (and bytes of them) a source-fed stream queues. One message always fits,
// whatever its size.
inline constexpr size_t kWriteQueueMessages = 64;
inline constexpr size_t kWriteQueueBytes = 1 << 20;

namespace internal {

// A unary call whose handler completes it later. The completion owns this state; the reactor
// lives until Finish.
class AsyncUnaryReactor final : public grpc::ServerUnaryReactor {
 public:
  explicit AsyncUnaryReactor(grpc::CallbackServerContext* sc) : scope_(*sc) {}
  void OnCancel() override { scope_.Cancel(); }
  void OnDone() override { delete this; }
  CallScope& scope() { return scope_; }

 private:
  CallScope scope_;
};

// The shared state of a UnaryDone's copies.
template <typename Resp>
class Completion {
 public:
  using Fn = std::function<void(base::Result<Resp>)>;
  explicit Completion(Fn fn) : fn_(std::move(fn)) {}
  Completion(const Completion&) = delete;
  Completion& operator=(const Completion&) = delete;
  // Every copy of the completion was let go without a call: the call still ends.
  ~Completion() {
    Complete(base::Err(CodeError(grpc::StatusCode::INTERNAL,
                                 "rpcutil: the handler dropped the call without an answer")));
  }
  void Complete(base::Result<Resp> r) {
    if (done_.exchange(true)) return;
    // What the function holds goes with the call's end, not with the last copy.
    Fn fn = std::move(fn_);
    fn(std::move(r));
  }

 private:
  Fn fn_;
  std::atomic<bool> done_{false};
};

}  // namespace internal

// The completion of an asynchronous unary call: call it once with the response or the error the
// call ends with (ToStatus). Later calls are ignored. Copies share the call; if every copy is
// destroyed without a call, the call ends INTERNAL "rpcutil: the handler dropped the call without
// an answer". The call's Context ends when it is called.
//
// Made from a plain function, it calls that function once instead (with that INTERNAL error when
// every copy is dropped uncalled): for tests and adapters that call service code directly
// (rpcutil/testutil/await.h waits for one).
template <typename Resp>
class UnaryDone {
 public:
  explicit UnaryDone(std::function<void(base::Result<Resp>)> fn)
      : s_(std::make_shared<internal::Completion<Resp>>(std::move(fn))) {}
  void operator()(base::Result<Resp> r) const { s_->Complete(std::move(r)); }

 private:
  std::shared_ptr<internal::Completion<Resp>> s_;
};

// --- server streams written from their write completions

// One answer of a StreamSource.
template <typename Resp>
struct Batch {
  std::vector<Resp> messages;       // may be empty only together with end
  std::optional<base::Status> end;  // set: the call ends with it after these messages
};

// The messages of a server stream, pulled by the stream's write completions (ServeWriterAsync):
// the source is asked for more only when the stream's queue has room, so a reader that stalls
// costs the messages of one queue and no thread.
//
// A source whose messages are cheap to make fills a batch at once, on the thread that asks (the
// framework's); one whose batches are real CPU work posts that work to a call pool; one that
// waits for something gives later. The call's status is the end of the source's last batch:
// base::Ok() for OK, an error by ToStatus. A batch without messages or end ends the call
// INTERNAL "rpcutil: the stream's source gave an empty batch".
//
// Lifetime: once the call has ended (the caller cancelled, its deadline passed, the server
// stopped, or the last batch was written) the source is not asked again; a give still
// outstanding is taken and its messages dropped. The source is destroyed once the call has
// ended and its last give has been called (or let go), on that thread: its destructor must not
// block. A source that keeps an uncalled give after its call's context ended keeps itself.
//
// Thread safety: Next is never called twice at once, but may be called on any thread: the
// framework's, or one that calls give (give may ask for the next batch before it returns, so do
// not hold a lock that Next takes while calling give).
template <typename Resp>
class StreamSource {
 public:
  using Message = Resp;
  virtual ~StreamSource() = default;
  // Asked for more when the stream's queue has room for `room` messages (at least one; a batch
  // holds at most that many). Never twice at once, never after a batch with end. ctx is the
  // call's context. Call give once, now or later, from any thread.
  virtual void Next(const base::Context& ctx, size_t room,
                    std::function<void(Batch<Resp>)> give) = 0;
};

namespace internal {

inline size_t MessageBytes(const google::protobuf::MessageLite& m) { return m.ByteSizeLong(); }
inline size_t MessageBytes(const grpc::ByteBuffer& b) { return b.Length(); }

// A request of a method registered raw, parsed here: INVALID_ARGUMENT "rpcutil: cannot parse
// the request as <message type>" when the bytes are no such message.
template <typename Req>
base::Status ParseRequest(const grpc::ByteBuffer& raw, Req& out) {
  grpc::ByteBuffer copy(raw);  // parsing drains the buffer; a copy shares the bytes
  if (grpc::SerializationTraits<Req>::Deserialize(&copy, &out).ok()) return base::Ok();
  return base::Err(CodeError(grpc::StatusCode::INVALID_ARGUMENT,
                             "rpcutil: cannot parse the request as " + out.GetTypeName()));
}

template <typename Resp>
base::Status SerializeResponse(const Resp& msg, grpc::ByteBuffer& out) {
  bool own = false;
  grpc::Status st = grpc::SerializationTraits<Resp>::Serialize(msg, &out, &own);
  if (st.ok()) return base::Ok();
  return base::Err(CodeError(grpc::StatusCode::INTERNAL,
                             "rpcutil: cannot encode the response: " + st.error_message()));
}

// Parses a raw unary request, calls fn(ctx, request) and encodes its response into resp.
template <typename Req, typename Resp, typename Fn>
base::Status RunParsed(const base::Context& ctx, const grpc::ByteBuffer& req,
                       grpc::ByteBuffer& resp, Fn& fn) {
  Req parsed;
  if (auto st = ParseRequest(req, parsed); !st) return st;
  base::Result<Resp> r = fn(ctx, parsed);
  if (!r) return base::Err(r.error());
  return SerializeResponse(*r, resp);
}

// Moves a source's message into the form the stream writes: itself (a message of the stream's
// type, or bytes a source encoded itself), or its encoding for a method registered raw.
template <typename Resp, typename Wire>
base::Status ToWire(Resp& msg, Wire& out) {
  if constexpr (std::is_same_v<Resp, Wire>) {
    out = std::move(msg);
    return base::Ok();
  } else {
    return SerializeResponse(msg, out);
  }
}

// A server stream fed by a StreamSource<Resp>, written as Wire (Resp, or its bytes). The state
// is shared by the reactor, which the framework deletes after the call, and every outstanding
// give.
template <typename Resp, typename Wire>
class SourceCall : public std::enable_shared_from_this<SourceCall<Resp, Wire>> {
 public:
  SourceCall(grpc::CallbackServerContext* sc, grpc::ServerWriteReactor<Wire>* r)
      : scope(*sc), reactor_(r) {}

  CallScope scope;

  // Starts asking the source, or ends the call with the error that made none.
  void Start(base::Result<std::unique_ptr<StreamSource<Resp>>> source) {
    std::unique_lock lock(mu_);
    if (source) {
      source_ = std::move(*source);
    } else {
      end_ = ToStatus(source.error());
    }
    Drive(lock);
  }

  void WriteDone(bool ok) {
    std::unique_lock lock(mu_);
    writing_ = false;
    queued_bytes_ -= queue_.front().bytes;
    queue_.pop_front();
    // A write fails only when the call is broken: what waits is never sent.
    if (!ok) Break(lock);
    Drive(lock);
  }

  // The caller cancelled, the deadline passed or the server stops.
  void Cancel() {
    std::unique_lock lock(mu_);
    Break(lock);
    Drive(lock);
  }

 private:
  struct Queued {
    Wire msg;
    size_t bytes = 0;
  };

  void Give(Batch<Resp> batch) {
    std::vector<Queued> add;
    add.reserve(batch.messages.size());
    std::optional<grpc::Status> end;
    for (Resp& m : batch.messages) {
      Queued q;
      if (auto st = ToWire(m, q.msg); !st) {
        end = ToStatus(st);
        break;
      }
      q.bytes = MessageBytes(q.msg);
      add.push_back(std::move(q));
    }
    if (!end && batch.end) end = ToStatus(*batch.end);
    if (!end && batch.messages.empty()) {
      end = grpc::Status(grpc::StatusCode::INTERNAL,
                         "rpcutil: the stream's source gave an empty batch");
    }
    std::unique_lock lock(mu_);
    asking_ = false;
    if (!broken_ && !finished_) {
      for (Queued& q : add) {
        queued_bytes_ += q.bytes;
        given_bytes_ += q.bytes;
        ++given_;
        queue_.push_back(std::move(q));
      }
      end_ = std::move(end);
    }
    Drive(lock);
  }

  // Marks the call broken, then ends its context (whose callbacks may give: not under the lock),
  // so that a source that sees the context end finds the call over.
  void Break(std::unique_lock<std::mutex>& lock) {
    broken_ = true;
    lock.unlock();
    scope.Cancel();
    lock.lock();
  }

  // The source is asked again once the queue is at most half full, so that batches stay large.
  bool WantsMore() const {
    return queue_.size() <= kWriteQueueMessages / 2 && queued_bytes_ <= kWriteQueueBytes / 2;
  }
  // The messages that fit: by count, and by bytes at the size of the messages given so far.
  size_t Room() const {
    size_t room = kWriteQueueMessages - queue_.size();
    if (given_ > 0) {
      const size_t each = std::max<size_t>(1, given_bytes_ / given_);
      room = std::min(room, std::max<size_t>(1, (kWriteQueueBytes - queued_bytes_) / each));
    }
    return room;
  }

  // Makes every move the state allows (end the call, ask the source, start a write), each
  // claimed under the lock and made outside it. One thread drives at a time and the others'
  // changes are seen by its next round, so a source that gives at once is not asked again from
  // inside its own Next, and nothing recurses.
  void Drive(std::unique_lock<std::mutex>& lock) {
    if (driving_) return;
    driving_ = true;
    while (!finished_) {
      if (!writing_ && (broken_ || (queue_.empty() && end_))) {
        finished_ = true;
        grpc::Status st =
            broken_ ? ToStatus(base::Status(base::Err(scope.Ended()))) : std::move(*end_);
        queue_.clear();
        queued_bytes_ = 0;
        lock.unlock();
        scope.End();
        // Finish may run OnDone, which deletes the reactor: nothing touches it afterwards.
        reactor_->Finish(std::move(st));
        lock.lock();
        break;
      }
      if (!asking_ && !end_ && !broken_ && WantsMore()) {
        asking_ = true;
        const size_t room = Room();
        lock.unlock();
        source_->Next(scope.ctx(), room, [self = this->shared_from_this()](Batch<Resp> b) {
          self->Give(std::move(b));
        });
        lock.lock();
        continue;
      }
      if (!writing_ && !broken_ && !queue_.empty()) {
        writing_ = true;
        grpc::WriteOptions opts;
        // More messages follow at once: let the transport gather them into one write (it
        // still writes once the buffered bytes pass its write buffer size); the last flushes.
        // Not the first, which carries the response's headers: a buffered first write is not
        // completed until something flushes it.
        if (queue_.size() > 1 && wrote_) opts.set_buffer_hint();
        wrote_ = true;
        // Only this write's completion pops it; the deque keeps it in place meanwhile.
        const Wire* msg = &queue_.front().msg;
        lock.unlock();
        reactor_->StartWrite(msg, opts);
        lock.lock();
        continue;
      }
      break;
    }
    driving_ = false;
  }

  std::mutex mu_;
  grpc::ServerWriteReactor<Wire>* reactor_;  // valid until Finish is called
  std::unique_ptr<StreamSource<Resp>> source_;
  std::deque<Queued> queue_;  // guarded by mu_: the front one is being written while writing_
  size_t queued_bytes_ = 0;   // guarded by mu_
  // Every message given so far, and their bytes.
  size_t given_ = 0, given_bytes_ = 0;  // guarded by mu_
  bool driving_ = false;                // guarded by mu_
  bool asking_ = false;                 // guarded by mu_: a Next has not given yet
  bool writing_ = false;                // guarded by mu_: a StartWrite has not completed
  bool wrote_ = false;                  // guarded by mu_: a StartWrite was made
  bool broken_ = false;                 // guarded by mu_: the call was cancelled or a write failed
  bool finished_ = false;               // guarded by mu_
  // The source's end: finish once the queue is written.
  std::optional<grpc::Status> end_;  // guarded by mu_
};

template <typename Resp, typename Wire>
class SourceReactor final : public grpc::ServerWriteReactor<Wire> {
 public:
  explicit SourceReactor(grpc::CallbackServerContext* sc)
      : call_(std::make_shared<SourceCall<Resp, Wire>>(sc, this)) {}
  const std::shared_ptr<SourceCall<Resp, Wire>>& call() const { return call_; }
  // Each event holds the call while it is handled.
  void OnWriteDone(bool ok) override {
    auto c = call_;
    c->WriteDone(ok);
  }
  void OnCancel() override {
    auto c = call_;
    c->Cancel();
  }
  void OnDone() override { delete this; }

 private:
  std::shared_ptr<SourceCall<Resp, Wire>> call_;
};

// The message type of the sources that make(ctx, req) makes.
template <typename Make, typename Req>
using SourceMessage = typename std::invoke_result_t<Make&, const base::Context&,
                                                    const Req&>::value_type::element_type::Message;

// The completion of an asynchronous unary call on reactor: store(response) puts the response
// where the framework sends it from (an error instead ends the call with it), then the call ends.
template <typename Resp, typename Store>
UnaryDone<Resp> FinishOnDone(AsyncUnaryReactor* reactor, Store store) {
  return UnaryDone<Resp>([reactor, store = std::move(store)](base::Result<Resp> r) {
    base::Status st = r ? store(*r) : base::Status(base::Err(r.error()));
    reactor->scope().End();
    // Finish may run OnDone, which deletes the reactor: nothing touches it afterwards.
    reactor->Finish(ToStatus(st));
  });
}

}  // namespace internal

// Serves one call of a method registered raw (the generated WithRawCallbackMethod_<Method>) whose
// handler never blocks (pure computation): the request is parsed (bytes that are no request of
// the method are answered INVALID_ARGUMENT "rpcutil: cannot parse the request as <message type>"
// instead of the framework's UNIMPLEMENTED without a text, and fn is not called) and
// fn(ctx, request) runs at once on the framework's thread that delivered the call, and the call
// is finished before this returns. No hand-off to a call pool: for hot, cheap methods.
template <typename Req, typename Resp, typename Fn>
grpc::ServerUnaryReactor* ServeUnaryParsedInline(grpc::CallbackServerContext* sc,
                                                 const grpc::ByteBuffer* req,
                                                 grpc::ByteBuffer* resp, Fn fn) {
  auto* reactor = new internal::AsyncUnaryReactor(sc);
  base::Status st = internal::RunParsed<Req, Resp>(reactor->scope().ctx(), *req, *resp, fn);
  reactor->scope().End();
  reactor->Finish(ToStatus(st));
  return reactor;
}

// Serves one unary call without holding a thread: fn(ctx, request, done) is called at once on
// the framework's thread and must not block; the call ends when done(response or error) is
// called, from any thread, possibly before fn returns. fn ends its work when ctx ends (and then
// calls done with ctx's error, for instance). The request stays valid until done is called.
template <typename Req, typename Resp, typename Fn>
grpc::ServerUnaryReactor* ServeUnaryAsync(grpc::CallbackServerContext* sc, const Req* req,
                                          Resp* resp, Fn fn) {
  auto* reactor = new internal::AsyncUnaryReactor(sc);
  const base::Context ctx = reactor->scope().ctx();
  fn(ctx, *req, internal::FinishOnDone<Resp>(reactor, [resp](Resp& r) {
       *resp = std::move(r);
       return base::Ok();
     }));
  return reactor;
}

// The same for a method registered raw: the request is parsed on the framework's thread (bytes
// that are no request are answered as ServeUnaryParsedInline answers them, and fn is not called)
// and the response is encoded when done is called.
template <typename Req, typename Resp, typename Fn>
grpc::ServerUnaryReactor* ServeUnaryParsedAsync(grpc::CallbackServerContext* sc,
                                                const grpc::ByteBuffer* req, grpc::ByteBuffer* resp,
                                                Fn fn) {
  auto* reactor = new internal::AsyncUnaryReactor(sc);
  auto parsed = std::make_shared<Req>();
  if (auto st = internal::ParseRequest(*req, *parsed); !st) {
    reactor->scope().End();
    reactor->Finish(ToStatus(st));
    return reactor;
  }
  const base::Context ctx = reactor->scope().ctx();
  // The completion holds the parsed request, which so stays valid until done is called.
  fn(ctx, *parsed, internal::FinishOnDone<Resp>(reactor, [resp, parsed](Resp& r) {
       return internal::SerializeResponse(r, *resp);
     }));
  return reactor;
}

// Serves one call of a server stream without holding a thread: make(ctx, request) runs at once
// on the framework's thread and must not block; it returns the call's StreamSource (or the error
// the call ends with at once). The source is then asked for batches as the stream's queue
// empties (see StreamSource): at most kWriteQueueMessages messages (about kWriteQueueBytes
// bytes) wait, each written from the previous one's completion. The request stays valid until
// the call ends.
template <typename Req, typename Make>
auto ServeWriterAsync(grpc::CallbackServerContext* sc, const Req* req, Make make)
    -> grpc::ServerWriteReactor<internal::SourceMessage<Make, Req>>* {
  using Resp = internal::SourceMessage<Make, Req>;
  auto* reactor = new internal::SourceReactor<Resp, Resp>(sc);
  std::shared_ptr<internal::SourceCall<Resp, Resp>> call = reactor->call();
  call->Start(make(call->scope.ctx(), *req));
  return reactor;
}

// The same for a server stream registered raw: the request is parsed on the framework's thread
// (bytes that are no request are answered as ServeUnaryParsedInline answers them, and make is not
// called; make copies what it keeps of the request), and the source's messages are encoded as
// they are given. A source of grpc::ByteBuffer gives its messages encoded already (for one that
// encodes a shared view without copying it into a message of its own).
template <typename Req, typename Resp, typename Make>
grpc::ServerWriteReactor<grpc::ByteBuffer>* ServeWriterParsedAsync(grpc::CallbackServerContext* sc,
                                                                   const grpc::ByteBuffer* req,
                                                                   Make make) {
  auto* reactor = new internal::SourceReactor<Resp, grpc::ByteBuffer>(sc);
  std::shared_ptr<internal::SourceCall<Resp, grpc::ByteBuffer>> call = reactor->call();
  Req parsed;
  if (auto st = internal::ParseRequest(*req, parsed); !st) {
    call->Start(base::Err(st.error()));
  } else {
    call->Start(make(call->scope.ctx(), parsed));
  }
  return reactor;
}

}  // namespace rpcutil
