// The Devices service of the device registry. No program of the system calls it, so only the
// server side is here.
//
// Thread safety: the server holds no thread while a call waits (rpcutil/server.h): Publish,
// Delete and Load answer through their completion, Range is fed from its stream's write
// completions, and Status runs on the RPC framework's own thread.
#pragma once

#include <grpcpp/impl/codegen/service_type.h>
#include <grpcpp/server_builder.h>

#include <memory>

#include "base/context.h"
#include "base/error.h"
#include "pellix/tessary/devices.grpc.pb.h"
#include "pellix/tessary/devices.pb.h"
#include "rpcutil/server.h"

namespace pellix::tessary {

// The messages of a Range call, each a DevicesRange_Response already encoded (EncodeRange), so
// that a device's view is sent without a copy of its own.
using Devices_RangeSource = rpcutil::StreamSource<grpc::ByteBuffer>;

// The encoding of one Range message that carries view; view is read, never kept or changed.
base::Result<grpc::ByteBuffer> EncodeRange(const Device& view);

class DevicesServer {
 public:
  virtual ~DevicesServer() = default;
  // These three return at once and answer through done, now or later, from any thread; req
  // stays valid until done is called.
  virtual void Publish(const base::Context& ctx, const DevicesPublish_Request& req,
                       rpcutil::UnaryDone<DevicesPublish_Response> done) = 0;
  virtual void Delete(const base::Context& ctx, const DevicesDelete_Request& req,
                      rpcutil::UnaryDone<DevicesDelete_Response> done) = 0;
  virtual void Load(const base::Context& ctx, const DevicesLoad_Request& req,
                    rpcutil::UnaryDone<DevicesLoad_Response> done) = 0;
  // The source of one message per device (the call ends with the end of its last batch), or
  // the error the call ends with at once. Runs on the RPC framework's own thread: it must not
  // block.
  virtual base::Result<std::unique_ptr<Devices_RangeSource>> Range(
      const base::Context& ctx, const DevicesRange_Request& req) = 0;
  // Runs on the RPC framework's own thread: it must not block.
  virtual base::Result<DevicesStatus_Response> Status(const base::Context& ctx,
                                                      const DevicesStatus_Request& req) = 0;
};

// The base of every implementation: a method it does not provide answers UNIMPLEMENTED
// "method <name> not implemented" (Range without sending a message).
class UnimplementedDevicesServer : public DevicesServer {
 public:
  void Publish(const base::Context& ctx, const DevicesPublish_Request& req,
               rpcutil::UnaryDone<DevicesPublish_Response> done) override;
  void Delete(const base::Context& ctx, const DevicesDelete_Request& req,
              rpcutil::UnaryDone<DevicesDelete_Response> done) override;
  void Load(const base::Context& ctx, const DevicesLoad_Request& req,
            rpcutil::UnaryDone<DevicesLoad_Response> done) override;
  base::Result<std::unique_ptr<Devices_RangeSource>> Range(
      const base::Context& ctx, const DevicesRange_Request& req) override;
  base::Result<DevicesStatus_Response> Status(const base::Context& ctx,
                                              const DevicesStatus_Request& req) override;
};

// Registers impl with the server being built. The returned service must outlive the server,
// and impl must outlive every call (the server's shutdown waits for them).
std::unique_ptr<grpc::Service> RegisterDevicesServer(grpc::ServerBuilder& builder,
                                                     DevicesServer& impl);

}  // namespace pellix::tessary
