// The System service of the access service: build stamps, settings, state and sessions; disable,
// enable and reset of the whole node side; iptables and interface zones for the hook scripts.
//
// Thread safety: clients may be used from any number of tasks at once; the server calls its
// methods on the framework's threads, and none of them blocks: Metadata, Config and State answer
// at once, the methods that wait complete their call through their rpcutil::UnaryDone, and a
// stream's messages come from its source (rpcutil::StreamSource), asked from the stream's write
// completions.
#pragma once

#include <grpcpp/channel.h>
#include <grpcpp/impl/codegen/service_type.h>
#include <grpcpp/server_builder.h>

#include <memory>

#include "base/context.h"
#include "base/error.h"
#include "pellix/dellwyn/remote/system.grpc.pb.h"
#include "pellix/dellwyn/remote/system.pb.h"
#include "rpcutil/client.h"
#include "rpcutil/server.h"

namespace pellix::dellwyn::remote {

// The server's ends of the three server streams: the source of the call's messages, asked for
// more whenever the stream has room for them.
using System_SessionsServer = rpcutil::StreamSource<SystemSessionsResponse>;
using System_DisableServer = rpcutil::StreamSource<SystemDisableResponse>;
using System_EnableServer = rpcutil::StreamSource<SystemEnableResponse>;
// The caller's ends: Recv gives the next message, base::EndOfFile() after the last one when the
// call ended with OK, else the call's error.
using System_SessionsClient = rpcutil::ClientReaderStream<SystemSessionsResponse>;
using System_DisableClient = rpcutil::ClientReaderStream<SystemDisableResponse>;
using System_EnableClient = rpcutil::ClientReaderStream<SystemEnableResponse>;

// What a streaming method gives: the server's end of its stream, or the error that ends the call
// at once, without a message.
template <typename Server>
using StreamOf = base::Result<std::unique_ptr<Server>>;

class SystemServer {
 public:
  virtual ~SystemServer() = default;
  // Answer at once.
  virtual base::Result<SystemMetadataResponse> Metadata(const base::Context& ctx,
                                                        const SystemMetadataRequest& req) = 0;
  virtual base::Result<SystemConfigResponse> Config(const base::Context& ctx,
                                                    const SystemConfigRequest& req) = 0;
  virtual base::Result<SystemStateResponse> State(const base::Context& ctx,
                                                  const SystemStateRequest& req) = 0;
  // The streaming methods return at once with their stream's source; the end of its last batch,
  // or none, becomes the call's final status after the messages given.
  virtual StreamOf<System_SessionsServer> Sessions(const base::Context& ctx,
                                                   const SystemSessionsRequest& req) = 0;
  virtual StreamOf<System_DisableServer> Disable(const base::Context& ctx,
                                                 const SystemDisableRequest& req) = 0;
  virtual StreamOf<System_EnableServer> Enable(const base::Context& ctx,
                                               const SystemEnableRequest& req) = 0;
  // Reset, Iptables and ZoneOfInterface wait (for the manager and the hook scripts, for iptables
  // or firewalld): they return at once and complete the call through done, once, from any thread.
  virtual void Reset(const base::Context& ctx, const SystemResetRequest& req,
                     rpcutil::UnaryDone<SystemResetResponse> done) = 0;
  virtual void Iptables(const base::Context& ctx, const SystemIptablesRequest& req,
                        rpcutil::UnaryDone<SystemIptablesResponse> done) = 0;
  virtual void ZoneOfInterface(const base::Context& ctx, const SystemZoneOfInterfaceRequest& req,
                               rpcutil::UnaryDone<SystemZoneOfInterfaceResponse> done) = 0;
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
  StreamOf<System_SessionsServer> Sessions(const base::Context& ctx,
                                           const SystemSessionsRequest& req) override;
  StreamOf<System_DisableServer> Disable(const base::Context& ctx,
                                         const SystemDisableRequest& req) override;
  StreamOf<System_EnableServer> Enable(const base::Context& ctx,
                                       const SystemEnableRequest& req) override;
  void Reset(const base::Context& ctx, const SystemResetRequest& req,
             rpcutil::UnaryDone<SystemResetResponse> done) override;
  void Iptables(const base::Context& ctx, const SystemIptablesRequest& req,
                rpcutil::UnaryDone<SystemIptablesResponse> done) override;
  void ZoneOfInterface(const base::Context& ctx, const SystemZoneOfInterfaceRequest& req,
                       rpcutil::UnaryDone<SystemZoneOfInterfaceResponse> done) override;
};

// Registers impl with the server being built; its methods are called on the framework's
// threads. The returned service must outlive the server.
std::unique_ptr<grpc::Service> RegisterSystemServer(grpc::ServerBuilder& builder,
                                                    SystemServer& impl);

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
