// DevicesRPC: the Devices RPC service of tsy-devices. It forwards every call to the device
// registry (device::Manager), which knows nothing of RPC: the registry's errors carry the status
// code their caller gets (base::StatusCode), and Range hands each view to a send function.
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

  base::Result<pellix::tessary::DevicesPublish_Response> Publish(
      const base::Context& ctx, const pellix::tessary::DevicesPublish_Request& req) override;
  base::Result<pellix::tessary::DevicesDelete_Response> Delete(
      const base::Context& ctx, const pellix::tessary::DevicesDelete_Request& req) override;
  base::Result<pellix::tessary::DevicesLoad_Response> Load(
      const base::Context& ctx, const pellix::tessary::DevicesLoad_Request& req) override;
  // One response per device, each borrowing the device's published view for its send.
  base::Status Range(const pellix::tessary::DevicesRange_Request& req,
                     pellix::tessary::Devices_RangeServer& stream) override;
  base::Result<pellix::tessary::DevicesStatus_Response> Status(
      const base::Context& ctx, const pellix::tessary::DevicesStatus_Request& req) override;

 private:
  device::Manager& manager_;
};

}  // namespace tsydevices
