// The node's end of one HttpStream call.
//
// Frames expected, in order: one request header frame; the request body as chunk frames (none
// for an empty body); exactly one request trailer frame; after a 101 answer only, chunk frames
// with what the browser sends on the upgraded connection; then the caller's half-close. Frames
// sent, in order: one response header frame as soon as the device's answer header is in; the
// answer body as chunk frames (after a 101: what the device sends); exactly one response trailer
// frame after the body's end. The call then ends with its outcome; the node never half-closes.
//
// The exchange is one state machine on a strand, in four parts that hand over to each other:
//  - the request writer takes chunk frames and hands each one to the device request, reading
//    the next frame only once the device has taken the previous one; it ends at the request
//    trailer frame (merged into the request's trailer map, then the body's end goes to the
//    device) or with a failure;
//  - the device request, started at the header frame, gives the answer's header; from then on
//    the request body is closed to new data: a later chunk ends the writer with the closed-pipe
//    failure, and the exchange goes on with the answer. A request-side failure after the answer
//    (that chunk among them) reaches the device as a body cut before its end, so that a device
//    still reading it does not wait for the caller's cancel; a request trailer frame after the
//    answer still ends the body normally;
//  - once the response header frame is out, the response part reads the answer body in runs of
//    at most 32 KiB, one chunk frame each, then the response trailer frame; the next read starts
//    once the frame is written to the stream, whose send queue holds at most a few frames (the
//    stream's own flow control holds it back, and so the device);
//  - the upgrade part then takes the frames after the request's trailer frame: for a 101 answer
//    their bytes go to the device; for any other answer a chunk with data fails the call; then
//    it expects the caller's half-close.
// Frames are read by one part at a time (the writer, then the upgrade part), and sent by one
// (the header, then the response part). The first failure ends the call with its text; both
// answer-side parts ending without one end it OK.
#include <boost/asio/post.hpp>
#include <optional>
#include <string>

#include "asyncio/ondone.h"
#include "asyncio/serial.h"
#include "base/state.h"
#include "pellix/tessary/http/roundtrip.h"
#include "rpcutil/bidi.h"
#include "rpcutil/status.h"

namespace pellix::tessary::http {

namespace {

using Base = rpcutil::ServerBidiCall<HttpStream_Request, HttpStream_Response>;

// Methods whose requests rarely carry a body: their header goes to the device once the first
// body event tells whether there is one (so that a request without a body goes without one), or
// after a short wait with chunks (DeviceRequest::kBodyProbe).
bool UsuallyLacksBody(const std::string& m) {
  return m == "GET" || m == "HEAD" || m == "DELETE" || m == "OPTIONS" || m == "PROPFIND" ||
         m == "SEARCH" || m.empty();
}

class StreamExchange final : public Base {
 public:
  StreamExchange(grpc::CallbackServerContext* sc, const asyncio::AnyExecutor& strand,
                 std::shared_ptr<DeviceTransport::Impl> transport, StreamObserver observer,
                 StreamClosed closed)
      : Base(sc, strand),
        t_(std::move(transport)),
        observer_(std::move(observer)),
        closed_(std::move(closed)) {}

 private:
  // Which part reads the frame that is being read.
  enum class Reader { kNone, kHeader, kWriter, kUpgrade };
  // The caller's frames: the header, the request body (the writer), then the upgrade part.
  enum class Request {
    kHeader,     // the header frame is awaited
    kUndecided,  // the writer runs; the device does not know yet whether there is a body
    kBody,       // the writer runs
    kWritten,    // the writer has ended (writer_err_: with a failure); the upgrade part waits
    kUpgrade,    // the upgrade part takes the frames after the request's trailer frame
    kDone,       // the upgrade part has ended
  };
  enum class RequestStep { kHeaderIn, kDecided, kWriterEnds, kUpgradeStarts, kUpgradeEnds };
  // The answer's frames.
  enum class Answer {
    kNone,     // no device request yet
    kAwaited,  // the device's answer header is awaited
    kIdle,     // the header frame is out; the next read of the body waits for room to send
    kReading,  // a read of the answer body is under way
    kTrailer,  // the body has ended: the trailer frame is on its way
    kDone,     // the trailer frame is out
  };
  enum class AnswerStep { kRequested, kHeaderSent, kReadStarts, kRunRead, kBodyEnds, kTrailerOut };

