#include "pellix/tessary/http/node.h"

#include "httputil/url.h"
#include "rpcutil/server.h"

namespace pellix::tessary::http {

NodeTunnel::NodeTunnel(Options opts) : state_(std::make_shared<State>()) {
  state_->logger = std::move(opts.logger);
  state_->heartbeat = std::move(opts.heartbeat);
  state_->transport =
      opts.transport ? std::move(opts.transport) : std::make_shared<DeviceTransport>();
}

RemoteTunnelHandlers NodeTunnel::Handlers() const {
  RemoteTunnelHandlers h;
  NodeTunnel self = *this;  // shares the state: the handlers keep it alive
  h.HttpProxy = [self](const base::Context& ctx, const HttpProxy_Request& r,
                       rpcutil::UnaryDone<HttpProxy_Response> done) {
    self.HttpProxy(ctx, r, std::move(done));
  };
  h.HttpStream = [self](grpc::CallbackServerContext* sc) { return self.HttpStream(sc); };
  return h;
}

std::string ParseHostname(const logutil::FieldLogger& log, std::string_view url) {
  auto u = httputil::URL::Parse(url);
  std::optional<base::Error> err;
  if (!u) {
    // The parser's text holds the URL: masked here.
    const std::string prefix = "parse \"" + std::string(url) + "\": ";
    std::string reason = u.error().Text();
    if (reason.starts_with(prefix)) reason = reason.substr(prefix.size());
    err = base::Error("parse \"" + MaskURL(url) + "\": " + reason);
  } else if (u->Hostname().empty()) {
    err = base::Error("empty hostname");
  }
  if (err) {
    log.WithError(*err)->Warn("url hostname error");
    return "";
  }
  return u->Hostname();
}

void NodeTunnel::HttpProxy(const base::Context& ctx, const HttpProxy_Request& req,
                           rpcutil::UnaryDone<HttpProxy_Response> done) const {
  auto log = state_->logger->WithFields(
      {{"id", req.id()}, {"method", req.method()}, {"url", MaskURL(req.url())}});
  log->Debug("http proxy invoked");
  const std::string host = ParseHostname(*log, req.url());
  if (!host.empty() && state_->heartbeat) state_->heartbeat(host);
  RoundTrip(ctx, *state_->transport, req,
            [done](base::Result<HttpProxy_Response> r) { done(std::move(r)); });
}

grpc::ServerBidiReactor<HttpStream_Request, HttpStream_Response>* NodeTunnel::HttpStream(
    grpc::CallbackServerContext* sc) const {
  // The stream's id, host and logger; the observer runs on the exchange's strand, so they need
  // no lock.
  struct PerCall {
    std::string id;
    std::string host;
    logutil::FieldLoggerPtr log;
  };
  auto pc = std::make_shared<PerCall>();
  pc->log = state_->logger;
  std::shared_ptr<State> state = state_;
  StreamObserver observer = [state, pc](const HttpStream_Request* received,
                                        const HttpStream_Response* sent) {
    const HttpStream_Request_Header* h =
        received != nullptr && received->has_header() ? &received->header() : nullptr;
    if (pc->id.empty()) {
      pc->id = h != nullptr ? h->id() : "";
      pc->log = state->logger->WithFields({{"id", pc->id},
                                           {"method", h != nullptr ? h->method() : ""},
                                           {"url", h != nullptr ? MaskURL(h->url()) : ""}});
    }
    if (pc->log->Enabled(logutil::Level::kDebug)) {
      pc->log
          ->WithFields({{"request_type", received != nullptr ? MemberKind(*received) : "<nil>"},
                        {"response_type", sent != nullptr ? MemberKind(*sent) : "<nil>"}})
          ->Debug("http stream message");
    }
    if (pc->host.empty()) pc->host = ParseHostname(*pc->log, h != nullptr ? h->url() : "");
    if (!pc->host.empty() && state->heartbeat) state->heartbeat(pc->host);
  };
  StreamClosed closed = [pc](const base::Status& outcome) {
    if (!pc->log->Enabled(logutil::Level::kDebug)) return;
    pc->log->WithField("error", outcome ? base::Value(nullptr) : base::Value(outcome.error()))
        ->Debug("http stream closed");
  };
  return RoundTripServer(sc, *state_->transport, std::move(observer), std::move(closed));
}

}  // namespace pellix::tessary::http
