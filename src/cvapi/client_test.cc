#include "cvapi/client.h"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "asyncio/wait_testutil.h"
#include "base/timer.h"
#include "fakes/fake_appliance.h"
#include "httputil/async_testutil.h"

namespace cvapi {
namespace {

using namespace std::chrono_literals;

// Guards the vectors of every RecordingLogger: asynchronous requests log on the executor.
std::mutex recorded_mu;

// Records the retrying client's log entries.
class RecordingLogger final : public logutil::FieldLogger {
 public:
  struct Entry {
    logutil::Level level;
    std::string msg;
    logutil::Fields fields;
  };
  explicit RecordingLogger(std::shared_ptr<std::vector<Entry>> out, logutil::Fields f = {})
      : out_(std::move(out)), fields_(std::move(f)) {}
  void Output(logutil::Level level, std::source_location, logutil::Values values) const override {
    std::lock_guard l(recorded_mu);
    out_->push_back({level, base::Sprint(values), fields_});
  }
  logutil::FieldLoggerPtr WithError(base::Error e) const override { return WithField("error", e); }
  logutil::FieldLoggerPtr WithField(std::string k, base::Value v) const override {
    auto f = fields_;
    f[k] = v;
    return std::make_shared<RecordingLogger>(out_, f);
  }
  logutil::FieldLoggerPtr WithFields(logutil::Fields more) const override {
    auto f = fields_;
    for (auto& [k, v] : more) f[k] = v;
    return std::make_shared<RecordingLogger>(out_, f);
  }

 private:
  std::shared_ptr<std::vector<Entry>> out_;
  logutil::Fields fields_;
};

TEST(ConfigTest, OpenValidation) {
  auto [ended, cancel] = base::WithCancel(base::Background());
  cancel();
  struct Case {
    Config config;
    std::string error;
  } cases[] = {
      {Config{.BaseURL = "https://h"}, "cvapi.Client missing context"},
      {Config{.Context = base::Background()}, "cvapi.Client missing base url"},
      {Config{.Context = ended, .BaseURL = "https://h"}, "context canceled"},
      {Config{
           .Context = base::Background(),
           .BaseURL = "https://h",
           .ClientProvider = [](const base::Context&) -> base::Result<std::shared_ptr<HTTPClient>> {
             return base::Err(base::Error("provider failed"));
           }},
       "provider failed"},
      {Config{.Context = base::Background(), .BaseURL = "http://a b"},
       "parse \"http://a b/api/v3/zem/modules/\": invalid character \" \" in host name"},
  };
  for (const auto& tc : cases) {
    auto c = Client::New(tc.config);
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().Text(), tc.error);
  }
}

TEST(HTTPConfigTest, CertificateFiles) {
  auto certs = fakes::CertsDir();
  ASSERT_TRUE(certs) << certs.error().Text();
  std::string dir = *certs;
  struct Case {
    TLSConfig tls;
    std::string error;
  } cases[] = {
      {{.Crt = "/nonexistent/c.crt"}, "cvapi.HTTPConfig missing client key"},
      {{.Key = "/nonexistent/c.key"}, "cvapi.HTTPConfig missing client certificate"},
      {{.CA = dir + "/client.key"}, "cvapi.HTTPConfig failed to append ca certs"},
      {{.Crt = dir + "/missing.crt", .Key = dir + "/client.key"},
       "open " + dir + "/missing.crt: No such file or directory"},
      {{.Crt = dir + "/client.crt", .Key = dir + "/client2.key"},
       "tls: private key does not match public key"},
  };
  for (const auto& tc : cases) {
    HTTPConfig hc{.TLS = tc.tls};
    auto c = hc.ClientProvider(base::Background());
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().Text(), tc.error);
  }
  HTTPConfig good{
      .URL = "https://appliance.example:8443/x",
      .TLS = {.Crt = dir + "/client.crt", .Key = dir + "/client.key", .CA = dir + "/ca.crt"}};
  auto t = good.NewTransport();
  ASSERT_TRUE(t) << t.error().Text();
  EXPECT_EQ(t->tls.server_name, "appliance.example");
  EXPECT_EQ(HTTPConfig{.URL = "http://a b/"}.NewTransport().error().Text(),
            "parse \"http://a b/\": invalid character \" \" in host name");
}

