#include "pellix/tessary/devices.h"

#include "rpcutil/glue.h"
#include "rpcutil/status.h"

namespace pellix::tessary {

base::Result<DevicesPublish_Response> UnimplementedDevicesServer::Publish(
    const base::Context&, const DevicesPublish_Request&) {
  return base::Err(rpcutil::Unimplemented("Publish"));
}
base::Result<DevicesDelete_Response> UnimplementedDevicesServer::Delete(
    const base::Context&, const DevicesDelete_Request&) {
  return base::Err(rpcutil::Unimplemented("Delete"));
}
base::Result<DevicesLoad_Response> UnimplementedDevicesServer::Load(const base::Context&,
                                                                    const DevicesLoad_Request&) {
  return base::Err(rpcutil::Unimplemented("Load"));
}
base::Status UnimplementedDevicesServer::Range(const DevicesRange_Request&, Devices_RangeServer&) {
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
  DevicesService(DevicesServer& impl, asyncio::CallPool* pool) : impl_(impl), pool_(pool) {}
  RPCUTIL_SERVE_UNARY_PARSED(Publish, DevicesPublish_Request, DevicesPublish_Response)
  RPCUTIL_SERVE_UNARY_PARSED(Delete, DevicesDelete_Request, DevicesDelete_Response)
  RPCUTIL_SERVE_UNARY_PARSED(Load, DevicesLoad_Request, DevicesLoad_Response)
  RPCUTIL_SERVE_UNARY_PARSED(Status, DevicesStatus_Request, DevicesStatus_Response)

  grpc::ServerWriteReactor<grpc::ByteBuffer>* Range(grpc::CallbackServerContext* sc,
                                                    const grpc::ByteBuffer* req) override {
    return rpcutil::ServeWriterParsed<DevicesRange_Request, DevicesRange_Response>(
        pool_, sc, req, [this](const DevicesRange_Request& r, Devices_RangeServer& stream) {
          return impl_.Range(r, stream);
        });
  }

 private:
  DevicesServer& impl_;
  asyncio::CallPool* pool_;  // null: the process's shared pool
};

}  // namespace

std::unique_ptr<grpc::Service> RegisterDevicesServer(grpc::ServerBuilder& builder,
                                                     DevicesServer& impl, asyncio::CallPool* pool) {
  auto service = std::make_unique<DevicesService>(impl, pool);
  builder.RegisterService(service.get());
  return service;
}

}  // namespace pellix::tessary
