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

base::Result<DevicesPublish_Response> DevicesRPC::Publish(const base::Context& ctx,
                                                          const DevicesPublish_Request& req) {
  return manager_.Publish(ctx, req);
}

base::Result<DevicesDelete_Response> DevicesRPC::Delete(const base::Context& ctx,
                                                        const DevicesDelete_Request& req) {
  return manager_.Delete(ctx, req);
}

base::Result<DevicesLoad_Response> DevicesRPC::Load(const base::Context& ctx,
                                                    const DevicesLoad_Request& req) {
  return manager_.Load(ctx, req);
}

base::Status DevicesRPC::Range(const DevicesRange_Request&, Devices_RangeServer& stream) {
  return manager_.Range([&stream](const Device& view) {
    // The published view is sent as it is: it is never changed, and the response only
    // borrows it for the send.
    DevicesRange_Response resp;
    resp.unsafe_arena_set_allocated_device(const_cast<Device*>(&view));
    base::Status st = stream.Send(resp);
    resp.unsafe_arena_release_device();
    return st;
  });
}

base::Result<DevicesStatus_Response> DevicesRPC::Status(const base::Context& ctx,
                                                        const DevicesStatus_Request& req) {
  return manager_.Status(ctx, req);
}

}  // namespace tsydevices