TEST(RetryLoggerTest, PairsBecomeFields) {
  auto out = std::make_shared<std::vector<RecordingLogger::Entry>>();
  RetryableHTTPLogger l(std::make_shared<RecordingLogger>(out));
  l.Debug("performing request", {"method", "GET", "url"});
  l.Warn("plain", {});
  RetryableHTTPLogger(nullptr).Error("dropped", {"a", 1});
  ASSERT_EQ(out->size(), 2u);
  EXPECT_EQ((*out)[0].msg, "performing request");
  EXPECT_EQ((*out)[0].level, logutil::Level::kDebug);
  EXPECT_EQ((*out)[0].fields.at("method").String(), "GET");
  EXPECT_EQ((*out)[0].fields.at("url").kind(), base::Value::Kind::kNil);
  EXPECT_TRUE((*out)[1].fields.empty());
  EXPECT_EQ((*out)[1].level, logutil::Level::kWarning);
}

class ConnectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto fa = fakes::FakeAppliance::Start();
    ASSERT_TRUE(fa) << fa.error().Text();
    fa_ = std::move(*fa);
  }

  HTTPConfig Http(const std::string& cert = "client") {
    return HTTPConfig{.TLS = {.Crt = fa_->Cert(cert + ".crt"),
                              .Key = fa_->Cert(cert + ".key"),
                              .CA = fa_->Cert("ca.crt")}};
  }

  Config Conf(HTTPConfig http, base::Duration grace = 10s,
              std::optional<base::Context> ctx = base::Background()) {
    return Config{
        .Context = ctx,
        .BaseURL = fa_->URL(),
        .GracePeriod = grace,
        .ClientProvider = [http](const base::Context& c) { return http.ClientProvider(c); }};
  }

  // The client certificate names the fake saw, in order.
  std::vector<std::string> CertNames() {
    std::vector<std::string> names;
    auto log = fa_->Requests();
    EXPECT_TRUE(log);
    for (const auto& e : *log) {
      if (e.contains("client_cert"))
        names.push_back(e["client_cert"].is_null() ? "" : std::string(e["client_cert"]));
    }
    return names;
  }

  nlohmann::json RequestLog() {
    auto log = fa_->Requests();
    EXPECT_TRUE(log);
    return log ? *log : nlohmann::json::array();
  }

  void SlowBody(const std::string& path, double body_delay) {
    ASSERT_TRUE(fa_->Script(
        {{"path", path},
         {"responses", {{{"status", 200}, {"body", "slow body"}, {"body_delay", body_delay}}}}}));
  }

  // An answer whose body waits until the test opens the gate.
  void HeldBody(const std::string& path, const std::string& gate) {
    ASSERT_TRUE(fa_->Script(
        {{"path", path},
         {"responses",
          {{{"status", 200}, {"body", "held body"}, {"hold", {gate}}, {"hold_limit", 30}}}}}));
  }

  std::unique_ptr<fakes::FakeAppliance> fa_;
};

std::string ReadAllClose(httputil::Response& r) {
  auto all = base::ReadAll(*r.body);
  (void)r.body->Close();
  return all ? *all : "<error: " + all.error().Text() + ">";
}

TEST_F(ConnectionTest, ClientCertificateAndUntrustedPeers) {
  auto c = Client::New(Conf(Http()));
  ASSERT_TRUE(c) << c.error().Text();
  auto r = (*c)->OMLAR()->GetNodes(base::Background(), {});
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->status_code, 200);
  EXPECT_EQ(ReadAllClose(*r), R"({"nodes": []})");

  // A client certificate of another CA is refused by the appliance; a CA that did not sign
  // the appliance's certificate refuses the appliance.
  auto rogue = Client::New(Conf(Http("rogue")));
  ASSERT_TRUE(rogue);
  EXPECT_FALSE((*rogue)->OMLAR()->GetNodes(base::Background(), {}));
  HTTPConfig other = Http();
  other.TLS.CA = fa_->Cert("other-ca.crt");
  auto untrusted = Client::New(Conf(other));
  ASSERT_TRUE(untrusted);
  auto u = (*untrusted)->ZEM()->GetState(base::Background());
  ASSERT_FALSE(u);
  EXPECT_TRUE(u.error().As<httputil::TransportError>()->unknown_authority);
  EXPECT_EQ(CertNames(), std::vector<std::string>{"pellix-client"});

  // Without a client provider the shared default client is used: it trusts only the
  // system's roots, so the test CA's appliance is refused.
  auto plain = Client::New(Config{.Context = base::Background(), .BaseURL = fa_->URL()});
  ASSERT_TRUE(plain);
  auto p = (*plain)->OMLAR()->GetNodes(base::Background(), {});
  ASSERT_FALSE(p);
  EXPECT_TRUE(p.error().As<httputil::TransportError>()->unknown_authority) << p.error().Text();
}