  static std::optional<Request> Next(Request s, RequestStep e, bool undecided) {
    switch (s) {
      case Request::kHeader:
        if (e == RequestStep::kHeaderIn) return undecided ? Request::kUndecided : Request::kBody;
        break;
      case Request::kUndecided:
        if (e == RequestStep::kDecided) return Request::kBody;
        [[fallthrough]];
      case Request::kBody:
        if (e == RequestStep::kWriterEnds) return Request::kWritten;
        break;
      case Request::kWritten:
        if (e == RequestStep::kUpgradeStarts) return Request::kUpgrade;
        break;
      case Request::kUpgrade:
        if (e == RequestStep::kUpgradeEnds) return Request::kDone;
        break;
      case Request::kDone:
        break;
    }
    return std::nullopt;
  }

  static std::optional<Answer> Next(Answer s, AnswerStep e) {
    switch (s) {
      case Answer::kNone:
        if (e == AnswerStep::kRequested) return Answer::kAwaited;
        break;
      case Answer::kAwaited:
        if (e == AnswerStep::kHeaderSent) return Answer::kIdle;
        break;
      case Answer::kIdle:
        if (e == AnswerStep::kReadStarts) return Answer::kReading;
        break;
      case Answer::kReading:
        if (e == AnswerStep::kRunRead) return Answer::kIdle;
        if (e == AnswerStep::kBodyEnds) return Answer::kTrailer;
        break;
      case Answer::kTrailer:
        if (e == AnswerStep::kTrailerOut) return Answer::kDone;
        break;
      case Answer::kDone:
        break;
    }
    return std::nullopt;
  }

  // The transitions: each takes its side from the state it is in to the next, then checks the
  // whole state (in builds that check invariants); a step its state does not allow is a fault.
  void Go(RequestStep e, bool undecided = false) {
    if (base::Transit(request_, Next(request_, e, undecided), "StreamExchange request", e)) {
      CheckState();
    }
  }
  void Go(AnswerStep e) {
    if (base::Transit(answer_, Next(answer_, e), "StreamExchange answer", e)) CheckState();
  }
  void CheckState() const {
    if constexpr (!base::kCheckInvariants) return;
    auto require = [this](bool holds, const char* what) {
      base::Require(holds, what, "StreamExchange", "request", request_, "answer", answer_, "reader",
                    reader_);
    };
    require(answer_ == Answer::kNone || request_ != Request::kHeader,
            "the device request starts with the header frame");
    require(request_ < Request::kUpgrade || answered(),
            "the upgrade part starts after the answer's header frame");
    require(!writer_err_ || request_ >= Request::kWritten, "only an ended writer has failed");
    require(reader_ != Reader::kHeader || request_ == Request::kHeader,
            "only the header frame is read before it");
    require(reader_ != Reader::kWriter || writing(), "the writer reads only while it runs");
    require(reader_ != Reader::kUpgrade || request_ == Request::kUpgrade,
            "the upgrade part reads only while it runs");
  }

  bool writing() const { return request_ == Request::kUndecided || request_ == Request::kBody; }
  // The answer's header frame is out (the request body's pipe is closed from the answer on).
  bool answered() const { return answer_ >= Answer::kIdle; }
  // Frames that may wait for the stream while one is being written: the reads of the answer
  // body run ahead of the stream by this much at most.
  static constexpr size_t kSendQueue = 4;

  std::shared_ptr<StreamExchange> Self() {
    return std::static_pointer_cast<StreamExchange>(shared_from_this());
  }

