// The caller's end of the HTTP tunnel: Transport sends one HTTP exchange to a node's Remote
// service, as one unary HttpProxy call (both bodies whole) or as one HttpStream call of header,
// chunk and trailer frames (bodies in runs, and after a 101 answer a two-way byte pipe).
//
//   Transport t({.stub = stub, .timeout = 0});
//   t.RoundTripProxy(ctx, strand, req, body, id, [](base::Result<CallerAnswer> a) { /* ... */ });
//
//   std::shared_ptr<CallerStream> s = t.OpenStream(ctx, strand, req, id);
//   s->Header([](base::Result<CallerAnswer> a) { /* the answer's header */ });
//   s->SendBody(run, [](const base::Status& st) { /* the run is on the stream */ });
//   s->SendEnd(trailer, [](const base::Status& st) { /* the request's trailer frame */ });
//   s->ReadBody([](base::Result<std::optional<std::string>> run) { /* nullopt: the end */ });
//   s->Close();  // the answer's body is done with
//   s->Cancel();  // later: the call ends now if the node has not ended it
//
// Frames sent on a stream, in order: one request header frame; a chunk frame per SendBody; one
// request trailer frame (SendEnd); after a 101 answer only, a chunk frame per SendBody; then
// the half-close: for an answer other than 101 as soon as the trailer frame is out and the
// answer's header is in, for a 101 answer at Close. Frames expected: one answer header frame,
// chunk frames, one answer trailer frame.
//
// Flow control: the next frame is read only when ReadBody asks for it, and SendBody's done
// runs once the frame is on the stream; so the caller reads its next bytes only after the
// previous run left, and takes the node's next run only after it handed on the previous one.
//
// Thread safety: Transport may be used from any thread. A CallerStream belongs to the strand
// (or asyncio::Serial) given to OpenStream: call its members there only; its callbacks run
// there. Either exchange's last reference to the call goes on the shared executor's threads.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "asyncio/executor.h"
#include "base/chan.h"
#include "base/context.h"
#include "base/error.h"
#include "pellix/tessary/http/frames.h"
#include "pellix/tessary/remote.grpc.pb.h"

namespace pellix::tessary::http {

// A request as the caller sends it through the tunnel.
struct CallerRequest {
  std::string method;
  std::string url;   // the complete target URL in text form
  std::string host;  // the host the node sends, apart from url
  HeaderMap header;
  // Unary: the trailer lines (complete, the body having been read). Stream: the declared
  // trailer names (values, if any, are not sent in the header frame).
  HeaderMap trailer;
};

// An answer as the tunnel hands it back.
struct CallerAnswer {
  uint32_t status = 0;
  std::string reason;   // the standard reason phrase of status alone; "" when it has none
  std::string version;  // as the node sent it, such as "HTTP/1.1"
  int major = 0;        // parsed from version; both 0 when it cannot be parsed
  int minor = 0;
  HeaderMap header;
  // Unary: the trailer lines. Stream: the declared names in canonical form, without values
  // until the body's end, then with the values of the answer trailer frame.
  HeaderMap trailer;
  std::string body;  // unary only: the whole body
};

// "HTTP/1.1" -> {1, 1}; false when the text is not an HTTP version.
bool ParseHTTPVersion(std::string_view v, int& major, int& minor);

// The unary messages and their answers (both ends' rules for every field).
HttpProxy_Request TransformRequest(const CallerRequest& req, std::string body,
                                   const std::string& id, int64_t timeout);
CallerAnswer TransformResponse(HttpProxy_Response& resp);
HttpStream_Request_Header TransformRequestHeader(const CallerRequest& req, const std::string& id,
                                                 int64_t timeout);
CallerAnswer TransformResponseHeader(const HttpStream_Response_Header& h);

class CallerStream;

// A request's scope may carry a queue under this key: every exchange with an id (not empty)
// offers it to the queue without waiting, and a queue that cannot take it at once does not get
// it.
inline constexpr base::ContextKey<base::Chan<std::string>> kIDQueue{"pellix.tessary.http.ids"};

class Transport {
 public:
  struct Options {
    std::shared_ptr<Remote::StubInterface> stub;  // the node's Remote service; required
    int64_t timeout = 0;  // nanoseconds, sent as each exchange's timeout; 0: none
  };
  using AnswerDone = std::function<void(base::Result<CallerAnswer>)>;

  explicit Transport(Options opts) : opts_(std::move(opts)) {}

  // Both exchanges offer their id to ctx's id queue (kIDQueue) first.
  //
  // One unary exchange under ctx: done, posted onto strand, gets the answer or the failure
  // (the call's status, or ctx's end). Nothing is retried.
  void RoundTripProxy(const base::Context& ctx, const asyncio::AnyExecutor& strand,
                      const CallerRequest& req, std::string body, const std::string& id,
                      AnswerDone done) const;

  // Whether the unary exchange of req with a body of body_size bytes and this id goes as one
  // message: all its fields together within kMessageLimit. A larger one the node refuses.
  bool FitsOneMessage(const CallerRequest& req, size_t body_size, const std::string& id) const;

  // Opens one streamed exchange under a cancellable child of ctx, and sends its header frame.
  std::shared_ptr<CallerStream> OpenStream(const base::Context& ctx,
                                           const asyncio::AnyExecutor& strand,
                                           const CallerRequest& req, const std::string& id) const;

 private:
  Options opts_;
};

// One streamed exchange (see the top of this file).
class CallerStream {
 public:
  using StatusDone = std::function<void(const base::Status&)>;
  using RunDone = std::function<void(base::Result<std::optional<std::string>>)>;
  virtual ~CallerStream() = default;

  // done gets the answer's header (the exchange's result): the answer, or the failure that
  // came first: the stream's ("unexpected EOF" when it ends before the header frame, "...
  // unexpected response header message: %T" for another frame), a failed send, or an Abort.
  // Called once.
  virtual void Header(Transport::AnswerDone done) = 0;
  // Sends one run of the request body (not empty) as a chunk frame; after a 101 answer and
  // SendEnd, one run of the upgraded connection. done once it is on the stream, or failed.
  virtual void SendBody(std::string run, StatusDone done) = 0;
  // Sends the request trailer frame with these lines.
  virtual void SendEnd(const HeaderMap& trailer, StatusDone done) = 0;
  // The request body failed before its end: before the answer's header that is the
  // exchange's result; after it, nothing more is sent and the stream is half-closed.
  virtual void Abort(const base::Error& err) = 0;
  // The next run of the answer body; nullopt at its end (the trailer frame merged into the
  // answer's trailer map, see trailer()). Fails with "unexpected EOF" when the stream ends
  // before the trailer frame, "... unexpected response trailer message: %T" for a frame other
  // than a chunk or the trailer, or the call's status. One read at a time.
  virtual void ReadBody(RunDone done) = 0;
  // The answer's trailer map, complete once ReadBody reported the end.
  virtual const HeaderMap& trailer() const = 0;
  // The answer's body is done with. After the whole answer (ReadBody reported its end), with
  // the request side half-closed (or its trailer frame still on its way: the half-close follows
  // it), the call is left to end with the node's status: the node sees a clean end, not a
  // reset. Otherwise the stream is half-closed if it was not, and its scope cancelled. Pending
  // callbacks are still called (with a failure). Idempotent.
  virtual void Close() = 0;
  // Cancels the stream's scope: a call that Close left to end ends now (a node that keeps it
  // open holds nothing past this). Idempotent.
  virtual void Cancel() = 0;
};

}  // namespace pellix::tessary::http
