#include "pellix/dellwyn/remote/sessions.h"

#include "rpcutil/glue.h"
#include "rpcutil/status.h"

namespace pellix::dellwyn::remote {

#define UNIMPLEMENTED_UNARY(Method)                                                                \
  void UnimplementedSessionsServer::Method(const base::Context&, const Sessions##Method##Request&, \
                                           rpcutil::UnaryDone<Sessions##Method##Response> done) {  \
    done(base::Err(rpcutil::Unimplemented(#Method)));                                              \
  }

UNIMPLEMENTED_UNARY(Create)
UNIMPLEMENTED_UNARY(Connect)
UNIMPLEMENTED_UNARY(Disconnect)
UNIMPLEMENTED_UNARY(Delete)
UNIMPLEMENTED_UNARY(Disable)
UNIMPLEMENTED_UNARY(Enable)
UNIMPLEMENTED_UNARY(AddDevice)
UNIMPLEMENTED_UNARY(AddRoute)
UNIMPLEMENTED_UNARY(SetUserMac)

#undef UNIMPLEMENTED_UNARY

namespace {

#define SESSIONS_METHODS(X) \
  X(Create)                 \
  X(Connect)                \
  X(Disconnect)             \
  X(Delete)                 \
  X(Disable)                \
  X(Enable)                 \
  X(AddDevice)              \
  X(AddRoute)               \
  X(SetUserMac)

#define SERVE(Method) \
  RPCUTIL_SERVE_UNARY_PARSED_ASYNC(Method, Sessions##Method##Request, Sessions##Method##Response)
#define CALL(Method) \
  RPCUTIL_CALL_UNARY(Method, Sessions##Method##Request, Sessions##Method##Response)

// Every method is registered raw and parses its request itself, so that a request that does not
// parse is answered INVALID_ARGUMENT (rpcutil::ServeUnaryParsedAsync).
using RawService = Sessions::WithRawCallbackMethod_Create<Sessions::WithRawCallbackMethod_Connect<
    Sessions::WithRawCallbackMethod_Disconnect<Sessions::WithRawCallbackMethod_Delete<
        Sessions::WithRawCallbackMethod_Disable<Sessions::WithRawCallbackMethod_Enable<
            Sessions::WithRawCallbackMethod_AddDevice<Sessions::WithRawCallbackMethod_AddRoute<
                Sessions::WithRawCallbackMethod_SetUserMac<Sessions::Service>>>>>>>>>;

class SessionsService final : public RawService {
 public:
  explicit SessionsService(SessionsServer& impl) : impl_(impl) {}
  SESSIONS_METHODS(SERVE)

 private:
  SessionsServer& impl_;
};

class GrpcSessionsClient final : public SessionsClient {
 public:
  explicit GrpcSessionsClient(std::shared_ptr<grpc::ChannelInterface> channel)
      : stub_(Sessions::NewStub(std::move(channel))) {}
  SESSIONS_METHODS(CALL)

 private:
  std::unique_ptr<Sessions::Stub> stub_;
};

#undef CALL
#undef SERVE
#undef SESSIONS_METHODS

}  // namespace

std::unique_ptr<grpc::Service> RegisterSessionsServer(grpc::ServerBuilder& builder,
                                                      SessionsServer& impl) {
  auto service = std::make_unique<SessionsService>(impl);
  builder.RegisterService(service.get());
  return service;
}

std::unique_ptr<SessionsClient> NewSessionsClient(std::shared_ptr<grpc::ChannelInterface> channel) {
  return std::make_unique<GrpcSessionsClient>(std::move(channel));
}

}  // namespace pellix::dellwyn::remote