  // --- the framework's events

  void OnStart() override {
    ctx_done_ = asyncio::PostOnDone(ctx(), strand(), [weak = std::weak_ptr(Self())] {
      if (auto self = weak.lock()) self->End(base::Err(self->Ended()));
    });
    reader_ = Reader::kHeader;
    StartRead();
  }

  void OnCancel() override { End(base::Err(Ended())); }

  void OnReadDone(bool ok) override {
    if (ended_) return;
    const Reader r = reader_;
    reader_ = Reader::kNone;
    if (!ok) {
      // The caller's half-close is the end of input; anything else is the call's end.
      base::Error err = ctx().Done() ? Ended() : base::EndOfFile();
      switch (r) {
        case Reader::kHeader:
          return End(
              base::Err(err.Is(base::ErrorKind::kEOF) ? base::Error("unexpected EOF") : err));
        case Reader::kWriter:
          return WriterDone(err.Is(base::ErrorKind::kEOF) ? base::Error("unexpected EOF") : err);
        case Reader::kUpgrade:
          return UpgradeDone(err.Is(base::ErrorKind::kEOF) ? std::nullopt
                                                           : std::optional<base::Error>(err));
        case Reader::kNone:
          return;
      }
    }
    HttpStream_Request frame = std::move(incoming());
    incoming().Clear();
    if (observer_) observer_(&frame, nullptr);
    if (ended_) return;
    switch (r) {
      case Reader::kHeader:
        return HeaderFrame(frame);
      case Reader::kWriter:
        return WriterFrame(frame);
      case Reader::kUpgrade:
        return UpgradeFrame(frame);
      case Reader::kNone:
        return;
    }
  }

  void OnWriteDone(bool ok, HttpStream_Response& sent) override {
    if (ended_) return;
    // A send fails only once the caller has gone.
    if (!ok) return End(base::Err(Ended()));
    if (observer_) observer_(nullptr, &sent);
    if (ended_) return;
    switch (sent.data_case()) {
      case HttpStream_Response::kChunk:
        // The frame's buffer serves a later read; there is room in the queue again.
        if (spare_.size() <= kSendQueue)
          spare_.push_back(std::move(*sent.mutable_chunk()->mutable_data()));
        return ResponseNext();
      case HttpStream_Response::kTrailer:
        return ResponseDone(std::nullopt);
      default:
        return;
    }
  }

  void Read(Reader r) {
    reader_ = r;
    StartRead();
  }

  // Queues the frame for the stream.
  void Send(HttpStream_Response frame) { Write(std::move(frame)); }

  // --- the header and the device request

  void HeaderFrame(HttpStream_Request& frame) {
    if (!frame.has_header()) {
      return End(base::Err("http.RoundTripServer unexpected request header message: " +
                           MemberKind(frame)));
    }
    const HttpStream_Request_Header& h = frame.header();
    DeviceRequest::Spec spec;
    spec.method = h.method();
    spec.url = h.url();
    spec.host = h.host();
    AddKVs(h.header(), spec.header);
    // The declared names enter the trailer map as received, before any body byte moves.
    DeclareTrailers(h.trailer(), spec.trailer, /*canonical=*/false);
    spec.streamed = true;
    spec.body = UsuallyLacksBody(h.method()) ? DeviceRequest::Body::kUndecided
                                             : DeviceRequest::Body::kChunked;
    const bool undecided = spec.body == DeviceRequest::Body::kUndecided;
    spec.timeout = std::chrono::nanoseconds(h.timeout());
    auto dev = DeviceRequest::New(strand(), t_, std::move(spec));
    if (!dev) return End(base::Err(dev.error()));
    dev_ = *dev;
    Go(RequestStep::kHeaderIn, undecided);
    Go(AnswerStep::kRequested);
    dev_->Start([self = Self()](const base::Status& st) { self->Answered(st); });
    Read(Reader::kWriter);
  }

