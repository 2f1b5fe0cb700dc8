#include "cmd/tsy-auth/server/server.h"

#include <openssl/evp.h>
#include <strings.h>

#include <functional>
#include <future>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/manual_time.h"
#include "cvapi/http_config.h"
#include "fakes/fake_appliance.h"
#include "pellix/tessary/token/token.h"
#include "pellix/tessary/token/token_testutil.h"
#include "rpcutil/status.h"
#include "rpcutil/testutil/await.h"
#include "rpcutil/testutil/loopback.h"

namespace tsyauth::server {
namespace {

using namespace std::chrono_literals;
using grpc::StatusCode;
using nlohmann::json;
namespace token = pellix::tessary::token;

const std::string kKey = "server-test-signing-key";
constexpr int64_t kNow = 1700000000;
constexpr const char* kSessions = "/api/v3.7/sessions/self";
constexpr const char* kTimeout = "/api/v3.7/system/webui_session_timeout";

std::string NodePath(const std::string& id) { return "/api/v3.7/nodes/" + id; }

// The headers of a logged request with this name.
std::vector<std::string> Headers(const json& entry, const char* name) {
  std::vector<std::string> out;
  for (const auto& h : entry["headers"]) {
    if (strcasecmp(h[0].get<std::string>().c_str(), name) == 0) out.push_back(h[1]);
  }
  return out;
}

std::vector<std::string> Targets(const json& log) {
  std::vector<std::string> out;
  for (const auto& e : log) out.push_back(e["target"]);
  return out;
}

class ServerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto fa = fakes::FakeAppliance::Start({.client_certs_required = false});
    if (fa) fa_ = fa->release();
  }
  static void TearDownTestSuite() {
    delete fa_;
    fa_ = nullptr;
  }

  void SetUp() override {
    ASSERT_NE(fa_, nullptr) << "fake appliance did not start";
    Seed();

    cvapi::HTTPConfig http;
    http.Retry = [](const httputil::Request&) { return true; };
    http.URL = fa_->URL();
    http.Timeout = 30s;
    http.TLS = {fa_->Cert("client.crt"), fa_->Cert("client.key"), fa_->Cert("ca.crt")};
    cvapi::Config cfg;
    cfg.Context = base::Background();
    cfg.BaseURL = fa_->URL();
    cfg.GracePeriod = 10s;
    cfg.ClientProvider = [http](const base::Context& c) { return http.ClientProvider(c); };
    auto conn = cvapi::Client::New(cfg);
    ASSERT_TRUE(conn) << conn.error().Text();
    conn_ = *conn;
    auto user = NewCVUserClient(fa_->URL(), false, fa_->Cert("ca.crt"));
    ASSERT_TRUE(user) << user.error().Text();
    server_.emplace(Config{fa_->URL() + "/api/v3.7/", kKey, *user, CertAPIOf(conn_), &time_});
  }

  // Nodes, sessions, rights and the time-out, and an empty request log.
  void Seed() {
    ASSERT_TRUE(fa_->Reset());
    ASSERT_TRUE(fa_->Put("/nodes", json::array({
                                       {{"id", "n1"}, {"cvvpn_address", "10.8.0.1"}},
                                       {{"id", "n2"}, {"cvvpn_address", "10.8.0.2"}},
                                       {{"id", "n3"}, {"cvvpn_address", "10.8.0.3"}},
                                       {{"id", "a/b"}, {"cvvpn_address", "10.8.0.9"}},
                                   })));
    ASSERT_TRUE(
        fa_->Put("/sessions", {
                                  {"s-alice", {{"state", "authenticated"}, {"user", "alice"}}},
                                  {"s-bob", {{"state", "authenticated"}, {"user", "bob"}}},
                                  {"s-anon", {{"state", "authenticated"}}},
                                  {"s-empty", {{"state", "authenticated"}, {"user", ""}}},
                                  {"s-cap", {{"state", "Authenticated"}, {"user", "alice"}}},
                                  {"s-out", {{"state", "unauthenticated"}, {"user", "alice"}}},
                              }));
    SetRights(true);
    ASSERT_TRUE(fa_->Put("/webui_timeout", {{"timeout", 45}}));
  }

