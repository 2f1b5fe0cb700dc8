#include "pellix/tessary/auth.h"

#include "rpcutil/glue.h"
#include "rpcutil/status.h"

namespace pellix::tessary {

void UnimplementedAuthServer::CreateToken(const base::Context&, const CreateTokenRequest&,
                                          rpcutil::UnaryDone<CreateTokenResponse> done) {
  done(base::Err(rpcutil::Unimplemented("CreateToken")));
}
void UnimplementedAuthServer::RefreshToken(const base::Context&, const RefreshTokenRequest&,
                                           rpcutil::UnaryDone<RefreshTokenResponse> done) {
  done(base::Err(rpcutil::Unimplemented("RefreshToken")));
}
base::Result<ValidateTokenResponse> UnimplementedAuthServer::ValidateToken(
    const base::Context&, const ValidateTokenRequest&) {
  return base::Err(rpcutil::Unimplemented("ValidateToken"));
}

namespace {

// Every method is registered raw and parses its request itself, so that a request that does not
// parse is answered INVALID_ARGUMENT (rpcutil::ServeUnaryParsedAsync).
using RawService =
    Auth::WithRawCallbackMethod_CreateToken<Auth::WithRawCallbackMethod_ValidateToken<
        Auth::WithRawCallbackMethod_RefreshToken<Auth::Service>>>;

class AuthService final : public RawService {
 public:
  explicit AuthService(AuthServer& impl) : impl_(impl) {}
  RPCUTIL_SERVE_UNARY_PARSED_ASYNC(CreateToken, CreateTokenRequest, CreateTokenResponse)
  // Asked once per proxied request and pure computation: served on the framework's thread.
  RPCUTIL_SERVE_UNARY_PARSED_INLINE(ValidateToken, ValidateTokenRequest, ValidateTokenResponse)
  RPCUTIL_SERVE_UNARY_PARSED_ASYNC(RefreshToken, RefreshTokenRequest, RefreshTokenResponse)

 private:
  AuthServer& impl_;
};

class GrpcAuthClient final : public AuthClient {
 public:
  explicit GrpcAuthClient(std::shared_ptr<grpc::ChannelInterface> channel)
      : stub_(Auth::NewStub(std::move(channel))) {}
  RPCUTIL_CALL_UNARY(CreateToken, CreateTokenRequest, CreateTokenResponse)
  RPCUTIL_CALL_UNARY(ValidateToken, ValidateTokenRequest, ValidateTokenResponse)
  RPCUTIL_CALL_UNARY(RefreshToken, RefreshTokenRequest, RefreshTokenResponse)

 private:
  std::unique_ptr<Auth::Stub> stub_;
};

}  // namespace

std::unique_ptr<grpc::Service> RegisterAuthServer(grpc::ServerBuilder& builder, AuthServer& impl) {
  auto service = std::make_unique<AuthService>(impl);
  builder.RegisterService(service.get());
  return service;
}

std::unique_ptr<AuthClient> NewAuthClient(std::shared_ptr<grpc::ChannelInterface> channel) {
  return std::make_unique<GrpcAuthClient>(std::move(channel));
}

base::Status ValidToken(AuthClient& client, const base::Context& ctx, const std::string& token) {
  ValidateTokenRequest req;
  req.set_token(token);
  auto resp = client.ValidateToken(ctx, req);
  if (!resp) return base::Err(resp.error());
  if (!resp->valid()) {
    std::string text = "tessary.ValidateToken token not valid";
    if (!resp->reason().empty()) text += ": " + resp->reason();
    return base::Err(text, base::ErrorKind::kInvalidArgument);
  }
  return base::Ok();
}

}  // namespace pellix::tessary
