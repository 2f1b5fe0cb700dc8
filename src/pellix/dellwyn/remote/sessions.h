// The Sessions service of the access service: creates access sessions and drives them through
// their life.
//
// Thread safety: clients may be used from any number of tasks at once; the server runs every
// incoming call's handler on a call pool (rpcutil/server.h).
#pragma once

#include <grpcpp/channel.h>
#include <grpcpp/impl/codegen/service_type.h>
#include <grpcpp/server_builder.h>

#include <memory>

#include "asyncio/callpool.h"
#include "base/context.h"
#include "base/error.h"
#include "pellix/dellwyn/remote/sessions.grpc.pb.h"
#include "pellix/dellwyn/remote/sessions.pb.h"
#include "rpcutil/client.h"

namespace pellix::dellwyn::remote {

class SessionsServer {
 public:
  virtual ~SessionsServer() = default;
  virtual base::Result<SessionsCreateResponse> Create(const base::Context& ctx,
                                                      const SessionsCreateRequest& req) = 0;
  virtual base::Result<SessionsConnectResponse> Connect(const base::Context& ctx,
                                                        const SessionsConnectRequest& req) = 0;
  virtual base::Result<SessionsDisconnectResponse> Disconnect(
      const base::Context& ctx, const SessionsDisconnectRequest& req) = 0;
  virtual base::Result<SessionsDeleteResponse> Delete(const base::Context& ctx,
                                                      const SessionsDeleteRequest& req) = 0;
  virtual base::Result<SessionsDisableResponse> Disable(const base::Context& ctx,
                                                        const SessionsDisableRequest& req) = 0;
  virtual base::Result<SessionsEnableResponse> Enable(const base::Context& ctx,
                                                      const SessionsEnableRequest& req) = 0;
  virtual base::Result<SessionsAddDeviceResponse> AddDevice(
      const base::Context& ctx, const SessionsAddDeviceRequest& req) = 0;
  virtual base::Result<SessionsAddRouteResponse> AddRoute(const base::Context& ctx,
                                                          const SessionsAddRouteRequest& req) = 0;
  virtual base::Result<SessionsSetUserMacResponse> SetUserMac(
      const base::Context& ctx, const SessionsSetUserMacRequest& req) = 0;
};

// The base of every implementation: a method it does not provide answers UNIMPLEMENTED
// "method <name> not implemented".
class UnimplementedSessionsServer : public SessionsServer {
 public:
  base::Result<SessionsCreateResponse> Create(const base::Context& ctx,
                                              const SessionsCreateRequest& req) override;
  base::Result<SessionsConnectResponse> Connect(const base::Context& ctx,
                                                const SessionsConnectRequest& req) override;
  base::Result<SessionsDisconnectResponse> Disconnect(
      const base::Context& ctx, const SessionsDisconnectRequest& req) override;
  base::Result<SessionsDeleteResponse> Delete(const base::Context& ctx,
                                              const SessionsDeleteRequest& req) override;
  base::Result<SessionsDisableResponse> Disable(const base::Context& ctx,
                                                const SessionsDisableRequest& req) override;
  base::Result<SessionsEnableResponse> Enable(const base::Context& ctx,
                                              const SessionsEnableRequest& req) override;
  base::Result<SessionsAddDeviceResponse> AddDevice(const base::Context& ctx,
                                                    const SessionsAddDeviceRequest& req) override;
  base::Result<SessionsAddRouteResponse> AddRoute(const base::Context& ctx,
                                                  const SessionsAddRouteRequest& req) override;
  base::Result<SessionsSetUserMacResponse> SetUserMac(
      const base::Context& ctx, const SessionsSetUserMacRequest& req) override;
};

// Registers impl with the server being built; its calls' handlers run on pool (the process's
// shared call pool when null). The returned service (and the pool) must outlive the server.
std::unique_ptr<grpc::Service> RegisterSessionsServer(grpc::ServerBuilder& builder,
                                                      SessionsServer& impl,
                                                      asyncio::CallPool* pool = nullptr);

class SessionsClient {
 public:
  virtual ~SessionsClient() = default;
  // Each call answers the response or the call's error (its status and message), never both.
  virtual base::Result<SessionsCreateResponse> Create(const base::Context& ctx,
                                                      const SessionsCreateRequest& req,
                                                      const rpcutil::CallOptions& opts = {}) = 0;
  virtual base::Result<SessionsConnectResponse> Connect(const base::Context& ctx,
                                                        const SessionsConnectRequest& req,
                                                        const rpcutil::CallOptions& opts = {}) = 0;
  virtual base::Result<SessionsDisconnectResponse> Disconnect(
      const base::Context& ctx, const SessionsDisconnectRequest& req,
      const rpcutil::CallOptions& opts = {}) = 0;
  virtual base::Result<SessionsDeleteResponse> Delete(const base::Context& ctx,
                                                      const SessionsDeleteRequest& req,
                                                      const rpcutil::CallOptions& opts = {}) = 0;
  virtual base::Result<SessionsDisableResponse> Disable(const base::Context& ctx,
                                                        const SessionsDisableRequest& req,
                                                        const rpcutil::CallOptions& opts = {}) = 0;
  virtual base::Result<SessionsEnableResponse> Enable(const base::Context& ctx,
                                                      const SessionsEnableRequest& req,
                                                      const rpcutil::CallOptions& opts = {}) = 0;
  virtual base::Result<SessionsAddDeviceResponse> AddDevice(
      const base::Context& ctx, const SessionsAddDeviceRequest& req,
      const rpcutil::CallOptions& opts = {}) = 0;
  virtual base::Result<SessionsAddRouteResponse> AddRoute(
      const base::Context& ctx, const SessionsAddRouteRequest& req,
      const rpcutil::CallOptions& opts = {}) = 0;
  virtual base::Result<SessionsSetUserMacResponse> SetUserMac(
      const base::Context& ctx, const SessionsSetUserMacRequest& req,
      const rpcutil::CallOptions& opts = {}) = 0;
};

std::unique_ptr<SessionsClient> NewSessionsClient(std::shared_ptr<grpc::ChannelInterface> channel);

}  // namespace pellix::dellwyn::remote
