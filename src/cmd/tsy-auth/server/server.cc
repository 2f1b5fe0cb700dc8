#include "cmd/tsy-auth/server/server.h"

#include <chrono>
#include <utility>

#include "base/quote.h"
#include "cvapi/http_config.h"
#include "cvapi/restclient/restclient.h"
#include "pellix/tessary/token/token.h"
#include "rpcutil/status.h"

namespace tsyauth::server {

namespace token = pellix::tessary::token;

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

// Sends a request made by one of the client's builders and reads its whole answer, holding no
// thread meanwhile; done runs on the shared executor. A transport failure is done's error,
// unchanged. The body is read within the JSON answers' bound (restclient::kMaxAnswerBytes):
// a longer one is not read on, and its error is the body's.
void Ask(const restclient::ClientBase& client, const base::Context& ctx,
         base::Result<httputil::Request> built, std::function<void(base::Result<Answer>)> done) {
  client.SendAsync(
      ctx, std::move(built), {}, [done = std::move(done)](base::Result<httputil::Response> resp) {
        if (!resp) return done(base::Err(resp.error()));
        Answer head{resp->status_code, resp->status, ""};
        restclient::ReadAnswerAsync(std::move(*resp), [head, done](base::Result<std::string> body) {
          Answer a = head;
          a.body = std::move(body);
          done(std::move(a));
        });
      });
}

base::Error UnexpectedStatus(const Answer& a) {
  return base::Error("unexpected status: " + a.status);
}

// The session check's answer: the user name of a logged-in session.
base::Result<std::string> SessionUser(const Answer& a) {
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

// The node check's answer for the node id as the request gave it: the node, when the user has
// the module's right on it.
base::Result<omlar::FindNodeByIDResponse> NodeRights(const Answer& a, const std::string& node) {
  switch (a.code) {
    case 200: {
      if (!a.body) return base::Err(a.body.error());
      auto n = restclient::DecodeBody<omlar::FindNodeByIDResponse>(*a.body);
      if (!n) return base::Err(n.error());
      if (!n->Node.Rights.Pellix) {
        return base::Err(
            rpcutil::CodeError(grpc::StatusCode::PERMISSION_DENIED, "permission denied"));
      }
      return std::move(*n);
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

// The time-out check's answer: minutes.
base::Result<int64_t> SessionTimeout(const Answer& a) {
  if (a.code != 200) return base::Err(UnexpectedStatus(a));
  if (!a.body) return base::Err(a.body.error());
  auto t = restclient::DecodeBody<omlar::WebSessionTimeout>(*a.body);
  if (!t) return base::Err(t.error());
  return t->SystemWebuiSessionTimeout.Timeout;
}

// The completion of a step that gives a token, answering the call with it.
template <typename Resp>
std::function<void(base::Result<std::string>)> AnswerToken(rpcutil::UnaryDone<Resp> done) {
  return [done](base::Result<std::string> tok) {
    if (!tok) return done(base::Err(tok.error()));
    Resp resp;
    resp.set_token(std::move(*tok));
    done(std::move(resp));
  };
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

base::Result<std::shared_ptr<omlar::Client>> Server::cvUserClient(
    const std::string& session) const {
  if (!HeaderSafe(session)) {
    return base::Err(rpcutil::CodeError(grpc::StatusCode::INVALID_ARGUMENT, "invalid session id"));
  }
  std::string value = "Token " + session;
  return omlar::NewClient(
      config_.CVAPIURL,
      {omlar::WithDoer(config_.CVUserClient),
       omlar::WithEditor([value](const base::Context&, httputil::Request& req) -> base::Status {
         req.header.Set("Authorization", value);
         return base::Ok();
       })});
}

void Server::validSession(const base::Context& ctx, const std::string& session,
                          Then<std::string> done) const {
  auto api = cvUserClient(session);
  if (!api) return done(base::Err(api.error()));
  Ask(**api, ctx, omlar::NewGetSessionsSessionUidRequest((*api)->Server(), "self"),
      [done](base::Result<Answer> a) {
        if (!a) return done(base::Err(a.error()));
        done(SessionUser(*a));
      });
}

void Server::validNodeRights(const base::Context& ctx, const std::string& node,
                             const std::string& session,
                             Then<omlar::FindNodeByIDResponse> done) const {
  auto api = cvUserClient(session);
  if (!api) return done(base::Err(api.error()));
  Ask(**api, ctx, omlar::NewGetNodesIdRequest((*api)->Server(), node, omlar::GetNodesIdParams{}),
      [node, done](base::Result<Answer> a) {
        if (!a) return done(base::Err(a.error()));
        done(NodeRights(*a, node));
      });
}

void Server::getSessionTimeout(const base::Context& ctx, Then<int64_t> done) const {
  auto api = config_.CVCertAPI->OMLAR();
  if (!api) return done(base::Err(base::Canceled()));
  const restclient::ClientBase* base = restclient::BaseOf(*api);
  if (base == nullptr) {
    return done(base::Err("the certificate connection's client cannot send without waiting"));
  }
  // The client is kept until the answer: its connection state is the one asked.
  Ask(*base, ctx, omlar::NewGetSystemWebuiSessionTimeoutRequest(base->Server()),
      [api, done](base::Result<Answer> a) {
        if (!a) return done(base::Err(a.error()));
        done(SessionTimeout(*a));
      });
}

void Server::sign(const base::Context& ctx, Grant grant, Then<std::string> done) const {
  getSessionTimeout(ctx, [this, grant = std::move(grant), done](base::Result<int64_t> timeout) {
    if (!timeout) return done(base::Err(timeout.error()));
    done(token::CreateJWT(config_.PrivateKey, *timeout, grant.user, grant.node, grant.address,
                          grant.url, config_.Time));
  });
}

// g++ 12 reports the error of a Result handed through std::function as maybe uninitialized in
// the optimised build (the same false warning the sanitizer builds turn off everywhere).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

// The steps copy what they need of the request: they outlive this function.
void Server::CreateToken(const base::Context& ctx, const CreateTokenRequest& req,
                         rpcutil::UnaryDone<CreateTokenResponse> done) {
  auto answer = AnswerToken(std::move(done));
  validSession(ctx, req.session(), [this, ctx, req, answer](base::Result<std::string> user) {
    if (!user) return answer(base::Err(user.error()));
    validNodeRights(
        ctx, req.node(), req.session(),
        [this, ctx, req, user = *user, answer](base::Result<omlar::FindNodeByIDResponse> node) {
          if (!node) return answer(base::Err(node.error()));
          sign(ctx, Grant{user, req.node(), node->Node.CvvpnAddress, req.url()}, answer);
        });
  });
}

base::Result<ValidateTokenResponse> Server::ValidateToken(const base::Context&,
                                                          const ValidateTokenRequest& req) {
  auto claims = token::ParseJWT(req.token(), KeyOf(config_.PrivateKey), config_.Time);
  if (!claims) return base::Err(claims.error());
  ValidateTokenResponse resp;
  resp.set_valid(true);
  return resp;
}

void Server::RefreshToken(const base::Context& ctx, const RefreshTokenRequest& req,
                          rpcutil::UnaryDone<RefreshTokenResponse> done) {
  auto answer = AnswerToken(std::move(done));
  auto claims = token::ParseJWT(req.token(), KeyOf(config_.PrivateKey), config_.Time);
  if (!claims) return answer(base::Err(claims.error()));
  validSession(ctx, req.session(),
               [this, ctx, session = req.session(), c = std::move(*claims),
                answer](base::Result<std::string> user) {
                 if (!user) return answer(base::Err(user.error()));
                 if (*user != c.Subject) return answer(base::Err("Sessions do not match user"));
                 // The node right is asked again: a user who lost it gets no renewed token.
                 validNodeRights(
                     ctx, c.Audience, session,
                     [this, ctx, c, answer](base::Result<omlar::FindNodeByIDResponse> node) {
                       if (!node) return answer(base::Err(node.error()));
                       sign(ctx, Grant{c.Subject, c.Audience, c.Address, c.URL}, answer);
                     });
               });
}

#pragma GCC diagnostic pop

}  // namespace tsyauth::server
