#include "pellix/tessary/http/roundtrip.h"

#include <algorithm>
#include <boost/asio/post.hpp>
#include <string>

#include "asyncio/ondone.h"
#include "asyncio/serial.h"

namespace pellix::tessary::http {

namespace {

// One unary exchange on its strand: send, await the answer, read its body whole.
class UnaryExchange : public std::enable_shared_from_this<UnaryExchange> {
 public:
  UnaryExchange(const asyncio::AnyExecutor& strand, const HttpProxy_Request& req,
                RoundTripDone done)
      : strand_(strand), req_(req), done_(std::move(done)) {}

  void Start(const base::Context& ctx, DeviceTransport& transport) {
    auto dev = DeviceRequest::New(strand_, transport.impl(), TransformProxyRequest(req_));
    if (!dev) return End(base::Err(dev.error()));
    dev_ = *dev;
    auto self = shared_from_this();
    // The context's end (the caller's cancel or deadline, the server's stop) cancels the
    // device request; its handlers then end the exchange with that reason.
    ctx_done_ = asyncio::PostOnDone(ctx, strand_, [weak = weak_from_this(), ctx] {
      if (auto self = weak.lock()) self->dev_->Cancel(ctx.Err().value_or(base::Canceled()));
    });
    boost::asio::post(strand_, [self] {
      self->dev_->Start([self](const base::Status& st) { self->Answered(st); });
    });
  }

 private:
  void Answered(const base::Status& st) {
    if (!st) return End(base::Err(st.error()));
    const DeviceRequest::Answer& a = dev_->answer();
    if (a.status == 101) {
      // The upgraded connection is closed without being read.
      base::Error err("http.RoundTrip unsupported status code " + std::to_string(a.status) + ": " +
                      a.StatusLine());
      dev_->Cancel(err);
      return End(base::Err(err));
    }
    ReadMore();
  }

  // Reads the body on to its end, no further than one byte past what a message may hold.
  void ReadMore() {
    const size_t have = body_.size();
    if (have > kMessageLimit) return End(base::Err(TooLarge()));
    const size_t want = std::min(kCopyBuffer, kMessageLimit + 1 - have);
    body_.resize(have + want);
    dev_->ReadBody(body_.data() + have, want,
                   [self = shared_from_this(), have](const base::Result<size_t>& r) {
                     if (!r) return self->End(base::Err(r.error()));
                     self->body_.resize(have + *r);
                     if (*r > 0 && !self->dev_->body_ended()) return self->ReadMore();
                     self->Respond();
                   });
  }

  // The whole answer as a message, if the caller can take it.
  void Respond() {
    HttpProxy_Response resp = TransformProxyResponse(req_.id(), dev_->answer(), std::move(body_));
    if (resp.ByteSizeLong() > kMessageLimit) return End(base::Err(TooLarge()));
    End(std::move(resp));
  }

  static base::Error TooLarge() {
    return base::Error::WithCode(
        grpc::StatusCode::RESOURCE_EXHAUSTED,
        "http.RoundTrip answer larger than max (" + std::to_string(kMessageLimit) + " bytes)");
  }

  void End(base::Result<HttpProxy_Response> r) {
    if (!done_) return;
    ctx_done_.Stop();
    // A connection that may be kept goes back to the pool; any other is closed now.
    if (dev_) dev_->Close(r ? base::Ok() : base::Status(base::Err(r.error())));
    RoundTripDone done = std::move(done_);
    done_ = nullptr;
    done(std::move(r));
  }

  asyncio::AnyExecutor strand_;
  const HttpProxy_Request& req_;
  RoundTripDone done_;
  std::shared_ptr<DeviceRequest> dev_;
  std::string body_;
  asyncio::DoneHandle ctx_done_;
};

}  // namespace

DeviceRequest::Spec TransformProxyRequest(const HttpProxy_Request& req) {
  DeviceRequest::Spec spec;
  spec.method = req.method();
  spec.url = req.url();
  spec.host = req.host();
  AddKVs(req.header(), spec.header);
  AddKVs(req.trailer(), spec.trailer);
  if (req.trailer_size() > 0) {
    // Trailer lines follow a body in chunks, its length not stated.
    spec.body = DeviceRequest::Body::kChunked;
    spec.whole = req.body();
  } else if (req.body().empty()) {
    spec.body = DeviceRequest::Body::kNone;
  } else {
    spec.body = DeviceRequest::Body::kLength;
    spec.whole = req.body();
  }
  spec.timeout = std::chrono::nanoseconds(req.timeout());
  return spec;
}

HttpProxy_Response TransformProxyResponse(const std::string& id, const DeviceRequest::Answer& a,
                                          std::string body) {
  HttpProxy_Response resp;
  resp.set_id(id);
  resp.set_status(a.status);
  resp.set_version(a.version);
  *resp.mutable_body() = std::move(body);
  ListHeader(a.header, resp.mutable_header());
  ListHeader(a.trailer, resp.mutable_trailer());
  return resp;
}

HttpStream_Response_Header ResToStreamResponseHeader(const DeviceRequest::Answer& a) {
  HttpStream_Response_Header h;
  h.set_status(a.status);
  h.set_version(a.version);
  ListHeader(a.header, h.mutable_header());
  ListTrailerNames(a.trailer, h.mutable_trailer());
  return h;
}

void RoundTrip(const base::Context& ctx, DeviceTransport& transport, const HttpProxy_Request& req,
               RoundTripDone done) {
  auto ex = std::make_shared<UnaryExchange>(asyncio::Serial(transport.executor().context()), req,
                                            std::move(done));
  ex->Start(ctx, transport);
}

}  // namespace pellix::tessary::http