TEST_F(ConnectionTest, ReopenSwapsStateWhileRequestFinishesOnOldOne) {
  auto c = Client::New(Conf(Http()));
  ASSERT_TRUE(c);
  auto omlar = (*c)->OMLAR();
  SlowBody("/slow", 1.0);
  auto inflight = (*c)->ZEMTSY()->GetRoutes(base::Background());  // path unscripted: 404
  ASSERT_TRUE(inflight);
  ReadAllClose(*inflight);
  auto base_req = httputil::NewRequest("GET", fa_->URL() + "/slow", nullptr);
  ASSERT_TRUE(base_req);
  auto slow = (*c)->Do(*base_req);
  ASSERT_TRUE(slow) << slow.error().Text();

  // A failed re-open keeps the old state.
  HTTPConfig missing = Http();
  missing.TLS.Crt = fa_->Cert("nope.crt");
  auto failed = (*c)->Open(Conf(missing));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Text(), "open " + fa_->Cert("nope.crt") + ": No such file or directory");
  auto r = omlar->GetNodes(base::Background(), {});
  ASSERT_TRUE(r) << r.error().Text();
  ReadAllClose(*r);

  // The re-open with new files: the next request presents them, also through a generated
  // client taken before; the slow body still arrives on the old connection.
  ASSERT_TRUE((*c)->Open(Conf(Http("client2"))));
  r = omlar->GetNodes(base::Background(), {});
  ASSERT_TRUE(r) << r.error().Text();
  ReadAllClose(*r);
  EXPECT_EQ(ReadAllClose(*slow), "slow body");
  EXPECT_EQ(CertNames(), (std::vector<std::string>{"pellix-client", "pellix-client",
                                                   "pellix-client", "pellix-client-2"}));
}

TEST_F(ConnectionTest, GracePeriodCancelsLateBodies) {
  for (base::Duration grace : {base::Duration(300ms), base::Duration::zero()}) {
    auto c = Client::New(Conf(Http(), grace));
    ASSERT_TRUE(c);
    const std::string gate = "grace " + std::to_string(grace.count());
    HeldBody("/slow", gate);
    auto req = httputil::NewRequest("GET", fa_->URL() + "/slow", nullptr);
    auto slow = (*c)->Do(*req);
    ASSERT_TRUE(slow) << slow.error().Text();
    auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE((*c)->Open(Conf(Http(), grace)));
    auto all = base::ReadAll(*slow->body);
    auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(all);
    EXPECT_TRUE(all.error().Is(base::ErrorKind::kCanceled)) << all.error().Text();
    EXPECT_GE(took, grace);
    // The read was cancelled while the body was still held.
    EXPECT_TRUE(fa_->OpenGate(gate));
    (void)slow->body->Close();
  }
}

