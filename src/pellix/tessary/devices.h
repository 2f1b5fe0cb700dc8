// The Devices service of the device registry. No program of the system calls it, so only the
// server side is here.
//
// Thread safety: the server runs every incoming call's handler on a call pool
// (rpcutil/server.h).
#pragma once

#include <grpcpp/impl/codegen/service_type.h>
#include <grpcpp/server_builder.h>

#include <memory>

#include "asyncio/callpool.h"
#include "base/context.h"
#include "base/error.h"
#include "pellix/tessary/devices.grpc.pb.h"
#include "pellix/tessary/devices.pb.h"
#include "rpcutil/server.h"

namespace pellix::tessary {

// The server's end of a Range call: Send writes one device view to the caller.
using Devices_RangeServer = rpcutil::ServerWriterStream<DevicesRange_Response>;

class DevicesServer {
 public:
  virtual ~DevicesServer() = default;
  virtual base::Result<DevicesPublish_Response> Publish(const base::Context& ctx,
                                                        const DevicesPublish_Request& req) = 0;
  virtual base::Result<DevicesDelete_Response> Delete(const base::Context& ctx,
                                                      const DevicesDelete_Request& req) = 0;
  virtual base::Result<DevicesLoad_Response> Load(const base::Context& ctx,
                                                  const DevicesLoad_Request& req) = 0;
  // Sends one message per device; the call ends with OK when it returns no error.
  virtual base::Status Range(const DevicesRange_Request& req, Devices_RangeServer& stream) = 0;
  virtual base::Result<DevicesStatus_Response> Status(const base::Context& ctx,
                                                      const DevicesStatus_Request& req) = 0;
};

// The base of every implementation: a method it does not provide answers UNIMPLEMENTED
// "method <name> not implemented" (Range without sending a message).
class UnimplementedDevicesServer : public DevicesServer {
 public:
  base::Result<DevicesPublish_Response> Publish(const base::Context& ctx,
                                                const DevicesPublish_Request& req) override;
  base::Result<DevicesDelete_Response> Delete(const base::Context& ctx,
                                              const DevicesDelete_Request& req) override;
  base::Result<DevicesLoad_Response> Load(const base::Context& ctx,
                                          const DevicesLoad_Request& req) override;
  base::Status Range(const DevicesRange_Request& req, Devices_RangeServer& stream) override;
  base::Result<DevicesStatus_Response> Status(const base::Context& ctx,
                                              const DevicesStatus_Request& req) override;
};

// Registers impl with the server being built; its calls' handlers run on pool (the process's
// shared call pool when null). The returned service (and the pool) must outlive the server.
std::unique_ptr<grpc::Service> RegisterDevicesServer(grpc::ServerBuilder& builder,
                                                     DevicesServer& impl,
                                                     asyncio::CallPool* pool = nullptr);

}  // namespace pellix::tessary