  void TearDown() override {
    if (conn_) (void)conn_->Close();
  }

  void SetRights(bool n1) {
    ASSERT_TRUE(fa_->Put("/rights", {{"alice",
                                      {{"n1", {{"pellix", n1}, {"modify", true}}},
                                       {"n2", {{"pellix", false}}},
                                       {"a/b", {{"pellix", true}}}}},
                                     {"bob", {{"n1", {{"pellix", true}}}}}}));
  }

  base::Result<std::string> Create(const std::string& session, const std::string& node,
                                   const std::string& url = "https://192.168.1.5/") {
    pellix::tessary::CreateTokenRequest req;
    req.set_session(session);
    req.set_node(node);
    req.set_url(url);
    auto r = rpcutil::Await(*server_, &Server::CreateToken, base::Background(), req);
    if (!r) return base::Err(r.error());
    return r->token();
  }

  base::Result<std::string> Refresh(const std::string& session, const std::string& tok) {
    pellix::tessary::RefreshTokenRequest req;
    req.set_session(session);
    req.set_token(tok);
    auto r = rpcutil::Await(*server_, &Server::RefreshToken, base::Background(), req);
    if (!r) return base::Err(r.error());
    return r->token();
  }

  base::Status Validate(const std::string& tok) {
    pellix::tessary::ValidateTokenRequest req;
    req.set_token(tok);
    auto r = server_->ValidateToken(base::Background(), req);
    if (!r) return base::Err(r.error());
    if (!r->valid() || !r->reason().empty()) return base::Err("answered without valid");
    return base::Ok();
  }

  json Log() {
    auto r = fa_->Requests();
    return r ? *r : json::array();
  }

  static fakes::FakeAppliance* fa_;
  base::ManualTime time_{base::SysTime(std::chrono::seconds(kNow))};
  std::shared_ptr<cvapi::Client> conn_;
  std::optional<Server> server_;
};

fakes::FakeAppliance* ServerTest::fa_ = nullptr;

TEST_F(ServerTest, CreateTokenClaimsAndRequests) {
  auto tok = Create("s-alice", "n1", "https://192.168.1.5:8443/login?a=1&b=2");
  ASSERT_TRUE(tok) << tok.error().Text();
  auto c = token::ParseJWT(
      *tok, [](const token::Token&) -> base::Result<std::string> { return kKey; }, &time_);
  ASSERT_TRUE(c) << c.error().Text();
  EXPECT_EQ(c->Subject, "alice");
  EXPECT_EQ(c->Audience, "n1");
  EXPECT_EQ(c->Address, "10.8.0.1");
  EXPECT_EQ(c->URL, "https://192.168.1.5:8443/login?a=1&b=2");
  EXPECT_EQ(c->Issuer, "Vantrel");
  EXPECT_EQ(c->IssuedAt, kNow);
  EXPECT_EQ(c->NotBefore, kNow);
  EXPECT_EQ(c->ExpiresAt, kNow + 45 * 60);
  EXPECT_TRUE(Validate(*tok));

  json log = Log();
  ASSERT_EQ(Targets(log), (std::vector<std::string>{kSessions, NodePath("n1"), kTimeout}));
  // The two checks on the user's behalf carry the session and no certificate; the time-out is
  // asked with the certificate and no session.
  for (int i : {0, 1}) {
    EXPECT_EQ(Headers(log[i], "Authorization"), std::vector<std::string>{"Token s-alice"}) << i;
    EXPECT_TRUE(log[i]["client_cert"].is_null()) << i;
  }
  EXPECT_TRUE(Headers(log[2], "Authorization").empty());
  EXPECT_EQ(log[2]["client_cert"], "pellix-client");

  // An empty target URL is carried as it is; a node id with "/" is one path segment.
  ASSERT_TRUE(fa_->ClearRequests());
  auto other = Create("s-alice", "a/b", "");
  ASSERT_TRUE(other) << other.error().Text();
  EXPECT_EQ(token::ParseJWT(*other)->URL, "");
  size_t dot = other->find('.');
  auto text = token::DecodeSegment(other->substr(dot + 1, other->rfind('.') - dot - 1));
  EXPECT_NE(text->find(R"("url":"")"), std::string::npos) << *text;
  EXPECT_EQ(token::ParseJWT(*other)->Audience, "a/b");
  log = Log();
  EXPECT_EQ(Targets(log)[1], "/api/v3.7/nodes/a%2Fb");
}

