// The Auth service of tsy-auth: issues, validates and renews access tokens after asking the
// appliance whether the caller's web session is logged in, whether its user may reach the
// node through the module, and how long a web-UI session lasts.
//
// The session and node checks are made on the user's behalf: over the one per-user HTTP client
// (no client certificate; the same server trust as the certificate connection), with the header
// "Authorization: Token <session id>". The session time-out is asked over the service's own
// certificate connection.
//
// No call holds a thread while the appliance answers: each check is sent without waiting
// (restclient's SendAsync on the HTTP client's multi handle) and read without waiting, and the
// call's next step runs on the shared executor where the answer lands. A call that ends
// (cancelled, past its deadline, the server stopping) aborts its request in flight.
//
// Thread safety: a Server is not changed after construction; its operations may run in any
// number of calls at once. It logs nothing. It must outlive the calls it serves (the RPC
// server's shutdown waits for them).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/timer.h"
#include "cvapi/client.h"
#include "cvapi/omlar/omlar.gen.h"
#include "httputil/http.h"
#include "pellix/tessary/auth.h"
#include "rpcutil/server.h"

namespace tsyauth::server {

// The part of the certificate connection the service uses.
class CertAPI {
 public:
  virtual ~CertAPI() = default;
  // The connection's current main-API client, or nullptr once it is closed.
  virtual std::shared_ptr<omlar::ClientInterface> OMLAR() const = 0;
};

// The certificate connection seen as a CertAPI.
std::shared_ptr<const CertAPI> CertAPIOf(std::shared_ptr<cvapi::Client> client);

// The per-user HTTP client: 300 s per request, no client certificate, no retries, and the
// appliance's server certificate checked as the certificate connection checks it (server name
// from url, insecure, CA file).
base::Result<std::shared_ptr<httputil::Doer>> NewCVUserClient(const std::string& url, bool insecure,
                                                              const std::string& caPath);

struct Config {
  std::string CVAPIURL;    // the main API: "https://" + appliance host + "/api/v3.7/"
  std::string PrivateKey;  // the token signing key
  std::shared_ptr<httputil::Doer> CVUserClient;
  std::shared_ptr<const CertAPI> CVCertAPI;
  base::TimeSource* Time = nullptr;  // the clock of token times; the real one when null
};

class Server final : public pellix::tessary::UnimplementedAuthServer {
 public:
  explicit Server(Config config) : config_(std::move(config)) {}

  // A token for the session's user to reach url through node, after the session and node
  // checks, lasting the appliance's web-UI session time-out.
  void CreateToken(const base::Context& ctx, const pellix::tessary::CreateTokenRequest& req,
                   rpcutil::UnaryDone<pellix::tessary::CreateTokenResponse> done) override;
  // valid true for a token that this service signed and that is within its times; any other
  // token is the call's error. Asks nothing: it answers at once.
  base::Result<pellix::tessary::ValidateTokenResponse> ValidateToken(
      const base::Context& ctx, const pellix::tessary::ValidateTokenRequest& req) override;
  // A new token with the claims of a still-valid one, for the same user's session, once the
  // user's node right has been checked again.
  void RefreshToken(const base::Context& ctx, const pellix::tessary::RefreshTokenRequest& req,
                    rpcutil::UnaryDone<pellix::tessary::RefreshTokenResponse> done) override;

 private:
  // A step's completion: called once, on the shared executor (or at once, before the step
  // returns, when it fails before anything is sent).
  template <typename T>
  using Then = std::function<void(base::Result<T>)>;
  // What a token grants: the user, the node and its address, the target URL.
  struct Grant {
    std::string user, node, address, url;
  };

  base::Result<std::shared_ptr<omlar::Client>> cvUserClient(const std::string& session) const;
  // The session's user name.
  void validSession(const base::Context& ctx, const std::string& session,
                    Then<std::string> done) const;
  // The node, once the session's user may reach it through the module.
  void validNodeRights(const base::Context& ctx, const std::string& node,
                       const std::string& session, Then<omlar::FindNodeByIDResponse> done) const;
  // The web-UI session time-out in minutes.
  void getSessionTimeout(const base::Context& ctx, Then<int64_t> done) const;
  // The time-out, then the signed token of the grant.
  void sign(const base::Context& ctx, Grant grant, Then<std::string> done) const;

  const Config config_;
};

}  // namespace tsyauth::server
