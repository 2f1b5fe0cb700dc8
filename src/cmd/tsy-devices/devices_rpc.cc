#include "cmd/tsy-devices/devices_rpc.h"

#include <grpcpp/support/status_code_enum.h>

#include "base/status_code.h"

namespace tsydevices {

using namespace pellix::tessary;

// The registry's codes are the framework's numbers.
static_assert(static_cast<int>(base::StatusCode::kCanceled) == grpc::StatusCode::CANCELLED);
static_assert(static_cast<int>(base::StatusCode::kDeadlineExceeded) ==
              grpc::StatusCode::DEADLINE_EXCEEDED);
static_assert(static_cast<int>(base::StatusCode::kInvalidArgument) ==
              grpc::StatusCode::INVALID_ARGUMENT);
static_assert(static_cast<int>(base::StatusCode::kNotFound) == grpc::StatusCode::NOT_FOUND);
static_assert(static_cast<int>(base::StatusCode::kFailedPrecondition) ==
              grpc::StatusCode::FAILED_PRECONDITION);
static_assert(static_cast<int>(base::StatusCode::kAborted) == grpc::StatusCode::ABORTED);
static_assert(static_cast<int>(base::StatusCode::kUnavailable) == grpc::StatusCode::UNAVAILABLE);
static_assert(static_cast<int>(base::StatusCode::kUnauthenticated) ==
              grpc::StatusCode::UNAUTHENTICATED);

void DevicesRPC::Publish(const base::Context& ctx, const DevicesPublish_Request& req,
                         rpcutil::UnaryDone<DevicesPublish_Response> done) {
  manager_.Publish(ctx, req, std::move(done));
}

void DevicesRPC::Delete(const base::Context& ctx, const DevicesDelete_Request& req,
                        rpcutil::UnaryDone<DevicesDelete_Response> done) {
  manager_.Delete(ctx, req, std::move(done));
}

void DevicesRPC::Load(const base::Context& ctx, const DevicesLoad_Request& req,
                      rpcutil::UnaryDone<DevicesLoad_Response> done) {
  done(manager_.Load(ctx, req));
}

namespace {

// The views of one walk over the registry, encoded as the stream asks for them.
class RangeSource final : public Devices_RangeSource {
 public:
  explicit RangeSource(device::Manager::Walk walk) : walk_(std::move(walk)) {}
  void Next(const base::Context&, size_t room,
            std::function<void(rpcutil::Batch<grpc::ByteBuffer>)> give) override {
    rpcutil::Batch<grpc::ByteBuffer> batch;
    while (batch.messages.size() < room) {
      std::shared_ptr<const Device> view = walk_.Next();
      if (!view) {
        batch.end = base::Ok();
        break;
      }
      auto encoded = EncodeRange(*view);
      if (!encoded) {
        batch.end = base::Err(encoded.error());
        break;
      }
      batch.messages.push_back(std::move(*encoded));
    }
    give(std::move(batch));
  }

 private:
  device::Manager::Walk walk_;
};

}  // namespace

base::Result<std::unique_ptr<Devices_RangeSource>> DevicesRPC::Range(const base::Context&,
                                                                     const DevicesRange_Request&) {
  return std::make_unique<RangeSource>(manager_.Range());
}

base::Result<DevicesStatus_Response> DevicesRPC::Status(const base::Context& ctx,
                                                        const DevicesStatus_Request& req) {
  return manager_.Status(ctx, req);
}

}  // namespace tsydevices