TEST_F(ServerTest, UserClientIsBuiltOnceAndReused) {
  ASSERT_TRUE(Create("s-alice", "n1"));
  ASSERT_TRUE(Create("s-bob", "n1"));
  std::set<std::string> user_peers, cert_peers;
  for (const auto& e : Log()) {
    (e["client_cert"].is_null() ? user_peers : cert_peers).insert(e["peer"].get<std::string>());
  }
  // Four checks for two sessions over one kept connection.
  EXPECT_EQ(user_peers.size(), 1u);
  EXPECT_EQ(cert_peers.size(), 1u);
  EXPECT_NE(*user_peers.begin(), *cert_peers.begin());
}

TEST_F(ServerTest, CreateTokenErrors) {
  struct Case {
    std::string name;
    std::function<void()> setup;
    std::string session, node;
    StatusCode code;
    std::string message;  // exact, or contained when it starts with "~"
    std::vector<std::string> targets;
  };
  auto script = [](std::string path, json answer) {
    return [path, answer] { ASSERT_TRUE(fa_->Script({{"path", path}, {"responses", {answer}}})); };
  };
  auto none = [] {};
  std::vector<std::string> session_only = {kSessions};
  std::vector<std::string> to_node = {kSessions, NodePath("n1")};
  std::vector<std::string> all = {kSessions, NodePath("n1"), kTimeout};
  std::vector<Case> cases = {
      {"unknown session", none, "s-nope", "n1", StatusCode::NOT_FOUND, "session not found",
       session_only},
      {"state with a capital", none, "s-cap", "n1", StatusCode::UNKNOWN,
       "session is not authenticated", session_only},
      {"logged out", none, "s-out", "n1", StatusCode::UNKNOWN, "session is not authenticated",
       session_only},
      {"session 401", script(kSessions, {{"status", 401}}), "s-alice", "n1", StatusCode::UNKNOWN,
       "unexpected status: 401 Unauthorized", session_only},
      {"session 403", script(kSessions, {{"status", 403}}), "s-alice", "n1", StatusCode::UNKNOWN,
       "unexpected status: 403 Forbidden", session_only},
      {"session not JSON", script(kSessions, {{"status", 200}, {"body", "<html>"}}), "s-alice",
       "n1", StatusCode::UNKNOWN, "invalid JSON input", session_only},
      {"session state not text", script(kSessions, {{"status", 200}, {"json", {{"state", 1}}}}),
       "s-alice", "n1", StatusCode::UNKNOWN, "~json: cannot unmarshal number", session_only},
      {"session without user", none, "s-anon", "n1", StatusCode::UNKNOWN, "session has no user",
       session_only},
      {"session with empty user", none, "s-empty", "n1", StatusCode::UNKNOWN, "session has no user",
       session_only},
      {"session id with CR LF",
       none,
       "s-alice\r\nX-Injected: 1",
       "n1",
       StatusCode::INVALID_ARGUMENT,
       "invalid session id",
       {}},
      {"session id with NUL",
       none,
       std::string("s-alice\0", 8),
       "n1",
       StatusCode::INVALID_ARGUMENT,
       "invalid session id",
       {}},
      {"node without rights",
       none,
       "s-alice",
       "n3",
       StatusCode::PERMISSION_DENIED,
       "permission denied",
       {kSessions, NodePath("n3")}},
      {"node right false",
       none,
       "s-alice",
       "n2",
       StatusCode::PERMISSION_DENIED,
       "permission denied",
       {kSessions, NodePath("n2")}},
      {"node 403", script(NodePath("n1"), {{"status", 403}}), "s-alice", "n1",
       StatusCode::PERMISSION_DENIED, "permission denied", to_node},
      {"node not found",
       none,
       "s-alice",
       "x/y",
       StatusCode::NOT_FOUND,
       "node 'x/y' not found",
       {kSessions, "/api/v3.7/nodes/x%2Fy"}},
      // The caller's node id is cut in the text: a huge one made a status too large to deliver.
      {"long node not found",
       none,
       "s-alice",
       std::string(1000, 'n'),
       StatusCode::NOT_FOUND,
       "node '" + std::string(256, 'n') + "... (1000 bytes)' not found",
       {kSessions, NodePath(std::string(1000, 'n'))}},
      // The per-user client does not retry.
      {"node 500", script(NodePath("n1"), {{"status", 500}}), "s-alice", "n1", StatusCode::UNKNOWN,
       "unexpected status: 500 Internal Server Error", to_node},
      {"node right not boolean",
       script(NodePath("n1"),
              {{"status", 200}, {"json", {{"node", {{"rights", {{"pellix", "yes"}}}}}}}}),
       "s-alice", "n1", StatusCode::UNKNOWN, "~json: cannot unmarshal string", to_node},
      {"time-out 401", script(kTimeout, {{"status", 401}}), "s-alice", "n1", StatusCode::UNKNOWN,
       "unexpected status: 401 Unauthorized", all},
      {"time-out not JSON", script(kTimeout, {{"status", 200}, {"body", "x"}}), "s-alice", "n1",
       StatusCode::UNKNOWN, "invalid JSON input", all},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Seed();
    c.setup();
    auto r = Create(c.session, c.node);
    ASSERT_FALSE(r);
    grpc::Status st = rpcutil::ToStatus(r.error());
    EXPECT_EQ(st.error_code(), c.code) << st.error_message();
    if (c.message.starts_with("~")) {
      EXPECT_NE(st.error_message().find(c.message.substr(1)), std::string::npos)
          << st.error_message();
    } else {
      EXPECT_EQ(st.error_message(), c.message);
    }
    EXPECT_EQ(st.error_message().find("s-"), std::string::npos) << "session id in the error";
    EXPECT_EQ(Targets(Log()), c.targets);
  }
}