TEST_F(ConnectionTest, CloseLeavesNoThreadBehind) {
  // The shared timer thread, which grace periods use, runs before the count is taken.
  base::AfterFunc(base::Duration::zero(), [] {});
  const size_t baseline = asyncio::testutil::BaselineThreads();
  {
    auto c = Client::New(Conf(Http(), 300ms));
    ASSERT_TRUE(c);
    // States retired by re-opens, each with a closer and connections of its own.
    for (int i = 0; i < 3; ++i) {
      auto r = (*c)->OMLAR()->GetNodes(base::Background(), {});
      ASSERT_TRUE(r) << r.error().Text();
      ReadAllClose(*r);
      ASSERT_TRUE((*c)->Open(Conf(Http(), 300ms)));
    }
    // A request still waiting for its header when the connection closes: Close returns once
    // the grace period has cancelled it.
    ASSERT_TRUE(
        fa_->Script({{"path", "/late"}, {"responses", {{{"status", 200}, {"delay", 30}}}}}));
    base::Result<httputil::Response> late;
    std::thread waiting([&] {
      auto req = httputil::NewRequest("GET", fa_->URL() + "/late", nullptr);
      late = (*c)->Do(*req);
    });
    bool sent = false;
    for (int i = 0; i < 1000 && !sent; ++i) {
      for (const auto& e : RequestLog()) sent = sent || e.value("path", "") == "/late";
      if (!sent) std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(sent);
    EXPECT_TRUE((*c)->Close());
    waiting.join();
    ASSERT_FALSE(late);
    EXPECT_TRUE(late.error().Is(base::ErrorKind::kCanceled)) << late.error().Text();
    EXPECT_EQ(asyncio::testutil::SettledThreadCount(baseline), baseline);
  }
  EXPECT_EQ(asyncio::testutil::SettledThreadCount(baseline), baseline);
}

TEST_F(ConnectionTest, CloseAndEndedScope) {
  auto [ctx, cancel] = base::WithCancel(base::Background());
  auto c = Client::New(Conf(Http(), 10s, ctx));
  ASSERT_TRUE(c);
  ASSERT_TRUE(fa_->ClearRequests());

  // When the configuration's scope ends, new requests fail with its error, unsent.
  cancel();
  auto r = (*c)->OMLAR()->GetNodes(base::Background(), {});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(base::ErrorKind::kCanceled));

  ASSERT_TRUE((*c)->Open(Conf(Http())));
  EXPECT_TRUE((*c)->Close());
  EXPECT_TRUE((*c)->Close());
  EXPECT_EQ((*c)->OMLAR(), nullptr);
  EXPECT_EQ((*c)->ZEM(), nullptr);
  auto req = httputil::NewRequest("GET", fa_->URL() + "/api/v3.7/nodes", nullptr);
  r = (*c)->Do(*req);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "context canceled");
  EXPECT_TRUE(fa_->Requests()->empty());

  // A zero-value client is closed too.
  Client never;
  EXPECT_FALSE(never.Do(*req));
  EXPECT_EQ(never.OMLAR(), nullptr);
}

TEST_F(ConnectionTest, EditorAndBodylessAnswers) {
  Config conf = Conf(Http());
  conf.RequestEditor = [](const base::Context&, httputil::Request& r) {
    r.header.Set("X-Trace", "t1");
    return base::Ok();
  };
  auto c = Client::New(conf);
  ASSERT_TRUE(c);
  // A HEAD answer has no body: the request's scope ends when Do returns.
  auto r = (*c)->ZEMTSY()->HeadDevicesDeviceId(base::Background(), "d1");
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_TRUE(httputil::IsNoBody(r->body.get()));
  auto log = fa_->Requests();
  ASSERT_EQ(log->size(), 1u);
  EXPECT_EQ((*log)[0]["method"], "HEAD");
  EXPECT_EQ((*log)[0]["target"], "/api/v3/zem/tsy/devices/d1");
  bool traced = false;
  for (const auto& h : (*log)[0]["headers"]) traced = traced || (h[0] == "X-Trace" && h[1] == "t1");
  EXPECT_TRUE(traced);
}

// A time source whose timers come due as soon as they are set, recording their delays in
// whole seconds; with instead set, that runs in place of the timer's function (which then never
// runs). Timers fire on the setting thread, so the waiting code must not hold a lock the
// function takes while it sets one (base::WaitUntil does not).
class InstantTime final : public base::TimeSource {
 public:
  base::TimePoint Now() override { return base::TimePoint(); }
  base::SysTime WallNow() override { return base::SysTime(); }
  base::Timer AtFunc(base::TimePoint when, std::function<void()> fn) override {
    delays.push_back(std::chrono::duration_cast<std::chrono::seconds>(when - Now()).count());
    instead ? instead() : fn();
    return base::Timer(this, delays.size());
  }

