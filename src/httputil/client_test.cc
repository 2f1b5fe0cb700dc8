#include "httputil/client.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "base/thread.h"
#include "fakes/fake_appliance.h"
#include "fakes/thread_count.h"

namespace httputil {
namespace {

using namespace std::chrono_literals;

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override { fa_ = Start({}); }

  static std::unique_ptr<fakes::FakeAppliance> Start(fakes::FakeAppliance::Options o) {
    auto fa = fakes::FakeAppliance::Start(o);
    EXPECT_TRUE(fa) << fa.error().Text();
    return fa ? std::move(*fa) : nullptr;
  }

  TLSSettings Tls(const std::string& cert = "client", const std::string& ca = "ca.crt") {
    TLSSettings t;
    if (!cert.empty()) {
      t.client_cert_pem = ReadFile(fa_->Cert(cert + ".crt"));
      t.client_key_pem = ReadFile(fa_->Cert(cert + ".key"));
    }
    t.ca_pem = ReadFile(fa_->Cert(ca));
    return t;
  }

  std::unique_ptr<Client> MakeClient(TLSSettings tls, std::chrono::milliseconds timeout = {}) {
    TransportSettings s;
    s.tls = std::move(tls);
    return std::make_unique<Client>(s, timeout);
  }

  Request Get(const std::string& path, std::string method = "GET",
              std::shared_ptr<base::Reader> body = nullptr) {
    auto r = NewRequest(method, fa_->URL() + path, std::move(body));
    EXPECT_TRUE(r) << r.error().Text();
    return *r;
  }

  nlohmann::json Log() {
    auto log = fa_->Requests();
    EXPECT_TRUE(log);
    return log ? *log : nlohmann::json::array();
  }

  void Script(nlohmann::json rule) { ASSERT_TRUE(fa_->Script(rule)); }

  std::unique_ptr<fakes::FakeAppliance> fa_;
};

std::string ReadBody(Response& r) {
  auto all = base::ReadAll(*r.body);
  EXPECT_TRUE(all) << all.error().Text();
  (void)r.body->Close();
  return all ? *all : "";
}

TEST_F(ClientTest, ClientCertificateIsPresentedAndChecked) {
  auto c = MakeClient(Tls());
  auto r = c->Do(Get("/api/v3/system/secondary"));
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->status_code, 200);
  EXPECT_EQ(r->status, "200 OK");
  EXPECT_EQ(ReadBody(*r), R"({"is_secondary": false})");
  EXPECT_EQ(Log()[0]["client_cert"], "pellix-client");

  // A certificate from an untrusted CA, or none, is refused by the appliance.
  for (const char* cert : {"rogue", ""}) {
    auto bad = MakeClient(Tls(cert))->Do(Get("/api/v3/system/secondary"));
    EXPECT_FALSE(bad) << cert;
    if (!bad) {
      EXPECT_TRUE(bad.error().Text().starts_with("Get \"" + fa_->URL())) << bad.error().Text();
      const auto* d = bad.error().As<TransportError>();
      ASSERT_NE(d, nullptr);
      EXPECT_FALSE(d->unknown_authority);
    }
  }
}

TEST_F(ClientTest, UntrustedServerAndServerName) {
  // Trusting only another CA: the appliance's certificate has an unknown authority.
  auto r = MakeClient(Tls("client", "other-ca.crt"))->Do(Get("/"));
  ASSERT_FALSE(r);
  ASSERT_NE(r.error().As<TransportError>(), nullptr);
  EXPECT_TRUE(r.error().As<TransportError>()->unknown_authority) << r.error().Text();

  // A certificate for another name fails by name, and passes when that name is configured.
  auto wrong = Start({.server_cert = "wrong"});
  std::swap(fa_, wrong);
  r = MakeClient(Tls())->Do(Get("/api/v3/system/secondary"));
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error().As<TransportError>()->unknown_authority) << r.error().Text();
  TLSSettings named = Tls();
  named.server_name = "wrong.example";
  r = MakeClient(named)->Do(Get("/api/v3/system/secondary"));
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->status_code, 200);
  ReadBody(*r);
  // The request still names the host it was sent to.
  auto log = Log();
  ASSERT_EQ(log.size(), 1u);
  bool host_kept = false;
  for (const auto& h : log[0]["headers"]) {
    if (h[0] == "Host") host_kept = h[1] == "127.0.0.1:" + std::to_string(fa_->port());
  }
  EXPECT_TRUE(host_kept) << log[0].dump();

  // Insecure skips verification altogether.
  TLSSettings insecure = Tls("client", "other-ca.crt");
  insecure.insecure = true;
  r = MakeClient(insecure)->Do(Get("/api/v3/system/secondary"));
  ASSERT_TRUE(r) << r.error().Text();
  ReadBody(*r);
}