// A call waits for the appliance without holding a thread: while one session's check is held,
// another session's token is issued; and the held call, once its scope ends, aborts its request
// and answers with the scope's end.
TEST_F(ServerTest, HeldChecksWaitWithoutBlockingAndEndWithTheirCall) {
  ASSERT_TRUE(
      fa_->Script({{"path", kSessions},
                   {"session", "s-bob"},
                   {"responses", {{{"gate", "held"}, {"pass", true}, {"hold_limit", 30}}}}}));
  auto answered =
      std::make_shared<std::promise<base::Result<pellix::tessary::CreateTokenResponse>>>();
  auto [ctx, cancel] = base::WithCancel(base::Background());
  pellix::tessary::CreateTokenRequest req;
  req.set_session("s-bob");
  req.set_node("n1");
  server_->CreateToken(ctx, req,
                       rpcutil::UnaryDone<pellix::tessary::CreateTokenResponse>(
                           [answered](auto r) { answered->set_value(std::move(r)); }));
  auto held = answered->get_future();
  // The held request has reached the appliance.
  for (int i = 0; i < 200 && Targets(Log()).empty(); ++i) std::this_thread::sleep_for(20ms);
  ASSERT_EQ(Targets(Log()), std::vector<std::string>{kSessions});

  auto other = Create("s-alice", "n1");
  EXPECT_TRUE(other) << other.error().Text();
  EXPECT_EQ(held.wait_for(0s), std::future_status::timeout) << "the held call answered";

  cancel();
  ASSERT_EQ(held.wait_for(20s), std::future_status::ready);
  auto r = held.get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(base::ErrorKind::kCanceled)) << r.error().Text();
  ASSERT_TRUE(fa_->OpenGate("held"));
}

