// The System service of the access service: build stamps, settings, state and sessions; disable,
// enable and reset of the whole node side; iptables and interface zones for the hook scripts.
//
// Thread safety: clients may be used from any number of tasks at once; the server runs the
// handlers that may block on a call pool (rpcutil/server.h), the others on the framework's
// threads.
#pragma once

#include <grpcpp/channel.h>
#include <grpcpp/impl/codegen/service_type.h>
#include <grpcpp/server_builder.h>

#include <memory>

#include "asyncio/callpool.h"
#include "base/context.h"
#include "base/error.h"
#include "pellix/dellwyn/remote/async.h"
#include "pellix/dellwyn/remote/system.grpc.pb.h"
#include "pellix/dellwyn/remote/system.pb.h"
#include "rpcutil/client.h"
#include "rpcutil/server.h"

namespace pellix::dellwyn::remote {

// The server's ends of the three server streams: Send writes one message to the caller.
using System_SessionsServer = rpcutil::ServerWriterStream<SystemSessionsResponse>;
using System_DisableServer = rpcutil::ServerWriterStream<SystemDisableResponse>;
using System_EnableServer = rpcutil::ServerWriterStream<SystemEnableResponse>;
// The caller's ends: Recv gives the next message, base::EndOfFile() after the last one when the
// call ended with OK, else the call's error.
using System_SessionsClient = rpcutil::ClientReaderStream<SystemSessionsResponse>;
using System_DisableClient = rpcutil::ClientReaderStream<SystemDisableResponse>;
using System_EnableClient = rpcutil::ClientReaderStream<SystemEnableResponse>;

// Metadata, Config and State must answer at once: they run on the framework's thread. Iptables,
// ZoneOfInterface and the streams run on a call pool and may block.
class SystemServer {
 public:
  virtual ~SystemServer() = default;
  virtual base::Result<SystemMetadataResponse> Metadata(const base::Context& ctx,
                                                        const SystemMetadataRequest& req) = 0;
  virtual base::Result<SystemConfigResponse> Config(const base::Context& ctx,
                                                    const SystemConfigRequest& req) = 0;
  virtual base::Result<SystemStateResponse> State(const base::Context& ctx,
                                                  const SystemStateRequest& req) = 0;
  // The streaming methods send any number of messages; their error, or none, becomes the call's
  // final status after the messages sent.
  virtual base::Status Sessions(const SystemSessionsRequest& req,
                                System_SessionsServer& stream) = 0;
  virtual base::Status Disable(const SystemDisableRequest& req, System_DisableServer& stream) = 0;
  virtual base::Status Enable(const SystemEnableRequest& req, System_EnableServer& stream) = 0;
  // Reset waits for the manager and the hook scripts: it returns at once and completes the
  // call through done, once, from any thread.
  virtual void Reset(const base::Context& ctx, const SystemResetRequest& req,
                     Done<SystemResetResponse> done) = 0;
  virtual base::Result<SystemIptablesResponse> Iptables(const base::Context& ctx,
                                                        const SystemIptablesRequest& req) = 0;
  virtual base::Result<SystemZoneOfInterfaceResponse> ZoneOfInterface(
      const base::Context& ctx, const SystemZoneOfInterfaceRequest& req) = 0;
};

// The base of every implementation: a method it does not provide answers UNIMPLEMENTED
// "method <name> not implemented" (a streaming one without sending a message).
class UnimplementedSystemServer : public SystemServer {
 public:
  base::Result<SystemMetadataResponse> Metadata(const base::Context& ctx,
                                                const SystemMetadataRequest& req) override;
  base::Result<SystemConfigResponse> Config(const base::Context& ctx,
                                            const SystemConfigRequest& req) override;
  base::Result<SystemStateResponse> State(const base::Context& ctx,
                                          const SystemStateRequest& req) override;
  base::Status Sessions(const SystemSessionsRequest& req, System_SessionsServer& stream) override;
  base::Status Disable(const SystemDisableRequest& req, System_DisableServer& stream) override;
  base::Status Enable(const SystemEnableRequest& req, System_EnableServer& stream) override;
  void Reset(const base::Context& ctx, const SystemResetRequest& req,
             Done<SystemResetResponse> done) override;
  base::Result<SystemIptablesResponse> Iptables(const base::Context& ctx,
                                                const SystemIptablesRequest& req) override;
  base::Result<SystemZoneOfInterfaceResponse> ZoneOfInterface(
      const base::Context& ctx, const SystemZoneOfInterfaceRequest& req) override;
};

// Registers impl with the server being built; its calls' handlers run on pool (the process's
// shared call pool when null). The returned service (and the pool) must outlive the server.
std::unique_ptr<grpc::Service> RegisterSystemServer(grpc::ServerBuilder& builder,
                                                    SystemServer& impl,
                                                    asyncio::CallPool* pool = nullptr);

class SystemClient {
 public:
  virtual ~SystemClient() = default;
  // A unary call answers the response or the call's error (its status and message).
  virtual base::Result<SystemMetadataResponse> Metadata(const base::Context& ctx,
                                                        const SystemMetadataRequest& req,
                                                        const rpcutil::CallOptions& opts = {}) = 0;
  virtual base::Result<SystemConfigResponse> Config(const base::Context& ctx,
                                                    const SystemConfigRequest& req,
                                                    const rpcutil::CallOptions& opts = {}) = 0;
  virtual base::Result<SystemStateResponse> State(const base::Context& ctx,
                                                  const SystemStateRequest& req,
                                                  const rpcutil::CallOptions& opts = {}) = 0;
  // A streaming call sends its one request, closes its sending side and gives the caller's end.
  virtual base::Result<std::unique_ptr<System_SessionsClient>> Sessions(
      const base::Context& ctx, const SystemSessionsRequest& req,
      const rpcutil::CallOptions& opts = {}) = 0;
  virtual base::Result<std::unique_ptr<System_DisableClient>> Disable(
      const base::Context& ctx, const SystemDisableRequest& req,
      const rpcutil::CallOptions& opts = {}) = 0;
  virtual base::Result<std::unique_ptr<System_EnableClient>> Enable(
      const base::Context& ctx, const SystemEnableRequest& req,
      const rpcutil::CallOptions& opts = {}) = 0;
  virtual base::Result<SystemResetResponse> Reset(const base::Context& ctx,
                                                  const SystemResetRequest& req,
                                                  const rpcutil::CallOptions& opts = {}) = 0;
  virtual base::Result<SystemIptablesResponse> Iptables(const base::Context& ctx,
                                                        const SystemIptablesRequest& req,
                                                        const rpcutil::CallOptions& opts = {}) = 0;
  virtual base::Result<SystemZoneOfInterfaceResponse> ZoneOfInterface(
      const base::Context& ctx, const SystemZoneOfInterfaceRequest& req,
      const rpcutil::CallOptions& opts = {}) = 0;
};

std::unique_ptr<SystemClient> NewSystemClient(std::shared_ptr<grpc::ChannelInterface> channel);

}  // namespace pellix::dellwyn::remote
