// The Sessions service of the access service: creates access sessions and drives them through
// their life.
//
// Thread safety: clients may be used from any number of tasks at once; the server calls its
// methods on the framework's threads, and they must not block: each completes its call through
// its rpcutil::UnaryDone, from any thread.
#pragma once

#include <grpcpp/channel.h>
#include <grpcpp/impl/codegen/service_type.h>
#include <grpcpp/server_builder.h>

#include <memory>

#include "base/context.h"
#include "base/error.h"
#include "pellix/dellwyn/remote/sessions.grpc.pb.h"
#include "pellix/dellwyn/remote/sessions.pb.h"
#include "rpcutil/client.h"
#include "rpcutil/server.h"

namespace pellix::dellwyn::remote {

// Every method is asynchronous: it returns at once and completes the call through done, once,
// from any thread (a call waits for the manager's loop and the hook scripts without holding a
// thread).
class SessionsServer {
 public:
  virtual ~SessionsServer() = default;
  virtual void Create(const base::Context& ctx, const SessionsCreateRequest& req,
                      rpcutil::UnaryDone<SessionsCreateResponse> done) = 0;
  virtual void Connect(const base::Context& ctx, const SessionsConnectRequest& req,
                       rpcutil::UnaryDone<SessionsConnectResponse> done) = 0;
  virtual void Disconnect(const base::Context& ctx, const SessionsDisconnectRequest& req,
                          rpcutil::UnaryDone<SessionsDisconnectResponse> done) = 0;
  virtual void Delete(const base::Context& ctx, const SessionsDeleteRequest& req,
                      rpcutil::UnaryDone<SessionsDeleteResponse> done) = 0;
  virtual void Disable(const base::Context& ctx, const SessionsDisableRequest& req,
                       rpcutil::UnaryDone<SessionsDisableResponse> done) = 0;
  virtual void Enable(const base::Context& ctx, const SessionsEnableRequest& req,
                      rpcutil::UnaryDone<SessionsEnableResponse> done) = 0;
  virtual void AddDevice(const base::Context& ctx, const SessionsAddDeviceRequest& req,
                         rpcutil::UnaryDone<SessionsAddDeviceResponse> done) = 0;
  virtual void AddRoute(const base::Context& ctx, const SessionsAddRouteRequest& req,
                        rpcutil::UnaryDone<SessionsAddRouteResponse> done) = 0;
  virtual void SetUserMac(const base::Context& ctx, const SessionsSetUserMacRequest& req,
                          rpcutil::UnaryDone<SessionsSetUserMacResponse> done) = 0;
};

// The base of every implementation: a method it does not provide answers UNIMPLEMENTED
// "method <name> not implemented".
class UnimplementedSessionsServer : public SessionsServer {
 public:
  void Create(const base::Context& ctx, const SessionsCreateRequest& req,
              rpcutil::UnaryDone<SessionsCreateResponse> done) override;
  void Connect(const base::Context& ctx, const SessionsConnectRequest& req,
               rpcutil::UnaryDone<SessionsConnectResponse> done) override;
  void Disconnect(const base::Context& ctx, const SessionsDisconnectRequest& req,
                  rpcutil::UnaryDone<SessionsDisconnectResponse> done) override;
  void Delete(const base::Context& ctx, const SessionsDeleteRequest& req,
              rpcutil::UnaryDone<SessionsDeleteResponse> done) override;
  void Disable(const base::Context& ctx, const SessionsDisableRequest& req,
               rpcutil::UnaryDone<SessionsDisableResponse> done) override;
  void Enable(const base::Context& ctx, const SessionsEnableRequest& req,
              rpcutil::UnaryDone<SessionsEnableResponse> done) override;
  void AddDevice(const base::Context& ctx, const SessionsAddDeviceRequest& req,
                 rpcutil::UnaryDone<SessionsAddDeviceResponse> done) override;
  void AddRoute(const base::Context& ctx, const SessionsAddRouteRequest& req,
                rpcutil::UnaryDone<SessionsAddRouteResponse> done) override;
  void SetUserMac(const base::Context& ctx, const SessionsSetUserMacRequest& req,
                  rpcutil::UnaryDone<SessionsSetUserMacResponse> done) override;
};

// Registers impl with the server being built; its methods are called on the framework's
// threads. The returned service must outlive the server.
std::unique_ptr<grpc::Service> RegisterSessionsServer(grpc::ServerBuilder& builder,
                                                      SessionsServer& impl);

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