TEST_F(ServerTest, TimeoutWithoutValueGivesAZeroMinuteToken) {
  ASSERT_TRUE(fa_->Script(
      {{"path", kTimeout},
       {"responses",
        {{{"status", 200}, {"json", {{"system_webui_session_timeout", json::object()}}}}}}}));
  auto tok = Create("s-alice", "n1");
  ASSERT_TRUE(tok) << tok.error().Text();
  auto c = token::ParseJWT(*tok);
  EXPECT_EQ(c->ExpiresAt, c->IssuedAt);
  EXPECT_TRUE(Validate(*tok));
  time_.Advance(1s);
  EXPECT_EQ(Validate(*tok).error().Text(), "token is expired by 1s");
}

TEST_F(ServerTest, ValidateToken) {
  token::Claims c;
  c.Audience = "n1";
  c.Subject = "alice";
  c.Issuer = "Vantrel";
  c.IssuedAt = c.NotBefore = kNow;
  c.ExpiresAt = kNow + 60;
  c.Address = "10.8.0.1";
  c.URL = "https://d/";
  token::Claims expired = c;
  expired.ExpiresAt = kNow - 1;
  token::Claims early = c;
  early.NotBefore = kNow + 5;
  std::string good = token::SignedString(c, kKey);
  std::string tampered = good;
  token::Claims root = c;
  root.Subject = "root";
  std::string root_tok = token::SignedString(root, kKey);
  tampered = good.substr(0, good.find('.') + 1) +
             root_tok.substr(root_tok.find('.') + 1, root_tok.rfind('.') - root_tok.find('.')) +
             good.substr(good.rfind('.') + 1);
  const std::string claims = token::EncodeClaims(c);
  auto hmac = [&](std::string_view header, const EVP_MD* md) {
    return token::testutil::Signed(header, claims, md, kKey);
  };
  struct Case {
    std::string name, token, error;  // error "" is valid
  };
  std::vector<Case> cases = {
      {"good", good, ""},
      {"HS512 under the key", hmac(R"({"alg":"HS512","typ":"JWT"})", EVP_sha512()), ""},
      {"tampered", tampered, "signature is invalid"},
      {"wrong key", token::SignedString(c, "another-key"), "signature is invalid"},
      {"expired", token::SignedString(expired, kKey), "token is expired by 1s"},
      {"not yet valid", token::SignedString(early, kKey), "token is not valid yet"},
      {"none", token::testutil::WithSignature(R"({"alg":"none","typ":"JWT"})", claims, ""),
       "'none' signature type is not allowed"},
      {"RS256", hmac(R"({"alg":"RS256","typ":"JWT"})", EVP_sha256()), "key is of invalid type"},
      {"ES256", hmac(R"({"alg":"ES256","typ":"JWT"})", EVP_sha256()), "key is of invalid type"},
      {"no alg", hmac(R"({"typ":"JWT"})", EVP_sha256()), "signing method (alg) is unspecified."},
      {"malformed", "not-a-token", "token contains an invalid number of segments"},
  };
  for (const auto& tc : cases) {
    auto st = Validate(tc.token);
    if (tc.error.empty()) {
      EXPECT_TRUE(st) << tc.name << ": " << st.error().Text();
      continue;
    }
    ASSERT_FALSE(st) << tc.name;
    grpc::Status gs = rpcutil::ToStatus(st.error());
    EXPECT_EQ(gs.error_code(), StatusCode::UNKNOWN) << tc.name;
    EXPECT_EQ(gs.error_message(), tc.error) << tc.name;
  }
  EXPECT_TRUE(Log().empty()) << "validation asks the appliance nothing";
}