  void Answered(const base::Status& st) {
    if (ended_) return;
    if (!st) return End(base::Err(st.error()));
    HttpStream_Response f;
    *f.mutable_header() = ResToStreamResponseHeader(dev_->answer());
    Send(std::move(f));
    // The header frame is on the stream: the answer's body follows it, and the frames after
    // the request's trailer frame may be taken. The request body's pipe closes with the device
    // request's return: later chunks find it closed.
    Go(AnswerStep::kHeaderSent);
    ResponseNext();
    MaybeStartUpgrade();
  }

  // --- the request writer

  void WriterFrame(HttpStream_Request& frame) {
    if (frame.has_chunk()) {
      std::string* data = frame.mutable_chunk()->mutable_data();
      if (data->empty()) return Read(Reader::kWriter);
      if (answered()) return WriterDone(base::ClosedPipe());
      if (request_ == Request::kUndecided) {
        Go(RequestStep::kDecided);
        dev_->DecideBody(true);
      }
      chunk_.swap(*data);
      dev_->WriteBody(chunk_, [self = Self()](const base::Status& st) {
        if (self->ended_) return;
        // A device that no longer takes the body closes the pipe for the writer.
        if (!st) return self->WriterDone(base::ClosedPipe());
        self->Read(Reader::kWriter);
      });
      return;
    }
    // Not a chunk: the body has ended, and this frame is the one after it.
    if (!frame.has_trailer()) {
      return WriterDone(base::Error("http.RoundTripServer unexpected request trailer message: " +
                                    MemberKind(frame)));
    }
    MergeTrailer(frame.trailer().trailer(), dev_->trailer());
    // After a 101 the connection carries the upgraded bytes: there is no body to end.
    if (!dev_->upgraded()) {
      if (request_ == Request::kUndecided) {
        Go(RequestStep::kDecided);
        bool values = false;
        for (const auto& [k, v] : dev_->trailer()) values = values || !v.empty();
        dev_->DecideBody(values);
      }
      // The device sees the body's end and sends the trailers after it; a trailer line it
      // refuses fails the device request, which then reports the failure as its answer.
      dev_->EndBody([](const base::Status&) {});
    }
    WriterDone(std::nullopt);
  }

  void WriterDone(std::optional<base::Error> outcome) {
    writer_err_ = outcome;
    Go(RequestStep::kWriterEnds);
    // After the answer, the device still waiting for the rest of the body sees it cut.
    if (answered() && outcome) dev_->AbortBody();
    if (!answered()) {
      // Before the answer, a failure other than the closed pipe is the call's; otherwise the
      // device request's answer decides.
      if (outcome && !outcome->Is(base::ErrorKind::kClosed)) {
        if (dev_) dev_->Cancel(*outcome);
        return End(base::Err(*outcome));
      }
      return;
    }
    MaybeStartUpgrade();
  }

  // --- the answer side

  // Reads the next run of the answer body, unless a read is under way, the body has ended, or
  // the send queue is full.
  void ResponseNext() {
    if (answer_ != Answer::kIdle || queued() > kSendQueue) return;
    Go(AnswerStep::kReadStarts);
    if (resp_buf_.capacity() < kCopyBuffer && !spare_.empty()) {
      resp_buf_.swap(spare_.back());
      spare_.pop_back();
    }
    // Room for a run, left as it is: the read overwrites what it uses (no 32 KiB of zeros for
    // every answer).
    resp_buf_.resize_and_overwrite(kCopyBuffer, [](char*, size_t n) { return n; });
    dev_->ReadBody(
        resp_buf_.data(), resp_buf_.size(), [self = Self()](const base::Result<size_t>& r) {
          if (self->ended_) return;
          const bool end = r && (*r == 0 || self->dev_->body_ended());
          self->Go(end ? AnswerStep::kBodyEnds : AnswerStep::kRunRead);
          if (!r) return self->ResponseDone(r.error());
          if (*r > 0) {
            HttpStream_Response f;
            self->resp_buf_.resize(*r);
            f.mutable_chunk()->mutable_data()->swap(self->resp_buf_);
            self->Send(std::move(f));
          }
          if (end) {
            // The trailers are complete now that the body has ended.
            HttpStream_Response t;
            ListHeader(self->dev_->answer().trailer, t.mutable_trailer()->mutable_trailer());
            return self->Send(std::move(t));
          }
          self->ResponseNext();
        });
  }

