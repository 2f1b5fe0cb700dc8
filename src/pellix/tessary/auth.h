// The Auth service: issues, checks and renews access tokens (served by the token service, called
// by the device web proxy).
//
// Thread safety: clients may be used from any number of tasks at once. The server holds no
// thread while a call waits: CreateToken and RefreshToken answer through their completion, and
// ValidateToken, which only computes, runs on the RPC framework's own thread (rpcutil/server.h).
#pragma once

#include <grpcpp/channel.h>
#include <grpcpp/impl/codegen/service_type.h>
#include <grpcpp/server_builder.h>

#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "pellix/tessary/auth.grpc.pb.h"
#include "pellix/tessary/auth.pb.h"
#include "rpcutil/client.h"
#include "rpcutil/server.h"

namespace pellix::tessary {

class AuthServer {
 public:
  virtual ~AuthServer() = default;
  // These two ask the appliance: they return at once and answer through done, now or later,
  // from any thread; req stays valid until done is called.
  virtual void CreateToken(const base::Context& ctx, const CreateTokenRequest& req,
                           rpcutil::UnaryDone<CreateTokenResponse> done) = 0;
  virtual void RefreshToken(const base::Context& ctx, const RefreshTokenRequest& req,
                            rpcutil::UnaryDone<RefreshTokenResponse> done) = 0;
  // Runs on the RPC framework's own thread (it is asked once per proxied request): it must not
  // block.
  virtual base::Result<ValidateTokenResponse> ValidateToken(const base::Context& ctx,
                                                            const ValidateTokenRequest& req) = 0;
};

// The base of every implementation: a method it does not provide answers UNIMPLEMENTED
// "method <name> not implemented".
class UnimplementedAuthServer : public AuthServer {
 public:
  void CreateToken(const base::Context& ctx, const CreateTokenRequest& req,
                   rpcutil::UnaryDone<CreateTokenResponse> done) override;
  void RefreshToken(const base::Context& ctx, const RefreshTokenRequest& req,
                    rpcutil::UnaryDone<RefreshTokenResponse> done) override;
  base::Result<ValidateTokenResponse> ValidateToken(const base::Context& ctx,
                                                    const ValidateTokenRequest& req) override;
};

// Registers impl with the server being built. The returned service must outlive the server, and
// impl must outlive every call (the server's shutdown waits for them).
std::unique_ptr<grpc::Service> RegisterAuthServer(grpc::ServerBuilder& builder, AuthServer& impl);

class AuthClient {
 public:
  virtual ~AuthClient() = default;
  // Each call answers the response or the call's error (its status and message), never both.
  virtual base::Result<CreateTokenResponse> CreateToken(const base::Context& ctx,
                                                        const CreateTokenRequest& req,
                                                        const rpcutil::CallOptions& opts = {}) = 0;
  virtual base::Result<ValidateTokenResponse> ValidateToken(
      const base::Context& ctx, const ValidateTokenRequest& req,
      const rpcutil::CallOptions& opts = {}) = 0;
  virtual base::Result<RefreshTokenResponse> RefreshToken(
      const base::Context& ctx, const RefreshTokenRequest& req,
      const rpcutil::CallOptions& opts = {}) = 0;
};

std::unique_ptr<AuthClient> NewAuthClient(std::shared_ptr<grpc::ChannelInterface> channel);

// Asks whether a token is good: only a call that succeeded with an answer whose valid is true
// passes; a failed call gives its error, an answer with valid false the error
// "tessary.ValidateToken token not valid" (with ": " and the reason when the answer gives one).
base::Status ValidToken(AuthClient& client, const base::Context& ctx, const std::string& token);

}  // namespace pellix::tessary
