#include "pellix/dellwyn/remote/system.h"

#include "rpcutil/glue.h"
#include "rpcutil/status.h"

namespace pellix::dellwyn::remote {

#define UNARY_METHODS(X) \
  X(Metadata)            \
  X(Config)              \
  X(State)               \
  X(Reset)               \
  X(Iptables)            \
  X(ZoneOfInterface)
#define RECORD_METHODS(X) \
  X(Metadata)             \
  X(Config)               \
  X(State)
#define ASYNC_METHODS(X) \
  X(Reset)               \
  X(Iptables)            \
  X(ZoneOfInterface)
#define STREAM_METHODS(X) \
  X(Sessions)             \
  X(Disable)              \
  X(Enable)

#define UNIMPLEMENTED_RECORD(Method)                                        \
  base::Result<System##Method##Response> UnimplementedSystemServer::Method( \
      const base::Context&, const System##Method##Request&) {               \
    return base::Err(rpcutil::Unimplemented(#Method));                      \
  }
#define UNIMPLEMENTED_ASYNC(Method)                                                            \
  void UnimplementedSystemServer::Method(const base::Context&, const System##Method##Request&, \
                                         rpcutil::UnaryDone<System##Method##Response> done) {  \
    done(base::Err(rpcutil::Unimplemented(#Method)));                                          \
  }
#define UNIMPLEMENTED_STREAM(Method)                                   \
  StreamOf<System_##Method##Server> UnimplementedSystemServer::Method( \
      const base::Context&, const System##Method##Request&) {          \
    return base::Err(rpcutil::Unimplemented(#Method));                 \
  }

RECORD_METHODS(UNIMPLEMENTED_RECORD)
ASYNC_METHODS(UNIMPLEMENTED_ASYNC)
STREAM_METHODS(UNIMPLEMENTED_STREAM)

#undef UNIMPLEMENTED_STREAM
#undef UNIMPLEMENTED_ASYNC
#undef UNIMPLEMENTED_RECORD

namespace {

#define SERVE_RECORD(Method) \
  RPCUTIL_SERVE_UNARY_PARSED_INLINE(Method, System##Method##Request, System##Method##Response)
#define SERVE_ASYNC(Method) \
  RPCUTIL_SERVE_UNARY_PARSED_ASYNC(Method, System##Method##Request, System##Method##Response)
#define SERVE_STREAM(Method)                                                                   \
  grpc::ServerWriteReactor<grpc::ByteBuffer>* Method(grpc::CallbackServerContext* sc,          \
                                                     const grpc::ByteBuffer* req) override {   \
    return rpcutil::ServeWriterParsedAsync<System##Method##Request, System##Method##Response>( \
        sc, req, [this](const base::Context& ctx, const System##Method##Request& r) {          \
          return impl_.Method(ctx, r);                                                         \
        });                                                                                    \
  }

// Every method is registered raw and parses its request itself, so that a request that does not
// parse is answered INVALID_ARGUMENT (rpcutil::ServeUnaryParsedInline, ServeUnaryParsedAsync and
// ServeWriterParsedAsync).
using RawService = System::WithRawCallbackMethod_Metadata<System::WithRawCallbackMethod_Config<
    System::WithRawCallbackMethod_State<System::WithRawCallbackMethod_Reset<
        System::WithRawCallbackMethod_Iptables<System::WithRawCallbackMethod_ZoneOfInterface<
            System::WithRawCallbackMethod_Sessions<System::WithRawCallbackMethod_Disable<
                System::WithRawCallbackMethod_Enable<System::Service>>>>>>>>>;

class SystemService final : public RawService {
 public:
  explicit SystemService(SystemServer& impl) : impl_(impl) {}
  RECORD_METHODS(SERVE_RECORD)
  ASYNC_METHODS(SERVE_ASYNC)
  STREAM_METHODS(SERVE_STREAM)

 private:
  SystemServer& impl_;
};

#define CALL_UNARY(Method) \
  RPCUTIL_CALL_UNARY(Method, System##Method##Request, System##Method##Response)
#define CALL_STREAM(Method)                                                          \
  base::Result<std::unique_ptr<System_##Method##Client>> Method(                     \
      const base::Context& ctx, const System##Method##Request& req,                  \
      const rpcutil::CallOptions& opts) override {                                   \
    return rpcutil::OpenReaderStream<System##Method##Response>(                      \
        ctx, opts, [&](grpc::ClientContext* cc) { return stub_->Method(cc, req); }); \
  }

class GrpcSystemClient final : public SystemClient {
 public:
  explicit GrpcSystemClient(std::shared_ptr<grpc::ChannelInterface> channel)
      : stub_(System::NewStub(std::move(channel))) {}
  UNARY_METHODS(CALL_UNARY)
  STREAM_METHODS(CALL_STREAM)

 private:
  std::unique_ptr<System::Stub> stub_;
};

#undef CALL_STREAM
#undef CALL_UNARY
#undef SERVE_STREAM
#undef SERVE_ASYNC
#undef SERVE_RECORD

}  // namespace

#undef STREAM_METHODS
#undef ASYNC_METHODS
#undef RECORD_METHODS
#undef UNARY_METHODS

std::unique_ptr<grpc::Service> RegisterSystemServer(grpc::ServerBuilder& builder,
                                                    SystemServer& impl) {
  auto service = std::make_unique<SystemService>(impl);
  builder.RegisterService(service.get());
  return service;
}

std::unique_ptr<SystemClient> NewSystemClient(std::shared_ptr<grpc::ChannelInterface> channel) {
  return std::make_unique<GrpcSystemClient>(std::move(channel));
}

}  // namespace pellix::dellwyn::remote