  std::vector<int64_t> delays;
  std::function<void()> instead;

 protected:
  bool StopTimer(uint64_t) override { return false; }
};

// Retrying client, with the waits recorded instead of waited.
class RetryTest : public ConnectionTest {
 protected:
  std::shared_ptr<HTTPClient> Retrying(std::function<bool(const httputil::Request&)> check) {
    HTTPConfig h = Http();
    h.Retry = std::move(check);
    h.Logger = std::make_shared<RecordingLogger>(log_);
    h.Time = &time_;
    auto c = h.ClientProvider(base::Background());
    EXPECT_TRUE(c);
    return *c;
  }
  httputil::Request Req(const std::string& method, const std::string& path, std::string body = "") {
    auto r =
        httputil::NewRequest(method, fa_->URL() + path,
                             body.empty() ? nullptr : std::make_shared<httputil::BytesBody>(body));
    EXPECT_TRUE(r);
    return *r;
  }
  void Answers(const std::string& path, nlohmann::json answers) {
    ASSERT_TRUE(fa_->Script({{"path", path}, {"responses", answers}}));
  }
  size_t Sent(const std::string& path) {
    size_t n = 0;
    for (const auto& e : RequestLog()) n += e.value("path", "") == path;
    return n;
  }

  std::shared_ptr<std::vector<RecordingLogger::Entry>> log_ =
      std::make_shared<std::vector<RecordingLogger::Entry>>();
  InstantTime time_;
  std::vector<int64_t>& waits_ = time_.delays;
};

TEST_F(RetryTest, GivesUpAfterFiveAttempts) {
  Answers("/busy", nlohmann::json::array({{{"status", 503}},
                                          {{"status", 503}},
                                          {{"status", 503}},
                                          {{"status", 503}},
                                          {{"status", 503}}}));
  auto r = Retrying(RetryIdempotent)->Do(Req("GET", "/busy"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "GET " + fa_->URL() +
                                  "/busy giving up after 5 attempt(s): "
                                  "unexpected HTTP status 503 Service Unavailable");
  EXPECT_EQ(waits_, (std::vector<int64_t>{1, 2, 4, 8}));
  EXPECT_EQ(Sent("/busy"), 5u);
  ASSERT_GE(log_->size(), 2u);
  EXPECT_EQ(log_->front().msg, "performing request");
  EXPECT_EQ((*log_)[1].msg, "retrying request");
  EXPECT_EQ((*log_)[1].fields.at("remaining").String(), "4");
  EXPECT_EQ((*log_)[1].fields.at("timeout").String(), "1s");
  EXPECT_EQ((*log_)[1].fields.at("request").String(), "GET " + fa_->URL() + "/busy (status: 503)");
}

TEST_F(RetryTest, RetryAfterAndBodiesResent) {
  Answers("/limited", nlohmann::json::array({{{"status", 429}, {"headers", {{"Retry-After", "3"}}}},
                                             {{"status", 503}, {"headers", {{"Retry-After", "x"}}}},
                                             {{"status", 201}, {"body", "made"}}}));
  auto r = Retrying([](const httputil::Request&) {
             return true;
           })->Do(Req("POST", "/limited", "payload"));
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->status_code, 201);
  EXPECT_EQ(ReadAllClose(*r), "made");
  EXPECT_EQ(waits_, (std::vector<int64_t>{3, 2}));
  for (const auto& e : RequestLog()) EXPECT_EQ(e["body"], "payload");
}

