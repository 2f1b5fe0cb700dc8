#include "pellix/tessary/http/caller.h"

#include <google/protobuf/io/coded_stream.h>

#include <boost/asio/post.hpp>
#include <charconv>
#include <deque>
#include <optional>
#include <string>

#include "asyncio/serial.h"
#include "base/state.h"
#include "httputil/wire.h"
#include "rpcutil/bidi.h"

namespace pellix::tessary::http {

bool ParseHTTPVersion(std::string_view v, int& major, int& minor) {
  major = minor = 0;
  if (!v.starts_with("HTTP/")) return false;
  v.remove_prefix(5);
  const size_t dot = v.find('.');
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == v.size()) return false;
  int a = 0, b = 0;
  auto r1 = std::from_chars(v.data(), v.data() + dot, a);
  auto r2 = std::from_chars(v.data() + dot + 1, v.data() + v.size(), b);
  if (r1.ec != std::errc() || r1.ptr != v.data() + dot || r2.ec != std::errc() ||
      r2.ptr != v.data() + v.size() || a < 0 || b < 0) {
    return false;
  }
  major = a;
  minor = b;
  return true;
}

HttpProxy_Request TransformRequest(const CallerRequest& req, std::string body,
                                   const std::string& id, int64_t timeout) {
  HttpProxy_Request m;
  m.set_id(id);
  m.set_method(req.method);
  m.set_url(req.url);
  m.set_body(std::move(body));
  m.set_host(req.host);
  m.set_timeout(timeout);
  ListHeader(req.header, m.mutable_header());
  ListHeader(req.trailer, m.mutable_trailer());
  return m;
}

namespace {

CallerAnswer NewAnswer(uint32_t status, const std::string& version, const KVList& header) {
  CallerAnswer a;
  a.status = status;
  a.reason = std::string(httputil::StatusText(static_cast<int>(status)));
  a.version = version;
  ParseHTTPVersion(version, a.major, a.minor);
  AddKVs(header, a.header);
  return a;
}

}  // namespace

CallerAnswer TransformResponse(HttpProxy_Response& resp) {
  CallerAnswer a = NewAnswer(resp.status(), resp.version(), resp.header());
  a.body = std::move(*resp.mutable_body());
  AddKVs(resp.trailer(), a.trailer);
  return a;
}

HttpStream_Request_Header TransformRequestHeader(const CallerRequest& req, const std::string& id,
                                                 int64_t timeout) {
  HttpStream_Request_Header h;
  h.set_id(id);
  h.set_method(req.method);
  h.set_url(req.url);
  h.set_host(req.host);
  h.set_timeout(timeout);
  ListHeader(req.header, h.mutable_header());
  ListTrailerNames(req.trailer, h.mutable_trailer());
  return h;
}

CallerAnswer TransformResponseHeader(const HttpStream_Response_Header& h) {
  CallerAnswer a = NewAnswer(h.status(), h.version(), h.header());
  DeclareTrailers(h.trailer(), a.trailer, /*canonical=*/true);
  return a;
}

namespace {

// One unary call in flight: the framework's context bound to the caller's, and the messages.
struct UnaryCall {
  UnaryCall(const base::Context& ctx, const asyncio::AnyExecutor& s) : call(ctx, {}), strand(s) {}
  rpcutil::ClientCall call;
  asyncio::AnyExecutor strand;
  std::shared_ptr<Remote::StubInterface> stub;
  HttpProxy_Request req;
  HttpProxy_Response resp;
  Transport::AnswerDone done;
};

using Base = rpcutil::ClientBidiCall<HttpStream_Request, HttpStream_Response>;

class Stream final : public Base, public CallerStream {
 public:
  Stream(const asyncio::AnyExecutor& strand, std::pair<base::Context, base::CancelFunc> scope)
      : Base(strand, scope.first), cancel_(std::move(scope.second)) {}

  void Header(Transport::AnswerDone done) override {
    header_cb_ = std::move(done);
    if (result_) DeliverHeader();
  }

  void SendBody(std::string run, StatusDone done) override {
    HttpStream_Request f;
    f.mutable_chunk()->set_data(std::move(run));
    Queue(std::move(f), std::move(done));
  }

  void SendEnd(const HeaderMap& trailer, StatusDone done) override {
    HttpStream_Request f;
    ListHeader(trailer, f.mutable_trailer()->mutable_trailer());
    end_queued_ = !write_over();
    Queue(std::move(f), [this, self = Self(), done = std::move(done)](const base::Status& st) {
      if (st) Go(BodyStep::kTrailerOut);
      if (done) done(st);
      MaybeHalfClose();
    });
  }

