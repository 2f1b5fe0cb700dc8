// DevicesRPC: the Devices RPC service of tsy-devices. It forwards every call to the device
// registry (device::Manager), which knows nothing of RPC: the registry's errors carry the status
// code their caller gets (base::StatusCode), and Range walks the registry's views.
//
// No call holds a thread while it waits: Publish, Delete and Load answer through their
// completion, Range encodes a batch of views each time its stream's queue has room (on the
// thread that asks), and Status answers at once.
//
// Thread safety: every call may run on any thread at once, as the Manager's calls may.
#pragma once

#include "cmd/tsy-devices/device/manager.h"
#include "pellix/tessary/devices.h"

namespace tsydevices {

class DevicesRPC final : public pellix::tessary::DevicesServer {
 public:
  // manager must outlive the service.
  explicit DevicesRPC(device::Manager& manager) : manager_(manager) {}

  void Publish(const base::Context& ctx, const pellix::tessary::DevicesPublish_Request& req,
               rpcutil::UnaryDone<pellix::tessary::DevicesPublish_Response> done) override;
  void Delete(const base::Context& ctx, const pellix::tessary::DevicesDelete_Request& req,
              rpcutil::UnaryDone<pellix::tessary::DevicesDelete_Response> done) override;
  void Load(const base::Context& ctx, const pellix::tessary::DevicesLoad_Request& req,
            rpcutil::UnaryDone<pellix::tessary::DevicesLoad_Response> done) override;
  // One message per device, each encoded from the device's published view without a copy.
  base::Result<std::unique_ptr<pellix::tessary::Devices_RangeSource>> Range(
      const base::Context& ctx, const pellix::tessary::DevicesRange_Request& req) override;
  base::Result<pellix::tessary::DevicesStatus_Response> Status(
      const base::Context& ctx, const pellix::tessary::DevicesStatus_Request& req) override;

 private:
  device::Manager& manager_;
};

}  // namespace tsydevices