TEST_F(RetryTest, OneAttemptCases) {
  // A POST under a predicate for idempotent methods is sent once; its 503 is the answer.
  Answers("/post", nlohmann::json::array({{{"status", 503}}, {{"status", 200}}}));
  auto r = Retrying(RetryIdempotent)->Do(Req("POST", "/post", "x"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status_code, 503);
  ReadAllClose(*r);
  // A 404 and a 501 come back at once.
  for (int code : {404, 501}) {
    Answers("/once", nlohmann::json::array({{{"status", code}}}));
    r = Retrying(RetryIdempotent)->Do(Req("GET", "/once"));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status_code, code);
    ReadAllClose(*r);
  }
  EXPECT_TRUE(waits_.empty());
  // Without a predicate nothing is retried.
  HTTPConfig plain = Http();
  Answers("/plain", nlohmann::json::array({{{"status", 503}}}));
  r = (*plain.ClientProvider(base::Background()))->Do(Req("GET", "/plain"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status_code, 503);
  ReadAllClose(*r);
}

TEST_F(RetryTest, TransportErrors) {
  // A server certificate of an unknown authority is not retried.
  HTTPConfig h = Http();
  h.TLS.CA = fa_->Cert("other-ca.crt");
  h.Retry = [](const httputil::Request&) { return true; };
  h.Time = &time_;
  auto r = (*h.ClientProvider(base::Background()))->Do(Req("GET", "/x"));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Text().find("giving up after 1 attempt(s)") != std::string::npos)
      << r.error().Text();
  EXPECT_TRUE(waits_.empty());
  // A dropped connection is retried.
  Answers("/drop", nlohmann::json::array({{{"close", true}}, {{"status", 200}, {"body", "ok"}}}));
  r = Retrying(RetryIdempotent)->Do(Req("GET", "/drop"));
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(ReadAllClose(*r), "ok");
  EXPECT_EQ(waits_, std::vector<int64_t>{1});
  bool failed_logged = false;
  for (const auto& e : *log_)
    failed_logged = failed_logged || (e.msg == "request failed" && e.fields.count("error"));
  EXPECT_TRUE(failed_logged);
}

TEST_F(RetryTest, EndedScopeStopsRetries) {
  Answers("/busy", nlohmann::json::array({{{"status", 503}}, {{"status", 200}}}));
  auto [ctx, cancel] = base::WithCancel(base::Background());
  HTTPConfig h = Http();
  h.Retry = [](const httputil::Request&) { return true; };
  time_.instead = cancel;
  h.Time = &time_;
  auto r = (*h.ClientProvider(base::Background()))->Do(Req("GET", "/busy").WithContext(ctx));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "context canceled");
  EXPECT_EQ(Sent("/busy"), 1u);
}

// Asynchronous requests ----------------------------------------------------------------------

using httputil::testutil::Pending;

base::Result<httputil::Response> AwaitDo(httputil::Doer& c, const httputil::Request& req) {
  Pending<base::Result<httputil::Response>> p;
  c.DoAsync(req, p.Callback());
  auto r = p.Wait();
  if (!r) return base::Err(base::Error("no answer within the limit"));
  EXPECT_TRUE(p.OnExecutor());
  return std::move(*r);
}

std::string AwaitBody(httputil::Response r) {
  Pending<base::Result<std::string>> p;
  httputil::ReadAllAsync(std::move(r), 1 << 20, p.Callback());
  auto all = p.Wait();
  if (!all) return "<no body within the limit>";
  return *all ? **all : "<error: " + all->error().Text() + ">";
}