  void Abort(const base::Error& err) override {
    if (body_ == Body::kAborted) return;
    Go(BodyStep::kAbort);
    if (!answered()) Result(base::Err(err));
    MaybeHalfClose();
  }

  void ReadBody(RunDone done) override {
    if (!aside_.empty() && !body_cb_) {
      body_cb_ = std::move(done);
      return NextFrame();
    }
    if (body_err_) return done(base::Err(*body_err_));
    if (body_ended()) return done(std::optional<std::string>());
    if (!answered() || body_cb_) return done(base::Err(base::Error("read out of turn")));
    body_cb_ = std::move(done);
    Read();
  }

  const HeaderMap& trailer() const override { return trailer_; }

  void Close() override {
    if (closed_) return;
    closed_ = true;
    MaybeHalfClose();
    if (body_ended() && writes_ == Writes::kHalfClosed) {
      // The whole exchange went both ways: the node's status ends the call, with no reset
      // sent to it. Nothing more is started here.
      Release();
      return;
    }
    // The whole answer came before the request's trailer frame was out: the half-close follows
    // it (MaybeHalfClose), and the call is left as above.
    if (answer_ == Answer::kEnded && end_queued_ && body_ != Body::kAborted &&
        writes_ == Writes::kWriting) {
      return;
    }
    // What the node still sends is not wanted; the node sees the call end.
    cancel_();
  }

  void Cancel() override { cancel_(); }

  void SendHeader(HttpStream_Request_Header h) {
    HttpStream_Request f;
    *f.mutable_header() = std::move(h);
    Queue(std::move(f), nullptr);
  }

 private:
  // The request's frames on the stream.
  enum class Writes {
    kUnstarted,   // the call has not started: frames wait in the queue
    kIdle,        // no write is under way
    kWriting,     // the queue's first frame is being written
    kHalfClosed,  // the request side is done (its half-close is sent)
    kFailed,      // a write failed: the call is over, and the reads drain it to its status
    kEnded,       // nothing more can be written: the call refused a write, or it is done
  };
  enum class WriteStep {
    kStart,
    kWriteStarts,
    kWritten,
    kWriteFails,
    kRefused,
    kHalfClose,
    kCallEnds
  };
  // The request body, as the owner ends it.
  enum class Body {
    kOpen,
    kEnded,    // the request trailer frame is out
    kAborted,  // the body failed before its end (Abort)
  };
  enum class BodyStep { kTrailerOut, kAbort };
  // The answer, as its frames come.
  enum class Answer {
    kAwaited,       // its header frame is awaited
    kBody,          // its body's frames come
    kUpgraded,      // 101: the frames carry the upgraded connection's bytes
    kEnded,         // its trailer frame is in
    kUpgradeEnded,  // 101, and its trailer frame is in
  };
  enum class AnswerStep { kHeader, kUpgradeHeader, kTrailer };
  // The reads of the node's frames.
  enum class Reads {
    kIdle,
    kReading,  // a read is under way
    kOver,     // the stream has no more frames: its status tells why
  };
  enum class ReadStep { kStarts, kRead, kFails };