TEST_F(ClientTest, SendsRequestAsWritten) {
  auto c = MakeClient(Tls());
  Request get = Get("/a/./b/../c%2Fd?x=1");
  get.header.Set("X-Empty", "");
  get.header.Set("Authorization", "Token abc");
  auto r = c->Do(get);
  ASSERT_TRUE(r) << r.error().Text();
  ReadBody(*r);

  // A POST without body, and one whose 2 MB body has no known length.
  r = c->Do(Get("/post", "POST"));
  ASSERT_TRUE(r) << r.error().Text();
  ReadBody(*r);
  std::string big(2 << 20, 'x');
  for (size_t i = 0; i < big.size(); i += 4096) big[i] = static_cast<char>('a' + i % 26);
  Request put = Get("/put", "PUT", std::make_shared<base::StringReader>(big));
  put.content_length = -1;
  put.header.Set("Content-Type", "application/octet-stream");
  r = c->Do(put);
  ASSERT_TRUE(r) << r.error().Text();
  ReadBody(*r);

  auto log = Log();
  ASSERT_EQ(log.size(), 3u);
  auto headers = [&](size_t i) {
    std::map<std::string, std::string> m;
    for (const auto& h : log[i]["headers"]) m[h[0]] = h[1];
    return m;
  };
  EXPECT_EQ(log[0]["target"], "/a/./b/../c%2Fd?x=1");
  auto h0 = headers(0);
  EXPECT_EQ(h0.count("Accept-Encoding"), 0u);
  EXPECT_EQ(h0.count("Accept"), 0u);
  EXPECT_EQ(h0.count("User-Agent"), 0u);
  EXPECT_EQ(h0["Authorization"], "Token abc");
  ASSERT_EQ(h0.count("X-Empty"), 1u);
  EXPECT_EQ(h0["X-Empty"], "");
  auto h1 = headers(1);
  EXPECT_EQ(log[1]["method"], "POST");
  EXPECT_EQ(h1["Content-Length"], "0");
  EXPECT_EQ(h1.count("Content-Type"), 0u);
  auto h2 = headers(2);
  EXPECT_EQ(log[2]["method"], "PUT");
  EXPECT_EQ(h2.count("Expect"), 0u);
  EXPECT_EQ(h2["Transfer-Encoding"], "chunked");
  EXPECT_EQ(log[2]["body"], big);
}

TEST_F(ClientTest, HeaderWithLineBreakIsRefusedAndNothingSent) {
  auto c = MakeClient(Tls());
  for (std::string value :
       {std::string("a\r\nX-Injected: 1"), std::string("a\0b", 3), std::string("a\nb")}) {
    Request req = Get("/x");
    req.header.Set("X-Value", value);
    auto r = c->Do(req);
    EXPECT_FALSE(r);
  }
  Request req = Get("/x");
  req.header.Set("Bad Name", "v");
  EXPECT_FALSE(c->Do(req));
  EXPECT_TRUE(Log().empty());
}