  void ResponseDone(std::optional<base::Error> outcome) {
    if (outcome) return End(base::Err(*outcome));
    Go(AnswerStep::kTrailerOut);
    if (request_ == Request::kDone) End(base::Ok());
  }

  void MaybeStartUpgrade() {
    if (request_ != Request::kWritten || !answered()) return;
    Go(RequestStep::kUpgradeStarts);
    // After a failed request writer nothing more is read from the caller.
    if (writer_err_) return UpgradeDone(std::nullopt);
    Read(Reader::kUpgrade);
  }

  void UpgradeFrame(HttpStream_Request& frame) {
    if (!frame.has_chunk()) {
      // The copy ends here, and the receive after it takes this very frame.
      return UpgradeDone(
          base::Error("http.RoundTripServer unexpected receive: " + MemberKind(frame) + ", <nil>"));
    }
    std::string* data = frame.mutable_chunk()->mutable_data();
    if (data->empty()) return Read(Reader::kUpgrade);
    if (!dev_->upgraded())
      return UpgradeDone(base::Error("http.RoundTripServer writer unavailable"));
    up_chunk_.swap(*data);
    dev_->WriteUpgraded(up_chunk_, [self = Self()](const base::Status& st) {
      if (self->ended_) return;
      if (!st) return self->UpgradeDone(st.error());
      self->Read(Reader::kUpgrade);
    });
  }

  void UpgradeDone(std::optional<base::Error> outcome) {
    if (outcome) return End(base::Err(*outcome));
    Go(RequestStep::kUpgradeEnds);
    if (answer_ == Answer::kDone) End(base::Ok());
  }

  // --- the end

  void End(base::Status outcome) {
    if (ended_) return;
    ended_ = true;
    ctx_done_.Stop();
    // Closing the answer: a connection whose exchange is complete went back to the pool
    // already; any other is closed, which also ends the device's side of an upgrade.
    if (dev_) dev_->Close(outcome);
    if (closed_) closed_(outcome);
    Finish(rpcutil::ToStatus(outcome));
  }

  void OnDone() override {
    // Nothing of the exchange is needed any more; the handlers break their cycles.
    dev_.reset();
    observer_ = nullptr;
    closed_ = nullptr;
  }

  std::shared_ptr<DeviceTransport::Impl> t_;
  StreamObserver observer_;
  StreamClosed closed_;
  asyncio::DoneHandle ctx_done_;

  Reader reader_ = Reader::kNone;
  Request request_ = Request::kHeader;
  Answer answer_ = Answer::kNone;
  bool ended_ = false;
  std::shared_ptr<DeviceRequest> dev_;
  std::optional<base::Error> writer_err_;
  std::string chunk_;  // the chunk the device is taking
  std::string resp_buf_;
  std::vector<std::string> spare_;  // buffers of frames sent, for the next runs
  std::string up_chunk_;
};

}  // namespace

grpc::ServerBidiReactor<HttpStream_Request, HttpStream_Response>* RoundTripServer(
    grpc::CallbackServerContext* sc, DeviceTransport& transport, StreamObserver observer,
    StreamClosed closed) {
  auto call =
      std::make_shared<StreamExchange>(sc, asyncio::Serial(transport.executor().context()),
                                       transport.impl(), std::move(observer), std::move(closed));
  return Base::Serve(std::move(call));
}

}  // namespace pellix::tessary::http