  static std::optional<Writes> Next(Writes s, WriteStep e) {
    switch (s) {
      case Writes::kUnstarted:
        if (e == WriteStep::kStart) return Writes::kIdle;
        if (e == WriteStep::kCallEnds) return Writes::kEnded;
        break;
      case Writes::kIdle:
        if (e == WriteStep::kWriteStarts) return Writes::kWriting;
        if (e == WriteStep::kHalfClose) return Writes::kHalfClosed;
        if (e == WriteStep::kCallEnds) return Writes::kEnded;
        break;
      case Writes::kWriting:
        if (e == WriteStep::kWritten) return Writes::kIdle;
        if (e == WriteStep::kWriteFails) return Writes::kFailed;
        if (e == WriteStep::kRefused || e == WriteStep::kCallEnds) return Writes::kEnded;
        break;
      case Writes::kHalfClosed:
      case Writes::kFailed:
      case Writes::kEnded:
        // The call's end changes nothing more.
        if (e == WriteStep::kCallEnds) return s;
        break;
    }
    return std::nullopt;
  }
  static std::optional<Body> Next(Body s, BodyStep e) {
    switch (s) {
      case Body::kOpen:
        return e == BodyStep::kTrailerOut ? Body::kEnded : Body::kAborted;
      case Body::kEnded:
        if (e == BodyStep::kAbort) return Body::kAborted;
        break;
      case Body::kAborted:
        // A trailer frame that went out after the abort does not undo it.
        if (e == BodyStep::kTrailerOut) return Body::kAborted;
        break;
    }
    return std::nullopt;
  }
  static std::optional<Answer> Next(Answer s, AnswerStep e) {
    switch (s) {
      case Answer::kAwaited:
        if (e == AnswerStep::kHeader) return Answer::kBody;
        if (e == AnswerStep::kUpgradeHeader) return Answer::kUpgraded;
        break;
      case Answer::kBody:
      case Answer::kEnded:
        if (e == AnswerStep::kTrailer) return Answer::kEnded;
        break;
      case Answer::kUpgraded:
      case Answer::kUpgradeEnded:
        if (e == AnswerStep::kTrailer) return Answer::kUpgradeEnded;
        break;
    }
    return std::nullopt;
  }
  static std::optional<Reads> Next(Reads s, ReadStep e) {
    switch (s) {
      case Reads::kIdle:
        if (e == ReadStep::kStarts) return Reads::kReading;
        if (e == ReadStep::kFails) return Reads::kOver;
        break;
      case Reads::kReading:
        if (e == ReadStep::kRead) return Reads::kIdle;
        if (e == ReadStep::kFails) return Reads::kOver;
        break;
      case Reads::kOver:
        // A read that was under way when the call ended completes all the same.
        if (e == ReadStep::kRead || e == ReadStep::kFails) return Reads::kOver;
        break;
    }
    return std::nullopt;
  }

  // The transitions: each takes its side from the state it is in to the next, then checks the
  // whole state (in builds that check invariants); a step its state does not allow is a fault.
  void Go(WriteStep e) {
    if (base::Transit(writes_, Next(writes_, e), "CallerStream writes", e)) CheckState();
  }
  void Go(BodyStep e) {
    if (base::Transit(body_, Next(body_, e), "CallerStream request body", e)) CheckState();
  }
  void Go(AnswerStep e) {
    if (base::Transit(answer_, Next(answer_, e), "CallerStream answer", e)) CheckState();
  }
  void Go(ReadStep e) {
    if (base::Transit(reads_, Next(reads_, e), "CallerStream reads", e)) CheckState();
  }
  void CheckState() const {
    if constexpr (!base::kCheckInvariants) return;
    auto require = [this](bool holds, const char* what) {
      base::Require(holds, what, "CallerStream", "writes", writes_, "body", body_, "answer",
                    answer_, "reads", reads_);
    };
    require(writes_ != Writes::kUnstarted || reads_ != Reads::kReading,
            "nothing is read before the call starts");
    require(writes_ != Writes::kWriting || !wq_.empty(), "the frame being written is queued");
    require(writes_ != Writes::kHalfClosed || wq_.empty(),
            "nothing is queued after the half-close");
    require(!delivered_ || result_.has_value(), "only a known header is handed over");
    require(!body_ended() || answered(), "the answer's body ends after its header");
  }

  bool answered() const { return answer_ != Answer::kAwaited; }
  bool upgrade() const { return answer_ == Answer::kUpgraded || answer_ == Answer::kUpgradeEnded; }
  bool body_ended() const { return answer_ == Answer::kEnded || answer_ == Answer::kUpgradeEnded; }
  bool write_over() const {
    return writes_ == Writes::kHalfClosed || writes_ == Writes::kFailed ||
           writes_ == Writes::kEnded;
  }

  std::shared_ptr<Stream> Self() { return std::static_pointer_cast<Stream>(shared_from_this()); }

  struct Pending {
    HttpStream_Request frame;
    StatusDone done;
  };

  void OnStart() override {
    Go(WriteStep::kStart);
    NextWrite();
    Read();
  }

  void Queue(HttpStream_Request f, StatusDone done) {
    if (write_over()) {
      if (done) done(base::Err(base::EndOfFile()));
      return;
    }
    wq_.push_back({std::move(f), std::move(done)});
    NextWrite();
  }