TEST_F(ClientTest, ReturnsAtHeaderAndStreamsBody) {
  // The fake holds the body back until the test has the answer, and its second half until the
  // test has read the first: a client that waited for the body would see a gate give up.
  Script({{"path", "/slow"},
          {"responses",
           {{{"status", 200},
             {"body", "abcdef"},
             {"chunk_size", 3},
             {"hold", {"header", "half"}},
             {"hold_limit", 30}}}}});
  auto c = MakeClient(Tls());
  auto r = c->Do(Get("/slow"));
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->content_length, 6);
  ASSERT_TRUE(fa_->OpenGate("header"));
  std::string first;
  char buf[8];
  while (first.size() < 3) {
    auto n = r->body->Read(buf, sizeof buf);
    ASSERT_TRUE(n) << n.error().Text();
    first.append(buf, *n);
  }
  EXPECT_EQ(first, "abc");
  ASSERT_TRUE(fa_->OpenGate("half"));
  EXPECT_EQ(ReadBody(*r), "def");
}

TEST_F(ClientTest, CancellingAbortsBodyAndClosingEndsExchange) {
  // The body is held until the test opens its gate, so only the cancellation can end the read.
  Script({{"path", "/slow"},
          {"repeat", true},
          {"responses",
           {{{"status", 200}, {"body", "abcdef"}, {"hold", {"body"}}, {"hold_limit", 30}}}}});
  auto c = MakeClient(Tls());
  auto [ctx, cancel] = base::WithCancel(base::Background());
  auto r = c->Do(Get("/slow").WithContext(ctx));
  ASSERT_TRUE(r) << r.error().Text();
  std::thread canceller([cancel = cancel] {
    std::this_thread::sleep_for(200ms);
    cancel();
  });
  char buf[16];
  auto n = r->body->Read(buf, sizeof buf);
  canceller.join();
  ASSERT_FALSE(n);
  EXPECT_TRUE(n.error().Is(base::ErrorKind::kCanceled)) << n.error().Text();
  (void)r->body->Close();

  // Closing the body early ends the exchange; later reads fail.
  r = c->Do(Get("/slow"));
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->body->Close());
  EXPECT_FALSE(r->body->Read(buf, sizeof buf));

  // A scope that ended before sending sends nothing.
  auto done = c->Do(Get("/never").WithContext(ctx));
  ASSERT_FALSE(done);
  EXPECT_TRUE(done.error().Is(base::ErrorKind::kCanceled));
  for (const auto& e : Log()) EXPECT_NE(e["target"], "/never");
  // The reads ended while the bodies were still held.
  EXPECT_TRUE(fa_->OpenGate("body"));
}

TEST_F(ClientTest, ScopeEndingAsTheExchangeBeginsLeavesTheClientWorking) {
  // The scope ends at moments around the start of the transfer, some of them after the caller
  // handed the exchange over and before the transfer thread took it. Each exchange ends, with
  // its answer or cancelled, and the next one still gets through.
  auto c = MakeClient(Tls());
  for (int i = 0; i < 200; ++i) {
    auto [ctx, cancel] = base::WithCancel(base::Background());
    auto r = std::async(std::launch::async, [&, ctx = ctx] {
      return c->Do(Get("/api/v3/system/secondary").WithContext(ctx));
    });
    const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(i % 40 * 5);
    while (std::chrono::steady_clock::now() < until) {
    }
    cancel();
    if (r.wait_for(30s) != std::future_status::ready) {
      ADD_FAILURE() << "an exchange whose scope ended did not end (attempt " << i << ")";
      std::_Exit(1);  // the transfer is stuck: nothing would end at exit either
    }
    auto got = r.get();
    if (got) {
      ReadBody(*got);
    } else {
      EXPECT_TRUE(got.error().Is(base::ErrorKind::kCanceled)) << got.error().Text();
    }
  }
  auto r = c->Do(Get("/api/v3/system/secondary"));
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(ReadBody(*r), R"({"is_secondary": false})");
}