TEST_F(ServerTest, RefreshTokenForTheSameUser) {
  auto tok = Create("s-alice", "n1", "https://d/x");
  ASSERT_TRUE(tok);
  ASSERT_TRUE(fa_->Put("/webui_timeout", {{"timeout", 10}}));
  ASSERT_TRUE(fa_->ClearRequests());
  time_.Advance(30s);
  auto renewed = Refresh("s-alice", *tok);
  ASSERT_TRUE(renewed) << renewed.error().Text();
  auto a = token::ParseJWT(*tok);
  auto b = token::ParseJWT(*renewed);
  EXPECT_EQ(b->Subject, "alice");
  EXPECT_EQ(b->Audience, "n1");
  EXPECT_EQ(b->Address, "10.8.0.1");
  EXPECT_EQ(b->URL, "https://d/x");
  EXPECT_NE(b->Id, a->Id);
  EXPECT_EQ(b->IssuedAt, kNow + 30);
  EXPECT_EQ(b->NotBefore, kNow + 30);
  EXPECT_EQ(b->ExpiresAt, kNow + 30 + 600);
  EXPECT_TRUE(Validate(*renewed));
  // The session, the node right again, and the current time-out.
  EXPECT_EQ(Targets(Log()), (std::vector<std::string>{kSessions, NodePath("n1"), kTimeout}));
}

