#include "pellix/tessary/remote.h"

#include "rpcutil/glue.h"
#include "rpcutil/status.h"

namespace pellix::tessary {

#define UNIMPLEMENTED_UNARY(Method, Req, Resp)                                             \
  base::Result<Resp> UnimplementedRemoteServer::Method(const base::Context&, const Req&) { \
    return base::Err(rpcutil::Unimplemented(#Method));                                     \
  }
#define UNIMPLEMENTED_ASYNC(Method, Req, Resp)                             \
  void UnimplementedRemoteServer::Method(const base::Context&, const Req&, \
                                         rpcutil::UnaryDone<Resp> done) {  \
    done(base::Err(rpcutil::Unimplemented(#Method)));                      \
  }

UNIMPLEMENTED_ASYNC(NmapScan, NmapScan_Request, NmapScan_Response)
UNIMPLEMENTED_UNARY(ListGuacamoleSessions, Empty, ListGuacamoleSessionsResponse)
UNIMPLEMENTED_UNARY(GetGuacamoleSession, GetGuacamoleSessionRequest, GuacamoleSession)
UNIMPLEMENTED_ASYNC(CreateGuacamoleSession, CreateGuacamoleSessionRequest, GuacamoleSession)
UNIMPLEMENTED_ASYNC(UpdateGuacamoleSession, UpdateGuacamoleSessionRequest, GuacamoleSession)
UNIMPLEMENTED_ASYNC(DeleteGuacamoleSession, DeleteGuacamoleSessionRequest, Empty)
UNIMPLEMENTED_UNARY(ListSshttydSessions, Empty, ListSshttydSessionsResponse)
UNIMPLEMENTED_UNARY(GetSshttydSession, GetSshttydSessionRequest, SshttydSession)
UNIMPLEMENTED_ASYNC(CreateSshttydSession, CreateSshttydSessionRequest, SshttydSession)
UNIMPLEMENTED_ASYNC(UpdateSshttydSession, UpdateSshttydSessionRequest, SshttydSession)
UNIMPLEMENTED_ASYNC(DeleteSshttydSession, DeleteSshttydSessionRequest, Empty)

#undef UNIMPLEMENTED_ASYNC
#undef UNIMPLEMENTED_UNARY

namespace {

// The unary methods are registered raw and parse their requests themselves, so that a request
// that does not parse is answered INVALID_ARGUMENT (rpcutil::ServeUnaryParsed). The stream stays
// typed: its handler may be the tunnel's own, which takes messages.
using RawService =
    Remote::WithRawCallbackMethod_NmapScan<Remote::WithRawCallbackMethod_ListGuacamoleSessions<
        Remote::WithRawCallbackMethod_GetGuacamoleSession<
            Remote::WithRawCallbackMethod_CreateGuacamoleSession<
                Remote::WithRawCallbackMethod_UpdateGuacamoleSession<
                    Remote::WithRawCallbackMethod_DeleteGuacamoleSession<
                        Remote::WithRawCallbackMethod_ListSshttydSessions<
                            Remote::WithRawCallbackMethod_GetSshttydSession<
                                Remote::WithRawCallbackMethod_CreateSshttydSession<
                                    Remote::WithRawCallbackMethod_UpdateSshttydSession<
                                        Remote::WithRawCallbackMethod_DeleteSshttydSession<
                                            Remote::WithRawCallbackMethod_HttpProxy<
                                                Remote::WithCallbackMethod_HttpStream<
                                                    Remote::Service>>>>>>>>>>>>>;

// A stream call answered at once with status, before any message.
class RefusedStream final
    : public grpc::ServerBidiReactor<HttpStream_Request, HttpStream_Response> {
 public:
  explicit RefusedStream(const grpc::Status& status) { Finish(status); }
  void OnDone() override { delete this; }
};

class RemoteService final : public RawService {
 public:
  RemoteService(RemoteServer& impl, RemoteTunnelHandlers tunnel)
      : impl_(impl), tunnel_(std::move(tunnel)) {}

  grpc::ServerUnaryReactor* HttpProxy(grpc::CallbackServerContext* sc, const grpc::ByteBuffer* req,
                                      grpc::ByteBuffer* resp) override {
    return rpcutil::ServeUnaryParsedAsync<HttpProxy_Request, HttpProxy_Response>(
        sc, req, resp,
        [this](const base::Context& ctx, const HttpProxy_Request& r,
               rpcutil::UnaryDone<HttpProxy_Response> done) {
          if (!tunnel_.HttpProxy) return done(base::Err(rpcutil::Unimplemented("HttpProxy")));
          tunnel_.HttpProxy(ctx, r, std::move(done));
        });
  }
  RPCUTIL_SERVE_UNARY_PARSED_ASYNC(NmapScan, NmapScan_Request, NmapScan_Response)
  RPCUTIL_SERVE_UNARY_PARSED_INLINE(ListGuacamoleSessions, Empty, ListGuacamoleSessionsResponse)
  RPCUTIL_SERVE_UNARY_PARSED_INLINE(GetGuacamoleSession, GetGuacamoleSessionRequest,
                                    GuacamoleSession)
  RPCUTIL_SERVE_UNARY_PARSED_ASYNC(CreateGuacamoleSession, CreateGuacamoleSessionRequest,
                                   GuacamoleSession)
  RPCUTIL_SERVE_UNARY_PARSED_ASYNC(UpdateGuacamoleSession, UpdateGuacamoleSessionRequest,
                                   GuacamoleSession)
  RPCUTIL_SERVE_UNARY_PARSED_ASYNC(DeleteGuacamoleSession, DeleteGuacamoleSessionRequest, Empty)
  RPCUTIL_SERVE_UNARY_PARSED_INLINE(ListSshttydSessions, Empty, ListSshttydSessionsResponse)
  RPCUTIL_SERVE_UNARY_PARSED_INLINE(GetSshttydSession, GetSshttydSessionRequest, SshttydSession)
  RPCUTIL_SERVE_UNARY_PARSED_ASYNC(CreateSshttydSession, CreateSshttydSessionRequest,
                                   SshttydSession)
  RPCUTIL_SERVE_UNARY_PARSED_ASYNC(UpdateSshttydSession, UpdateSshttydSessionRequest,
                                   SshttydSession)
  RPCUTIL_SERVE_UNARY_PARSED_ASYNC(DeleteSshttydSession, DeleteSshttydSessionRequest, Empty)

  grpc::ServerBidiReactor<HttpStream_Request, HttpStream_Response>* HttpStream(
      grpc::CallbackServerContext* sc) override {
    if (tunnel_.HttpStream) return tunnel_.HttpStream(sc);
    return new RefusedStream(rpcutil::ToStatus(rpcutil::Unimplemented("HttpStream")));
  }

 private:
  RemoteServer& impl_;
  RemoteTunnelHandlers tunnel_;
};

class GrpcRemoteClient final : public RemoteClient {
 public:
  explicit GrpcRemoteClient(std::shared_ptr<grpc::ChannelInterface> channel)
      : stub_(Remote::NewStub(std::move(channel))) {}
  RPCUTIL_CALL_UNARY(HttpProxy, HttpProxy_Request, HttpProxy_Response)
  RPCUTIL_CALL_UNARY(NmapScan, NmapScan_Request, NmapScan_Response)
  RPCUTIL_CALL_UNARY(ListGuacamoleSessions, Empty, ListGuacamoleSessionsResponse)
  RPCUTIL_CALL_UNARY(GetGuacamoleSession, GetGuacamoleSessionRequest, GuacamoleSession)
  RPCUTIL_CALL_UNARY(CreateGuacamoleSession, CreateGuacamoleSessionRequest, GuacamoleSession)
  RPCUTIL_CALL_UNARY(UpdateGuacamoleSession, UpdateGuacamoleSessionRequest, GuacamoleSession)
  RPCUTIL_CALL_UNARY(DeleteGuacamoleSession, DeleteGuacamoleSessionRequest, Empty)
  RPCUTIL_CALL_UNARY(ListSshttydSessions, Empty, ListSshttydSessionsResponse)
  RPCUTIL_CALL_UNARY(GetSshttydSession, GetSshttydSessionRequest, SshttydSession)
  RPCUTIL_CALL_UNARY(CreateSshttydSession, CreateSshttydSessionRequest, SshttydSession)
  RPCUTIL_CALL_UNARY(UpdateSshttydSession, UpdateSshttydSessionRequest, SshttydSession)
  RPCUTIL_CALL_UNARY(DeleteSshttydSession, DeleteSshttydSessionRequest, Empty)

  base::Result<std::unique_ptr<Remote_HttpStreamClient>> HttpStream(
      const base::Context& ctx, const rpcutil::CallOptions& opts) override {
    return rpcutil::OpenBidiStream<HttpStream_Request, HttpStream_Response>(
        ctx, opts, [this](grpc::ClientContext* cc) { return stub_->HttpStream(cc); });
  }

 private:
  std::unique_ptr<Remote::Stub> stub_;
};

}  // namespace

std::unique_ptr<grpc::Service> RegisterRemoteServer(grpc::ServerBuilder& builder,
                                                    RemoteServer& impl,
                                                    RemoteTunnelHandlers tunnel) {
  auto service = std::make_unique<RemoteService>(impl, std::move(tunnel));
  builder.RegisterService(service.get());
  return service;
}

std::unique_ptr<RemoteClient> NewRemoteClient(std::shared_ptr<grpc::ChannelInterface> channel) {
  return std::make_unique<GrpcRemoteClient>(std::move(channel));
}

}  // namespace pellix::tessary
