#include "cmd/tsy-devices/devices_rpc.h"

#include <grpcpp/support/status_code_enum.h>

#include "base/quote.h"
#include "base/status_code.h"

namespace tsydevices {

using namespace pellix::tessary;

namespace {

// The registry's errors name the device id a call asked for. A caller's id is shown cut in
// them: a whole id of megabytes made a status text too large to deliver, and the caller got
// RESOURCE_EXHAUSTED instead of the answer.
template <typename T>
base::Result<T> CutID(base::Result<T> r, const std::string& id) {
  if (r || id.size() <= 256) return r;
  const base::Error& e = r.error();
  std::string text = e.Text();
  const std::string cut = base::Cut(id);
  for (size_t at = text.find(id); at != std::string::npos; at = text.find(id, at + cut.size())) {
    text.replace(at, id.size(), cut);
  }
  if (auto code = e.Code()) return base::Err(base::Error::WithCode(*code, std::move(text)));
  return base::Err(base::Error(std::move(text), e.Kind()));
}

}  // namespace

// The registry's codes are the framework's numbers.
static_assert(static_cast<int>(base::StatusCode::kCanceled) == grpc::StatusCode::CANCELLED);
static_assert(static_cast<int>(base::StatusCode::kDeadlineExceeded) ==
              grpc::StatusCode::DEADLINE_EXCEEDED);
static_assert(static_cast<int>(base::StatusCode::kNotFound) == grpc::StatusCode::NOT_FOUND);
static_assert(static_cast<int>(base::StatusCode::kFailedPrecondition) ==
              grpc::StatusCode::FAILED_PRECONDITION);
static_assert(static_cast<int>(base::StatusCode::kAborted) == grpc::StatusCode::ABORTED);
static_assert(static_cast<int>(base::StatusCode::kUnavailable) == grpc::StatusCode::UNAVAILABLE);
static_assert(static_cast<int>(base::StatusCode::kUnauthenticated) ==
              grpc::StatusCode::UNAUTHENTICATED);

base::Result<DevicesPublish_Response> DevicesRPC::Publish(const base::Context& ctx,
                                                          const DevicesPublish_Request& req) {
  return CutID(manager_.Publish(ctx, req), req.unavailability().id());
}

base::Result<DevicesDelete_Response> DevicesRPC::Delete(const base::Context& ctx,
                                                        const DevicesDelete_Request& req) {
  return CutID(manager_.Delete(ctx, req), req.id());
}

base::Result<DevicesLoad_Response> DevicesRPC::Load(const base::Context& ctx,
                                                    const DevicesLoad_Request& req) {
  return CutID(manager_.Load(ctx, req), req.id());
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