TEST_F(RetryTest, AsyncRequestsFollowTheSamePolicy) {
  // Each case runs through Do and through DoAsync: the same outcome, waits, messages and
  // attempts.
  struct Case {
    std::string name, method, path, body;
    bool any_method;  // the predicate allows every method; else idempotent ones
    nlohmann::json answers;
    size_t attempts;
  } cases[] = {
      {"gives up", "GET", "/busy", "", false,
       nlohmann::json::array({{{"status", 503}},
                              {{"status", 503}},
                              {{"status", 503}},
                              {{"status", 503}},
                              {{"status", 503}}}),
       5},
      {"retry-after, body sent again", "POST", "/limited", "payload", true,
       nlohmann::json::array({{{"status", 429}, {"headers", {{"Retry-After", "3"}}}},
                              {{"status", 503}, {"headers", {{"Retry-After", "x"}}}},
                              {{"status", 201}, {"body", "made"}}}),
       3},
      {"dropped connection", "GET", "/drop", "", false,
       nlohmann::json::array({{{"close", true}}, {{"status", 200}, {"body", "ok"}}}), 2},
      {"not retried", "POST", "/post", "x", false,
       nlohmann::json::array({{{"status", 503}}, {{"status", 200}}}), 1},
  };
  struct Outcome {
    std::string result;
    std::vector<int64_t> waits;
    std::vector<std::string> messages;
    nlohmann::json bodies = nlohmann::json::array();
  };
  for (const auto& tc : cases) {
    Outcome got[2];
    for (int async = 0; async < 2; ++async) {
      ASSERT_TRUE(fa_->Reset());
      Answers(tc.path, tc.answers);
      waits_.clear();
      {
        std::lock_guard l(recorded_mu);
        log_->clear();
      }
      auto client = Retrying(
          [any = tc.any_method](const httputil::Request& r) { return any || RetryIdempotent(r); });
      auto req = Req(tc.method, tc.path, tc.body);
      auto r = async ? AwaitDo(*client, req) : client->Do(req);
      Outcome& o = got[async];
      if (r) {
        o.result = r->status + " ";
        o.result += async ? AwaitBody(std::move(*r)) : ReadAllClose(*r);
      } else {
        o.result = r.error().Text();
      }
      o.waits = waits_;
      std::lock_guard l(recorded_mu);
      for (const auto& e : *log_) {
        std::string m = e.msg;
        for (const auto& [k, v] : e.fields) m += " " + k + "=" + v.String();
        o.messages.push_back(m);
      }
      for (const auto& e : RequestLog()) o.bodies.push_back(e["body"]);
    }
    EXPECT_EQ(got[1].result, got[0].result) << tc.name;
    EXPECT_EQ(got[1].waits, got[0].waits) << tc.name;
    EXPECT_EQ(got[1].messages, got[0].messages) << tc.name;
    EXPECT_EQ(got[1].bodies, got[0].bodies) << tc.name;
    EXPECT_EQ(got[0].bodies.size(), tc.attempts) << tc.name;
  }
}

