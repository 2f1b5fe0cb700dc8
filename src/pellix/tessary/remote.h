// The Remote service of a node: the HTTP tunnel (HttpProxy, HttpStream), nmap scans and the
// Guacamole and web-terminal sessions.
//
// Thread safety: clients may be used from any number of tasks at once, each call and stream
// independent; on one stream one task may send while another receives. The server's handlers
// complete as RemoteServer says (rpcutil/server.h).
#pragma once

#include <google/protobuf/empty.pb.h>
#include <grpcpp/channel.h>
#include <grpcpp/impl/codegen/service_type.h>
#include <grpcpp/server_builder.h>

#include <functional>
#include <memory>

#include "base/context.h"
#include "base/error.h"
#include "pellix/tessary/models.pb.h"
#include "pellix/tessary/remote.grpc.pb.h"
#include "pellix/tessary/remote.pb.h"
#include "rpcutil/client.h"
#include "rpcutil/server.h"

namespace pellix::tessary {

using Empty = google::protobuf::Empty;

// The caller's end of one HttpStream call.
using Remote_HttpStreamClient = rpcutil::ClientBidiStream<HttpStream_Request, HttpStream_Response>;

// The methods of Remote besides the tunnel's two, which RemoteTunnelHandlers serve. The scan and
// the session changes wait on something outside the call (nmap, the session controllers): they
// return at once and complete through done, from any thread. List and Get answer at once on the
// framework's thread and must not block.
class RemoteServer {
 public:
  virtual ~RemoteServer() = default;
  virtual void NmapScan(const base::Context& ctx, const NmapScan_Request& req,
                        rpcutil::UnaryDone<NmapScan_Response> done) = 0;
  virtual base::Result<ListGuacamoleSessionsResponse> ListGuacamoleSessions(
      const base::Context& ctx, const Empty& req) = 0;
  virtual base::Result<GuacamoleSession> GetGuacamoleSession(
      const base::Context& ctx, const GetGuacamoleSessionRequest& req) = 0;
  virtual void CreateGuacamoleSession(const base::Context& ctx,
                                      const CreateGuacamoleSessionRequest& req,
                                      rpcutil::UnaryDone<GuacamoleSession> done) = 0;
  virtual void UpdateGuacamoleSession(const base::Context& ctx,
                                      const UpdateGuacamoleSessionRequest& req,
                                      rpcutil::UnaryDone<GuacamoleSession> done) = 0;
  virtual void DeleteGuacamoleSession(const base::Context& ctx,
                                      const DeleteGuacamoleSessionRequest& req,
                                      rpcutil::UnaryDone<Empty> done) = 0;
  virtual base::Result<ListSshttydSessionsResponse> ListSshttydSessions(const base::Context& ctx,
                                                                        const Empty& req) = 0;
  virtual base::Result<SshttydSession> GetSshttydSession(const base::Context& ctx,
                                                         const GetSshttydSessionRequest& req) = 0;
  virtual void CreateSshttydSession(const base::Context& ctx,
                                    const CreateSshttydSessionRequest& req,
                                    rpcutil::UnaryDone<SshttydSession> done) = 0;
  virtual void UpdateSshttydSession(const base::Context& ctx,
                                    const UpdateSshttydSessionRequest& req,
                                    rpcutil::UnaryDone<SshttydSession> done) = 0;
  virtual void DeleteSshttydSession(const base::Context& ctx,
                                    const DeleteSshttydSessionRequest& req,
                                    rpcutil::UnaryDone<Empty> done) = 0;
};

// The base of every implementation: a method it does not provide answers UNIMPLEMENTED
// "method <name> not implemented".
class UnimplementedRemoteServer : public RemoteServer {
 public:
  void NmapScan(const base::Context& ctx, const NmapScan_Request& req,
                rpcutil::UnaryDone<NmapScan_Response> done) override;
  base::Result<ListGuacamoleSessionsResponse> ListGuacamoleSessions(const base::Context& ctx,
                                                                    const Empty& req) override;
  base::Result<GuacamoleSession> GetGuacamoleSession(
      const base::Context& ctx, const GetGuacamoleSessionRequest& req) override;
  void CreateGuacamoleSession(const base::Context& ctx, const CreateGuacamoleSessionRequest& req,
                              rpcutil::UnaryDone<GuacamoleSession> done) override;
  void UpdateGuacamoleSession(const base::Context& ctx, const UpdateGuacamoleSessionRequest& req,
                              rpcutil::UnaryDone<GuacamoleSession> done) override;
  void DeleteGuacamoleSession(const base::Context& ctx, const DeleteGuacamoleSessionRequest& req,
                              rpcutil::UnaryDone<Empty> done) override;
  base::Result<ListSshttydSessionsResponse> ListSshttydSessions(const base::Context& ctx,
                                                                const Empty& req) override;
  base::Result<SshttydSession> GetSshttydSession(const base::Context& ctx,
                                                 const GetSshttydSessionRequest& req) override;
  void CreateSshttydSession(const base::Context& ctx, const CreateSshttydSessionRequest& req,
                            rpcutil::UnaryDone<SshttydSession> done) override;
  void UpdateSshttydSession(const base::Context& ctx, const UpdateSshttydSessionRequest& req,
                            rpcutil::UnaryDone<SshttydSession> done) override;
  void DeleteSshttydSession(const base::Context& ctx, const DeleteSshttydSessionRequest& req,
                            rpcutil::UnaryDone<Empty> done) override;
};

// Handlers that serve the tunnel methods on the framework's callback API (no thread held while
// a call waits). HttpProxy gets its request parsed, as the other unary methods do (bytes that
// are no request are answered INVALID_ARGUMENT and it is not called), and completes through
// done, from any thread; HttpStream gives the call's reactor. An absent handler's method answers
// UNIMPLEMENTED "method <name> not implemented" (HttpStream without sending a message). A
// handler is called on the framework's thread and must not block.
struct RemoteTunnelHandlers {
  std::function<void(const base::Context&, const HttpProxy_Request&,
                     rpcutil::UnaryDone<HttpProxy_Response>)>
      HttpProxy;
  std::function<grpc::ServerBidiReactor<HttpStream_Request, HttpStream_Response>*(
      grpc::CallbackServerContext*)>
      HttpStream;
};

// Registers impl with the server being built, the tunnel methods with tunnel's handlers.
// The returned service must outlive the server.
std::unique_ptr<grpc::Service> RegisterRemoteServer(grpc::ServerBuilder& builder,
                                                    RemoteServer& impl,
                                                    RemoteTunnelHandlers tunnel = {});

class RemoteClient {
 public:
  virtual ~RemoteClient() = default;
  // Each unary call answers the response or the call's error (its status and message).
  virtual base::Result<HttpProxy_Response> HttpProxy(const base::Context& ctx,
                                                     const HttpProxy_Request& req,
                                                     const rpcutil::CallOptions& opts = {}) = 0;
  // Opens a stream bound to ctx (its end cancels the call). Fails only when the stream cannot
  // be opened; nothing is sent before the first Send.
  virtual base::Result<std::unique_ptr<Remote_HttpStreamClient>> HttpStream(
      const base::Context& ctx, const rpcutil::CallOptions& opts = {}) = 0;
  virtual base::Result<NmapScan_Response> NmapScan(const base::Context& ctx,
                                                   const NmapScan_Request& req,
                                                   const rpcutil::CallOptions& opts = {}) = 0;
  virtual base::Result<ListGuacamoleSessionsResponse> ListGuacamoleSessions(
      const base::Context& ctx, const Empty& req, const rpcutil::CallOptions& opts = {}) = 0;
  virtual base::Result<GuacamoleSession> GetGuacamoleSession(
      const base::Context& ctx, const GetGuacamoleSessionRequest& req,
      const rpcutil::CallOptions& opts = {}) = 0;
  virtual base::Result<GuacamoleSession> CreateGuacamoleSession(
      const base::Context& ctx, const CreateGuacamoleSessionRequest& req,
      const rpcutil::CallOptions& opts = {}) = 0;
  virtual base::Result<GuacamoleSession> UpdateGuacamoleSession(
      const base::Context& ctx, const UpdateGuacamoleSessionRequest& req,
      const rpcutil::CallOptions& opts = {}) = 0;
  virtual base::Result<Empty> DeleteGuacamoleSession(const base::Context& ctx,
                                                     const DeleteGuacamoleSessionRequest& req,
                                                     const rpcutil::CallOptions& opts = {}) = 0;
  virtual base::Result<ListSshttydSessionsResponse> ListSshttydSessions(
      const base::Context& ctx, const Empty& req, const rpcutil::CallOptions& opts = {}) = 0;
  virtual base::Result<SshttydSession> GetSshttydSession(const base::Context& ctx,
                                                         const GetSshttydSessionRequest& req,
                                                         const rpcutil::CallOptions& opts = {}) = 0;
  virtual base::Result<SshttydSession> CreateSshttydSession(
      const base::Context& ctx, const CreateSshttydSessionRequest& req,
      const rpcutil::CallOptions& opts = {}) = 0;
  virtual base::Result<SshttydSession> UpdateSshttydSession(
      const base::Context& ctx, const UpdateSshttydSessionRequest& req,
      const rpcutil::CallOptions& opts = {}) = 0;
  virtual base::Result<Empty> DeleteSshttydSession(const base::Context& ctx,
                                                   const DeleteSshttydSessionRequest& req,
                                                   const rpcutil::CallOptions& opts = {}) = 0;
};

std::unique_ptr<RemoteClient> NewRemoteClient(std::shared_ptr<grpc::ChannelInterface> channel);

}  // namespace pellix::tessary
