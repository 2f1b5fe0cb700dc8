#include "cmd/tsy-auth/server/server.h"

#include <chrono>

#include "base/io.h"
#include "base/quote.h"
#include "cmd/tsy-auth/token/token.h"
#include "cvapi/http_config.h"
#include "cvapi/restclient/restclient.h"
#include "rpcutil/status.h"

namespace tsyauth::server {
namespace {

using pellix::tessary::CreateTokenRequest;
using pellix::tessary::CreateTokenResponse;
using pellix::tessary::RefreshTokenRequest;
using pellix::tessary::RefreshTokenResponse;
using pellix::tessary::ValidateTokenRequest;
using pellix::tessary::ValidateTokenResponse;

class ClientCertAPI final : public CertAPI {
 public:
  explicit ClientCertAPI(std::shared_ptr<cvapi::Client> c) : c_(std::move(c)) {}
  std::shared_ptr<omlar::ClientInterface> OMLAR() const override { return c_->OMLAR(); }

 private:
  std::shared_ptr<cvapi::Client> c_;
};

// A web-session id goes into a header: one holding a control character (CR and LF among them)
// could add headers of its own, so it is refused before any request is made.
bool HeaderSafe(const std::string& s) {
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7f) return false;
  }
  return true;
}

// An answer read to its end and closed: its status and body.
struct Answer {
  int code = 0;
  std::string status;
  base::Result<std::string> body;
};

Answer Read(httputil::Response& resp) {
  Answer a{resp.status_code, resp.status, base::ReadAll(*resp.body)};
  httputil::DrainAndClose(resp);
  return a;
}

base::Error UnexpectedStatus(const Answer& a) {
  return base::Error("unexpected status: " + a.status);
}

token::KeyFunc KeyOf(const std::string& key) {
  // The service's own key for any token, whatever algorithm its header names.
  return [&key](const token::Token&) -> base::Result<std::string> { return key; };
}

}  // namespace

std::shared_ptr<const CertAPI> CertAPIOf(std::shared_ptr<cvapi::Client> client) {
  return std::make_shared<ClientCertAPI>(std::move(client));
}

base::Result<std::shared_ptr<httputil::Doer>> NewCVUserClient(const std::string& url, bool insecure,
                                                              const std::string& caPath) {
  cvapi::HTTPConfig cfg;
  cfg.URL = url;
  cfg.Insecure = insecure;
  cfg.Timeout = std::chrono::seconds(300);
  cfg.TLS.CA = caPath;
  auto client = cfg.ClientProvider(base::Background());
  if (!client) return base::Err(client.error());
  return std::shared_ptr<httputil::Doer>(std::move(*client));
}

base::Result<std::shared_ptr<omlar::ClientInterface>> Server::cvUserClient(
    const std::string& session) const {
  if (!HeaderSafe(session)) {
    return base::Err(rpcutil::CodeError(grpc::StatusCode::INVALID_ARGUMENT, "invalid session id"));
  }
  std::string value = "Token " + session;
  auto client = omlar::NewClient(
      config_.CVAPIURL,
      {omlar::WithDoer(config_.CVUserClient),
       omlar::WithEditor([value](const base::Context&, httputil::Request& req) -> base::Status {
         req.header.Set("Authorization", value);
         return base::Ok();
       })});
  if (!client) return base::Err(client.error());
  return std::shared_ptr<omlar::ClientInterface>(std::move(*client));
}

base::Result<std::string> Server::validSession(const base::Context& ctx,
                                               const std::string& session) const {
  auto api = cvUserClient(session);
  if (!api) return base::Err(api.error());
  auto resp = (*api)->GetSessionsSessionUid(ctx, "self");
  if (!resp) return base::Err(resp.error());
  Answer a = Read(*resp);
  if (a.code == 404) {
    return base::Err(rpcutil::CodeError(grpc::StatusCode::NOT_FOUND, "session not found"));
  }
  if (a.code != 200) return base::Err(UnexpectedStatus(a));
  if (!a.body) return base::Err(a.body.error());
  auto s = restclient::DecodeBody<omlar::GetSessionResponse>(*a.body);
  if (!s) return base::Err(s.error());
  if (s->State != "authenticated") return base::Err("session is not authenticated");
  // A token names its user; one for nobody is not issued.
  if (!s->User || s->User->empty()) return base::Err("session has no user");
  return *s->User;
}

