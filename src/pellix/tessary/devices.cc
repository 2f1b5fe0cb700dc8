#include "pellix/tessary/devices.h"

#include "rpcutil/glue.h"
#include "rpcutil/status.h"

namespace pellix::tessary {

base::Result<grpc::ByteBuffer> EncodeRange(const Device& view) {
  // The response borrows the view for the encoding only.
  DevicesRange_Response resp;
  resp.unsafe_arena_set_allocated_device(const_cast<Device*>(&view));
  grpc::ByteBuffer out;
  base::Status st = rpcutil::internal::SerializeResponse(resp, out);
  resp.unsafe_arena_release_device();
  if (!st) return base::Err(st.error());
  return out;
}

void UnimplementedDevicesServer::Publish(const base::Context&, const DevicesPublish_Request&,
                                         rpcutil::UnaryDone<DevicesPublish_Response> done) {
  done(base::Err(rpcutil::Unimplemented("Publish")));
}
void UnimplementedDevicesServer::Delete(const base::Context&, const DevicesDelete_Request&,
                                        rpcutil::UnaryDone<DevicesDelete_Response> done) {
  done(base::Err(rpcutil::Unimplemented("Delete")));
}
void UnimplementedDevicesServer::Load(const base::Context&, const DevicesLoad_Request&,
                                      rpcutil::UnaryDone<DevicesLoad_Response> done) {
  done(base::Err(rpcutil::Unimplemented("Load")));
}
base::Result<std::unique_ptr<Devices_RangeSource>> UnimplementedDevicesServer::Range(
    const base::Context&, const DevicesRange_Request&) {
  return base::Err(rpcutil::Unimplemented("Range"));
}
base::Result<DevicesStatus_Response> UnimplementedDevicesServer::Status(
    const base::Context&, const DevicesStatus_Request&) {
  return base::Err(rpcutil::Unimplemented("Status"));
}

namespace {

// Every method is registered raw and parses its request itself, so that a request that does not
// parse is answered INVALID_ARGUMENT (rpcutil::ServeUnaryParsed).
using RawService = Devices::WithRawCallbackMethod_Publish<Devices::WithRawCallbackMethod_Delete<
    Devices::WithRawCallbackMethod_Load<Devices::WithRawCallbackMethod_Range<
        Devices::WithRawCallbackMethod_Status<Devices::Service>>>>>;

class DevicesService final : public RawService {
 public:
  explicit DevicesService(DevicesServer& impl) : impl_(impl) {}
  RPCUTIL_SERVE_UNARY_PARSED_ASYNC(Publish, DevicesPublish_Request, DevicesPublish_Response)
  RPCUTIL_SERVE_UNARY_PARSED_ASYNC(Delete, DevicesDelete_Request, DevicesDelete_Response)
  RPCUTIL_SERVE_UNARY_PARSED_ASYNC(Load, DevicesLoad_Request, DevicesLoad_Response)
  RPCUTIL_SERVE_UNARY_PARSED_INLINE(Status, DevicesStatus_Request, DevicesStatus_Response)

  grpc::ServerWriteReactor<grpc::ByteBuffer>* Range(grpc::CallbackServerContext* sc,
                                                    const grpc::ByteBuffer* req) override {
    return rpcutil::ServeWriterParsedAsync<DevicesRange_Request, grpc::ByteBuffer>(
        sc, req, [this](const base::Context& ctx, const DevicesRange_Request& r) {
          return impl_.Range(ctx, r);
        });
  }

 private:
  DevicesServer& impl_;
};

}  // namespace

std::unique_ptr<grpc::Service> RegisterDevicesServer(grpc::ServerBuilder& builder,
                                                     DevicesServer& impl) {
  auto service = std::make_unique<DevicesService>(impl);
  builder.RegisterService(service.get());
  return service;
}

}  // namespace pellix::tessary