TEST_F(ClientTest, ReusesIdleConnectionUntilClosed) {
  auto c = MakeClient(Tls());
  for (int i = 0; i < 4; ++i) {
    if (i == 3) c->CloseIdleConnections();
    auto r = c->Do(Get(i % 2 ? "/api/v3/system/secondary" : "/missing"));
    ASSERT_TRUE(r) << r.error().Text();
    ReadBody(*r);
  }
  // A HEAD answer has no body; its connection is reused as well.
  auto h = c->Do(Get("/api/v3/files/ns/k", "HEAD"));
  ASSERT_TRUE(h);
  EXPECT_TRUE(IsNoBody(h->body.get()));
  auto log = Log();
  ASSERT_EQ(log.size(), 5u);
  EXPECT_EQ(log[0]["peer"], log[1]["peer"]);
  EXPECT_EQ(log[1]["peer"], log[2]["peer"]);
  EXPECT_NE(log[2]["peer"], log[3]["peer"]);
  EXPECT_EQ(log[3]["peer"], log[4]["peer"]);
}

TEST_F(ClientTest, TimeoutCoversBody) {
  // The body is held until after the time-out, which leaves the handshake and header room
  // on a loaded sanitizer build.
  Script({{"path", "/slow"},
          {"responses",
           {{{"status", 200}, {"body", "abc"}, {"hold", {"body"}}, {"hold_limit", 30}}}}});
  auto c = MakeClient(Tls(), 3000ms);
  auto r = c->Do(Get("/slow"));
  ASSERT_TRUE(r) << r.error().Text();
  auto all = base::ReadAll(*r->body);
  ASSERT_FALSE(all);
  EXPECT_TRUE(all.error().Is(base::ErrorKind::kDeadlineExceeded)) << all.error().Text();
  EXPECT_TRUE(fa_->OpenGate("body"));
}

TEST_F(ClientTest, ThreadsEndWithTheClientAndItsAnswers) {
  const size_t baseline = fakes::BaselineThreadCount();
  Script({{"path", "/held"},
          {"responses",
           {{{"status", 200}, {"body", "held"}, {"hold", {"held"}}, {"hold_limit", 30}}}}});
  Script({{"path", "/drop"}, {"responses", {{{"close", true}}}}});
  auto c = MakeClient(Tls());
  // One connection serves a body still being read, one was dropped by the server, one is idle.
  auto held = c->Do(Get("/held"));
  ASSERT_TRUE(held) << held.error().Text();
  EXPECT_FALSE(c->Do(Get("/drop")));
  auto r = c->Do(Get("/api/v3/system/secondary"));
  ASSERT_TRUE(r) << r.error().Text();
  ReadBody(*r);
  EXPECT_GT(fakes::ThreadCount(), baseline);

  // Closing the idle connections leaves the thread of the busy one only.
  c->CloseIdleConnections();
  EXPECT_EQ(fakes::AwaitThreadCount(baseline + 1), baseline + 1);
  // The client goes first; the busy connection's thread ends with the last body it answered.
  c.reset();
  ASSERT_TRUE(fa_->OpenGate("held"));
  EXPECT_EQ(ReadBody(*held), "held");
  held->body.reset();
  EXPECT_EQ(fakes::AwaitThreadCount(baseline), baseline);
}

TEST_F(ClientTest, RefusedTransferThreadFailsTheRequestOnly) {
  auto c = MakeClient(Tls());
  // The transfer thread of earlier exchanges ends first, so that this request has to start it.
  c->CloseIdleConnections();
  base::FailThreadStarts(1);
  auto r = c->Do(Get("/api/v3/system/secondary"));
  base::FailThreadStarts(0);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Text().find("httputil transfer: cannot start a thread"), std::string::npos)
      << r.error().Text();
  // Nothing was sent, and the next request starts the transfer thread and is answered.
  auto next = c->Do(Get("/api/v3/system/secondary"));
  ASSERT_TRUE(next) << next.error().Text();
  ReadBody(*next);
  EXPECT_EQ(Log().size(), 1u);
}

TEST_F(ClientTest, UnsupportedSchemeFailsWithoutSending) {
  auto req = NewRequest("GET", "ftp://127.0.0.1/x", nullptr);
  ASSERT_TRUE(req);
  auto r = MakeClient(Tls())->Do(*req);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().As<TransportError>()->unsupported_scheme);
  EXPECT_EQ(r.error().Text(), "Get \"ftp://127.0.0.1/x\": unsupported protocol scheme \"ftp\"");
}

}  // namespace
}  // namespace httputil