  void NextWrite() {
    if (writes_ != Writes::kIdle || wq_.empty()) return;
    Go(WriteStep::kWriteStarts);
    // The frame moves: only its completion callback is kept.
    if (!StartWrite(std::move(wq_.front().frame))) {
      Go(WriteStep::kRefused);
      FailWrites();
    }
  }

  void OnWriteDone(bool ok) override {
    Pending p = std::move(wq_.front());
    wq_.pop_front();
    if (!ok) {
      // A send fails only once the call has ended; the frames the node sent before its end,
      // and then its status, come with the reads, which go on (taking what nobody asked for
      // yet aside) until the status is in.
      Go(WriteStep::kWriteFails);
      if (reads_ != Reads::kReading) Read();
      if (p.done) p.done(base::Err(base::EndOfFile()));
      return FailWrites();
    }
    Go(WriteStep::kWritten);
    if (p.done) p.done(base::Ok());
    NextWrite();
    MaybeHalfClose();
  }

  // Fails the queued frames' callbacks (nothing more can be written).
  void FailWrites() {
    while (!wq_.empty()) {
      Pending p = std::move(wq_.front());
      wq_.pop_front();
      if (p.done) p.done(base::Err(base::EndOfFile()));
    }
  }

  // The request side is done: the trailer frame is out and the answer's header is in (not an
  // upgrade), the request failed after the header, or the answer's body was closed.
  void MaybeHalfClose() {
    if (writes_ != Writes::kIdle || !wq_.empty()) return;
    const bool ready =
        closed_ ||
        (answered() && (body_ == Body::kAborted || (body_ == Body::kEnded && !upgrade())));
    if (!ready) return;
    Go(WriteStep::kHalfClose);
    StartWritesDone();
    // A Close that waited for the trailer frame leaves the call now.
    if (closed_ && answer_ == Answer::kEnded) Release();
  }

  void Read() {
    if (reads_ == Reads::kReading) return;
    if (reads_ == Reads::kOver) return ReadFailed();
    Go(ReadStep::kStarts);
    if (!StartRead()) {
      Go(ReadStep::kFails);
      ReadFailed();
    }
  }

  void OnReadDone(bool ok) override {
    if (!ok) {
      Go(ReadStep::kFails);
      return ReadFailed();
    }
    Go(ReadStep::kRead);
    HttpStream_Response f = std::move(incoming());
    incoming().Clear();
    if (writes_ == Writes::kFailed && answered() && !body_cb_) {
      aside_.push_back(std::move(f));
      return Read();
    }
    Frame(f);
  }

  void Frame(HttpStream_Response& f) {
    if (!answered()) {
      if (!f.has_header()) {
        return Result(base::Err(
            base::Error("http.Transport.roundTripStream unexpected response header message: " +
                        MemberKind(f))));
      }
      CallerAnswer a = TransformResponseHeader(f.header());
      trailer_ = a.trailer;
      Go(a.status == 101 ? AnswerStep::kUpgradeHeader : AnswerStep::kHeader);
      Result(std::move(a));
      MaybeHalfClose();
      return;
    }
    if (f.has_chunk()) {
      std::string* data = f.mutable_chunk()->mutable_data();
      if (data->empty()) return NextFrame();
      return BodyResult(std::optional<std::string>(std::move(*data)));
    }
    if (!f.has_trailer()) {
      return BodyResult(base::Err(base::Error(
          "http.Transport.roundTripStream unexpected response trailer message: " + MemberKind(f))));
    }
    MergeTrailer(f.trailer().trailer(), trailer_);
    Go(AnswerStep::kTrailer);
    BodyResult(std::optional<std::string>());
  }

  // The next frame: one taken aside while draining, else the stream's.
  void NextFrame() {
    if (aside_.empty()) return Read();
    HttpStream_Response f = std::move(aside_.front());
    aside_.pop_front();
    Frame(f);
  }

  // A read failed: its error is the call's status, known once the framework is done (and
  // after the frames taken aside).
  void ReadFailed() {
    if (!status_ || !aside_.empty()) return;
    base::Error err = *status_;
    if (!answered()) return Result(base::Err(err));
    if (!body_ended()) BodyResult(base::Err(err));
  }

  void OnDone(const grpc::Status& st) override {
    cancel_();  // the scope goes with the call
    status_ = st.ok() ? base::Error("unexpected EOF") : Failure(st);
    if (!answered() || (body_cb_ && reads_ != Reads::kReading)) {
      Go(ReadStep::kFails);
      ReadFailed();
    }
    // Nothing more can be written.
    Go(WriteStep::kCallEnds);
    FailWrites();
  }