TEST_F(ServerTest, RefreshTokenRefusals) {
  auto tok = Create("s-alice", "n1");
  ASSERT_TRUE(tok);
  token::Claims c = *token::ParseJWT(*tok);
  struct Case {
    std::string name;
    std::function<void()> setup;
    std::string session, token;
    StatusCode code;
    std::string message;
    std::vector<std::string> targets;
  };
  std::vector<Case> cases = {
      {"another user's session",
       [] {},
       "s-bob",
       *tok,
       StatusCode::UNKNOWN,
       "Sessions do not match user",
       {kSessions}},
      {"unknown session",
       [] {},
       "s-gone",
       *tok,
       StatusCode::NOT_FOUND,
       "session not found",
       {kSessions}},
      {"right withdrawn",
       [this] { SetRights(false); },
       "s-alice",
       *tok,
       StatusCode::PERMISSION_DENIED,
       "permission denied",
       {kSessions, NodePath("n1")}},
      {"node gone",
       [] { ASSERT_TRUE(fa_->Put("/nodes", json::array())); },
       "s-alice",
       *tok,
       StatusCode::NOT_FOUND,
       "node 'n1' not found",
       {kSessions, NodePath("n1")}},
      {"wrong key",
       [] {},
       "s-alice",
       token::SignedString(c, "another-key"),
       StatusCode::UNKNOWN,
       "signature is invalid",
       {}},
      {"expired",
       [this] { time_.Advance(std::chrono::seconds(45 * 60 + 1)); },
       "s-alice",
       *tok,
       StatusCode::UNKNOWN,
       "token is expired by 1s",
       {}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    ASSERT_TRUE(fa_->ClearRequests());
    tc.setup();
    auto r = Refresh(tc.session, tc.token);
    ASSERT_FALSE(r);
    grpc::Status st = rpcutil::ToStatus(r.error());
    EXPECT_EQ(st.error_code(), tc.code);
    EXPECT_EQ(st.error_message(), tc.message);
    EXPECT_EQ(Targets(Log()), tc.targets);
    SetRights(true);
    ASSERT_TRUE(fa_->Put("/nodes", json::array({{{"id", "n1"}, {"cvvpn_address", "10.8.0.1"}}})));
  }
}

// The checks on the user's behalf trust the appliance's certificate as the certificate
// connection does: only the CA file's roots, unless insecure is set.
TEST_F(ServerTest, UserChecksTrustOnlyTheCAFile) {
  for (bool insecure : {false, true}) {
    SCOPED_TRACE(insecure);
    // A CA file whose one certificate did not sign the appliance's.
    auto user = NewCVUserClient(fa_->URL(), insecure, fa_->Cert("wrong.crt"));
    ASSERT_TRUE(user) << user.error().Text();
    Server s(Config{fa_->URL() + "/api/v3.7/", kKey, *user, CertAPIOf(conn_), &time_});
    pellix::tessary::CreateTokenRequest req;
    req.set_session("s-anon");
    req.set_node("n1");
    auto r = rpcutil::Await(s, &Server::CreateToken, base::Background(), req);
    ASSERT_FALSE(r);
    if (insecure) {
      EXPECT_EQ(r.error().Text(), "session has no user");
    } else {
      const auto* d = r.error().As<httputil::TransportError>();
      ASSERT_NE(d, nullptr) << r.error().Text();
      EXPECT_TRUE(d->unknown_authority) << r.error().Text();
      EXPECT_EQ(rpcutil::ToStatus(r.error()).error_code(), StatusCode::UNKNOWN);
    }
  }
  EXPECT_FALSE(NewCVUserClient(fa_->URL(), false, "/nonexistent/ca.crt"));
}

// The operations as the Auth service answers them over RPC.
TEST_F(ServerTest, OverRPC) {
  std::unique_ptr<grpc::Service> svc;
  rpcutil::testutil::Loopback lb(
      [&](grpc::ServerBuilder& b) { svc = pellix::tessary::RegisterAuthServer(b, *server_); });
  ASSERT_TRUE(lb.ok());
  auto client = pellix::tessary::NewAuthClient(lb.Channel());
  pellix::tessary::CreateTokenRequest create;
  create.set_session("s-alice");
  create.set_node("n1");
  auto tok = client->CreateToken(base::Background(), create);
  ASSERT_TRUE(tok) << tok.error().Text();
  pellix::tessary::ValidateTokenRequest validate;
  validate.set_token(tok->token());
  auto v = client->ValidateToken(base::Background(), validate);
  ASSERT_TRUE(v) << v.error().Text();
  EXPECT_TRUE(v->valid());

  validate.set_token(tok->token() + "x");
  v = client->ValidateToken(base::Background(), validate);
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().Code(), static_cast<int>(StatusCode::UNKNOWN));
  EXPECT_EQ(v.error().Text(), "rpc error: code = Unknown desc = signature is invalid");

  // A claim of 100,000 digits is quoted cut: whole, the status was too large to deliver and the
  // caller saw RESOURCE_EXHAUSTED in place of the error.
  validate.set_token(token::EncodeSegment(R"({"alg":"HS256","typ":"JWT"})") + "." +
                     token::EncodeSegment(R"({"exp":)" + std::string(100000, '9') + "}") + ".x");
  v = client->ValidateToken(base::Background(), validate);
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().Code(), static_cast<int>(StatusCode::UNKNOWN)) << v.error().Text();
  EXPECT_EQ(v.error().Text(), "rpc error: code = Unknown desc = number overflow parsing '" +
                                  std::string(64, '9') + "... (100000 bytes)'");

  create.set_node("n2");
  auto denied = client->CreateToken(base::Background(), create);
  ASSERT_FALSE(denied);
  EXPECT_EQ(denied.error().Code(), static_cast<int>(StatusCode::PERMISSION_DENIED));
  EXPECT_EQ(denied.error().Text(), "rpc error: code = PermissionDenied desc = permission denied");
}

}  // namespace
}  // namespace tsyauth::server