base::Status Server::validNodeRights(const base::Context& ctx, const std::string& node,
                                     const std::string& session,
                                     omlar::FindNodeByIDResponse& out) const {
  auto api = cvUserClient(session);
  if (!api) return base::Err(api.error());
  auto resp = (*api)->GetNodesId(ctx, node, omlar::GetNodesIdParams{});
  if (!resp) return base::Err(resp.error());
  Answer a = Read(*resp);
  switch (a.code) {
    case 200: {
      if (!a.body) return base::Err(a.body.error());
      auto n = restclient::DecodeBody<omlar::FindNodeByIDResponse>(*a.body);
      if (!n) return base::Err(n.error());
      out = std::move(*n);
      if (!out.Node.Rights.Pellix) {
        return base::Err(
            rpcutil::CodeError(grpc::StatusCode::PERMISSION_DENIED, "permission denied"));
      }
      return base::Ok();
    }
    case 404:
      return base::Err(rpcutil::CodeError(grpc::StatusCode::NOT_FOUND,
                                          "node '" + base::Cut(node) + "' not found"));
    case 403:
      return base::Err(
          rpcutil::CodeError(grpc::StatusCode::PERMISSION_DENIED, "permission denied"));
    default:
      return base::Err(UnexpectedStatus(a));
  }
}

base::Result<int64_t> Server::getSessionTimeout(const base::Context& ctx) const {
  auto api = config_.CVCertAPI->OMLAR();
  if (!api) return base::Err(base::Canceled());
  auto resp = api->GetSystemWebuiSessionTimeout(ctx);
  if (!resp) return base::Err(resp.error());
  Answer a = Read(*resp);
  if (a.code != 200) return base::Err(UnexpectedStatus(a));
  if (!a.body) return base::Err(a.body.error());
  auto t = restclient::DecodeBody<omlar::WebSessionTimeout>(*a.body);
  if (!t) return base::Err(t.error());
  return t->SystemWebuiSessionTimeout.Timeout;
}

base::Result<CreateTokenResponse> Server::CreateToken(const base::Context& ctx,
                                                      const CreateTokenRequest& req) {
  auto user = validSession(ctx, req.session());
  if (!user) return base::Err(user.error());
  omlar::FindNodeByIDResponse node;
  if (auto st = validNodeRights(ctx, req.node(), req.session(), node); !st) {
    return base::Err(st.error());
  }
  auto timeout = getSessionTimeout(ctx);
  if (!timeout) return base::Err(timeout.error());
  auto tok = token::CreateJWT(config_.PrivateKey, *timeout, *user, req.node(),
                              node.Node.CvvpnAddress, req.url(), config_.Time);
  if (!tok) return base::Err(tok.error());
  CreateTokenResponse resp;
  resp.set_token(std::move(*tok));
  return resp;
}

base::Result<ValidateTokenResponse> Server::ValidateToken(const base::Context&,
                                                          const ValidateTokenRequest& req) {
  auto claims = token::ParseJWT(req.token(), KeyOf(config_.PrivateKey), config_.Time);
  if (!claims) return base::Err(claims.error());
  ValidateTokenResponse resp;
  resp.set_valid(true);
  return resp;
}

base::Result<RefreshTokenResponse> Server::RefreshToken(const base::Context& ctx,
                                                        const RefreshTokenRequest& req) {
  auto claims = token::ParseJWT(req.token(), KeyOf(config_.PrivateKey), config_.Time);
  if (!claims) return base::Err(claims.error());
  auto user = validSession(ctx, req.session());
  if (!user) return base::Err(user.error());
  if (*user != claims->Subject) return base::Err("Sessions do not match user");
  // The node right is asked again: a user who lost it gets no renewed token.
  omlar::FindNodeByIDResponse node;
  if (auto st = validNodeRights(ctx, claims->Audience, req.session(), node); !st) {
    return base::Err(st.error());
  }
  auto timeout = getSessionTimeout(ctx);
  if (!timeout) return base::Err(timeout.error());
  auto tok = token::CreateJWT(config_.PrivateKey, *timeout, claims->Subject, claims->Audience,
                              claims->Address, claims->URL, config_.Time);
  if (!tok) return base::Err(tok.error());
  RefreshTokenResponse resp;
  resp.set_token(std::move(*tok));
  return resp;
}

}  // namespace tsyauth::server