  void Result(base::Result<CallerAnswer> r) {
    if (result_) return;
    result_ = std::move(r);
    if (!*result_) cancel_();
    if (header_cb_) DeliverHeader();
  }
  void DeliverHeader() {
    if (delivered_) return;
    delivered_ = true;
    auto cb = std::move(header_cb_);
    cb(std::move(*result_));
  }

  void BodyResult(base::Result<std::optional<std::string>> r) {
    if (!r) body_err_ = r.error();
    if (!body_cb_) return;
    auto cb = std::move(body_cb_);
    body_cb_ = nullptr;
    cb(std::move(r));
  }

  base::CancelFunc cancel_;
  Transport::AnswerDone header_cb_;
  std::optional<base::Result<CallerAnswer>> result_;
  bool delivered_ = false;  // the header's result was handed over
  Writes writes_ = Writes::kUnstarted;
  Body body_ = Body::kOpen;
  Answer answer_ = Answer::kAwaited;
  Reads reads_ = Reads::kIdle;
  bool closed_ = false;      // the owner is done with the answer's body (Close)
  bool end_queued_ = false;  // the request's trailer frame is queued (SendEnd)
  std::deque<Pending> wq_;
  std::deque<HttpStream_Response> aside_;  // frames read while draining, not asked for yet
  std::optional<base::Error> status_;
  RunDone body_cb_;
  std::optional<base::Error> body_err_;
  HeaderMap trailer_;
};

// Offers the exchange's id to the scope's queue, if it has one that takes it at once.
void OfferID(const base::Context& ctx, const std::string& id) {
  if (id.empty()) return;
  if (const base::Chan<std::string>* ids = ctx.Value(kIDQueue)) ids->TrySend(id);
}

}  // namespace

void Transport::RoundTripProxy(const base::Context& ctx, const asyncio::AnyExecutor& strand,
                               const CallerRequest& req, std::string body, const std::string& id,
                               AnswerDone done) const {
  OfferID(ctx, id);
  auto c = std::make_shared<UnaryCall>(ctx, strand);
  c->done = std::move(done);
  if (auto ended = c->call.Ended()) {
    boost::asio::post(strand, [c, err = *ended] { c->done(base::Err(err)); });
    return;
  }
  c->req = TransformRequest(req, std::move(body), id, opts_.timeout);
  c->stub = opts_.stub;
  // The answer is handled on the strand (here, when it is an idle asyncio::Serial); the call's
  // state, and with it the stub's hold on the connection, is let go on the executor's threads,
  // never on the framework's own.
  opts_.stub->async()->HttpProxy(
      c->call.context(), &c->req, &c->resp, [c](grpc::Status st) mutable {
        auto strand = c->strand;
        boost::asio::post(strand, [c = std::move(c), st = std::move(st)]() mutable {
          c->req.Clear();
          if (!st.ok()) {
            c->done(base::Err(c->call.Failure(st)));
          } else {
            c->done(TransformResponse(c->resp));
          }
          asyncio::ReleaseOnPool(std::move(c));
        });
      });
}

bool Transport::FitsOneMessage(const CallerRequest& req, size_t body_size,
                               const std::string& id) const {
  using google::protobuf::io::CodedOutputStream;
  size_t size = TransformRequest(req, "", id, opts_.timeout).ByteSizeLong();
  if (body_size > 0) {
    // The body's field: its tag, its length and its bytes (an empty one is not sent).
    constexpr uint32_t kTag = (HttpProxy_Request::kBodyFieldNumber << 3) | 2;
    size += CodedOutputStream::VarintSize32(kTag) + CodedOutputStream::VarintSize64(body_size) +
            body_size;
  }
  return size <= kMessageLimit;
}

std::shared_ptr<CallerStream> Transport::OpenStream(const base::Context& ctx,
                                                    const asyncio::AnyExecutor& strand,
                                                    const CallerRequest& req,
                                                    const std::string& id) const {
  OfferID(ctx, id);
  auto s = std::make_shared<Stream>(strand, base::WithCancel(ctx));
  s->SendHeader(TransformRequestHeader(req, id, opts_.timeout));
  auto stub = opts_.stub;
  Base::Start(
      s, [stub](grpc::ClientContext* cc, Base::Reactor* r) { stub->async()->HttpStream(cc, r); });
  return s;
}

}  // namespace pellix::tessary::http