TEST_F(RetryTest, AsyncWaitsAreTimersThatTheScopeEnds) {
  // Real time: a zero wait goes on at once; a long one ends with the request's scope.
  HTTPConfig h = Http();
  h.Retry = [](const httputil::Request&) { return true; };
  h.Logger = std::make_shared<RecordingLogger>(log_);
  auto client = *h.ClientProvider(base::Background());
  Answers("/soon", nlohmann::json::array({{{"status", 503}, {"headers", {{"Retry-After", "0"}}}},
                                          {{"status", 200}, {"body", "ok"}}}));
  auto r = AwaitDo(*client, Req("GET", "/soon"));
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(AwaitBody(std::move(*r)), "ok");
  EXPECT_EQ(Sent("/soon"), 2u);

  Answers("/later", nlohmann::json::array({{{"status", 503}, {"headers", {{"Retry-After", "60"}}}},
                                           {{"status", 200}}}));
  auto [ctx, cancel] = base::WithCancel(base::Background());
  Pending<base::Result<httputil::Response>> p;
  client->DoAsync(Req("GET", "/later").WithContext(ctx), p.Callback());
  auto waiting = [&] {
    std::lock_guard l(recorded_mu);
    for (const auto& e : *log_) {
      if (e.msg == "retrying request" && e.fields.at("timeout").String() == "1m0s") return true;
    }
    return false;
  };
  for (int i = 0; i < 1000 && !waiting(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(waiting());
  EXPECT_FALSE(p.Ready());
  cancel();
  auto got = p.Wait(10s);
  ASSERT_TRUE(got);
  ASSERT_FALSE(*got);
  EXPECT_EQ(got->error().Text(), "context canceled");
  EXPECT_EQ(Sent("/later"), 1u);
}

TEST_F(ConnectionTest, AsyncRequestsAndTheGracePeriod) {
  for (base::Duration grace : {base::Duration(300ms), base::Duration::zero()}) {
    auto c = Client::New(Conf(Http(), grace));
    ASSERT_TRUE(c);
    // One request has its header and a held body, one waits for its header.
    const std::string gate = "grace " + std::to_string(grace.count());
    HeldBody("/body", gate);
    ASSERT_TRUE(
        fa_->Script({{"path", "/head"},
                     {"responses", {{{"status", 200}, {"gate", gate}, {"hold_limit", 30}}}}}));
    auto slow = AwaitDo(**c, *httputil::NewRequest("GET", fa_->URL() + "/body", nullptr));
    ASSERT_TRUE(slow) << slow.error().Text();
    Pending<base::Result<httputil::Response>> head;
    (*c)->DoAsync(*httputil::NewRequest("GET", fa_->URL() + "/head", nullptr), head.Callback());
    bool sent = false;
    for (int i = 0; i < 1000 && !sent; ++i) {
      for (const auto& e : RequestLog()) sent = sent || e.value("path", "") == "/head";
      if (!sent) std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(sent);

    // The re-open retires their state: both end cancelled once the grace period is over.
    auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE((*c)->Open(Conf(Http(), grace)));
    Pending<base::Result<std::string>> body;
    httputil::ReadAllAsync(std::move(*slow), 1 << 20, body.Callback());
    auto read = body.Wait();
    auto header = head.Wait();
    auto took = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(read);
    ASSERT_FALSE(*read);
    EXPECT_TRUE(read->error().Is(base::ErrorKind::kCanceled)) << read->error().Text();
    ASSERT_TRUE(header);
    ASSERT_FALSE(*header);
    EXPECT_TRUE(header->error().Is(base::ErrorKind::kCanceled)) << header->error().Text();
    EXPECT_GE(took, grace);
    // The new state serves; after Close nothing is sent.
    auto r = AwaitDo(**c, *httputil::NewRequest("GET", fa_->URL() + "/api/v3.7/nodes", nullptr));
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(AwaitBody(std::move(*r)), R"({"nodes": []})");
    EXPECT_TRUE((*c)->Close());
    r = AwaitDo(**c, *httputil::NewRequest("GET", fa_->URL() + "/closed", nullptr));
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(base::ErrorKind::kCanceled));
    // They ended while the answers were still held.
    EXPECT_TRUE(fa_->OpenGate(gate));
  }
  for (const auto& e : RequestLog()) EXPECT_NE(e.value("path", ""), "/closed");
}

TEST_F(ConnectionTest, GeneratedBuildersSentWithoutWaiting) {
  Config conf = Conf(Http());
  conf.RequestEditor = [](const base::Context&, httputil::Request& r) {
    if (r.url.path.ends_with("/refused")) return base::Status(base::Err("editor refused"));
    r.header.Set("X-Trace", "t1");
    return base::Ok();
  };
  auto c = Client::New(conf);
  ASSERT_TRUE(c);
  const restclient::ClientBase* omlar = restclient::BaseOf(*(*c)->OMLAR());
  ASSERT_NE(omlar, nullptr);
  Pending<base::Result<httputil::Response>> p;
  omlar->SendAsync(base::Background(), omlar::NewGetNodesRequest(omlar->Server(), {}), {},
                   p.Callback());
  auto r = p.Wait();
  ASSERT_TRUE(r);
  ASSERT_TRUE(*r) << r->error().Text();
  EXPECT_TRUE(p.OnExecutor());
  EXPECT_EQ((*r)->status_code, 200);
  EXPECT_EQ(AwaitBody(std::move(**r)), R"({"nodes": []})");

  // An editor's error, and a builder's, are the answer; nothing is sent.
  omlar->SendAsync(base::Background(), omlar::NewGetNodesIdRequest(omlar->Server(), "refused", {}),
                   {}, p.Callback());
  r = p.Wait();
  ASSERT_TRUE(r);
  ASSERT_FALSE(*r);
  EXPECT_EQ(r->error().Text(), "editor refused");
  omlar->SendAsync(base::Background(), base::Err(base::Error("no request")), {}, p.Callback());
  r = p.Wait();
  ASSERT_TRUE(r);
  ASSERT_FALSE(*r);
  EXPECT_EQ(r->error().Text(), "no request");

  auto log = RequestLog();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0]["target"], "/api/v3.7/nodes");
  bool traced = false;
  for (const auto& h : log[0]["headers"]) traced = traced || (h[0] == "X-Trace" && h[1] == "t1");
  EXPECT_TRUE(traced);
}

}  // namespace
}  // namespace cvapi
