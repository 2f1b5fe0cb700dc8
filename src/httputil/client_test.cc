#include "httputil/client.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <future>
#include <map>
#include <optional>
#include <sstream>
#include <thread>

#include "asyncio/procstat.h"
#include "asyncio/wait_testutil.h"
#include "base/thread.h"
#include "fakes/fake_appliance.h"
#include "fakes/fake_engine.h"
#include "httputil/async_testutil.h"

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
  const size_t baseline = asyncio::testutil::BaselineThreads();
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
  EXPECT_GT(asyncio::ThreadCount(), baseline);

  // Closing the idle connections leaves the thread of the busy one only.
  c->CloseIdleConnections();
  EXPECT_EQ(asyncio::testutil::SettledThreadCount(baseline + 1), baseline + 1);
  // The client goes first; the busy connection's thread ends with the last body it answered.
  c.reset();
  ASSERT_TRUE(fa_->OpenGate("held"));
  EXPECT_EQ(ReadBody(*held), "held");
  held->body.reset();
  EXPECT_EQ(asyncio::testutil::SettledThreadCount(baseline), baseline);
}

TEST_F(ClientTest, ClosingIdleConnectionsReturnsWhileOtherClientsKeepTheThreadBusy) {
  // Another client's exchanges follow one another on the one transfer thread; a close that finds
  // the thread idle for a moment asks it to end, and the next exchange keeps it. The close must
  // then return rather than wait for the thread to end.
  std::atomic<bool> done = false;
  std::atomic<int> exchanges = 0;
  std::thread busy([&] {
    auto other = MakeClient(Tls());
    while (!done) {
      auto r = other->Do(Get("/api/v3/system/secondary"));
      if (!r) continue;
      ReadBody(*r);
      ++exchanges;
    }
  });
  auto c = MakeClient(Tls());
  auto closes = std::async(std::launch::async, [&] {
    while (exchanges < 1) std::this_thread::sleep_for(1ms);
    for (int i = 0; i < 2000 && exchanges < 400; ++i) {
      c->CloseIdleConnections();
      std::this_thread::sleep_for(std::chrono::microseconds(i % 7 * 50));
    }
  });
  bool returned = closes.wait_for(60s) == std::future_status::ready;
  done = true;  // a close still waiting returns once the thread has lingered and ended
  busy.join();
  closes.wait();
  EXPECT_TRUE(returned) << "closing idle connections waited while " << exchanges
                        << " exchanges of another client ran";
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

// Asynchronous forms ------------------------------------------------------------------------

using testutil::Pending;

// The answer of an asynchronous exchange, awaited (a missing one fails the test).
base::Result<Response> AwaitDo(Doer& c, const Request& req) {
  Pending<base::Result<Response>> p;
  c.DoAsync(req, p.Callback());
  auto r = p.Wait();
  if (!r) return base::Err(base::Error("no answer within the limit"));
  EXPECT_TRUE(p.OnExecutor());
  return std::move(*r);
}

// A whole body read without waiting.
base::Result<std::string> AwaitBody(Response resp, size_t limit = 1 << 20) {
  Pending<base::Result<std::string>> p;
  ReadAllAsync(std::move(resp), limit, p.Callback());
  auto r = p.Wait();
  if (!r) return base::Err(base::Error("no body within the limit"));
  EXPECT_TRUE(p.OnExecutor());
  return std::move(*r);
}

TEST_F(ClientTest, HeldExchangesHoldNoThreadAndOthersGoOn) {
  // 64 exchanges wait at a gate before their header; meanwhile others are answered and read,
  // and the process has no more threads than before they began.
  Script(
      {{"path", "/held"},
       {"repeat", true},
       {"responses", {{{"status", 200}, {"body", "late"}, {"gate", "g"}, {"hold_limit", 180}}}}});
  auto c = MakeClient(Tls());
  auto warm = AwaitDo(*c, Get("/api/v3/system/secondary"));
  ASSERT_TRUE(warm) << warm.error().Text();
  ASSERT_TRUE(AwaitBody(std::move(*warm)));
  const size_t baseline = asyncio::ThreadCount();

  constexpr int kHeld = 64;
  std::vector<Pending<base::Result<Response>>> held(kHeld);
  for (auto& p : held) c->DoAsync(Get("/held"), p.Callback());
  size_t peak = 0;
  auto sample = [&] { peak = std::max(peak, asyncio::ThreadCount()); };
  // On a loaded machine 64 handshakes with the fake take a while: wait by time, not by polls
  // (each poll of the fake's log is an exchange of its own).
  size_t arrived = 0;
  for (auto until = std::chrono::steady_clock::now() + 150s;
       arrived < kHeld && std::chrono::steady_clock::now() < until;) {
    sample();
    arrived = 0;
    for (const auto& e : Log()) arrived += e.value("path", "") == "/held";
    if (arrived < kHeld) std::this_thread::sleep_for(20ms);
  }
  ASSERT_EQ(arrived, static_cast<size_t>(kHeld));

  for (int i = 0; i < 8; ++i) {
    auto r = AwaitDo(*c, Get("/api/v3/system/secondary"));
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(AwaitBody(std::move(*r)).value_or("<error>"), R"({"is_secondary": false})");
    sample();
  }
  for (auto& p : held) EXPECT_FALSE(p.Ready());
  // The transfer thread may have ended and started again in between.
  EXPECT_LE(peak, baseline + 1);

  ASSERT_TRUE(fa_->OpenGate("g"));
  for (auto& p : held) {
    auto r = p.Wait();
    ASSERT_TRUE(r);
    ASSERT_TRUE(*r) << r->error().Text();
    EXPECT_EQ(AwaitBody(std::move(**r)).value_or("<error>"), "late");
  }
}

// A plain HTTP server on loopback for one exchange: it answers the first request with a 200 of
// size bytes, written as fast as the client takes them, and counts the bytes the kernel took.
class BulkServer {
 public:
  static constexpr char Byte(size_t i) { return static_cast<char>('a' + (i * 7 + i / 4096) % 26); }

  explicit BulkServer(size_t size) : size_(size) {
    listen_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (bind(listen_, reinterpret_cast<sockaddr*>(&a), len) != 0 || listen(listen_, 4) != 0 ||
        getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      ADD_FAILURE() << "cannot listen";
      return;
    }
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  ~BulkServer() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    close(listen_);
  }

  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_) + "/bulk"; }
  size_t sent() const { return sent_.load(); }

  // Waits until the count has not moved for a while (at most 20 s); returns it.
  size_t AwaitStall() {
    size_t last = sent();
    int still = 0;
    for (int i = 0; i < 400 && still < 10; ++i) {
      std::this_thread::sleep_for(50ms);
      size_t now = sent();
      still = now == last ? still + 1 : 0;
      last = now;
    }
    return last;
  }

 private:
  // Waits for the socket to be ready for events; false once the server is to stop.
  bool Ready(int fd, short events) {
    while (!stop_) {
      pollfd p{fd, events, 0};
      if (poll(&p, 1, 50) > 0) return true;
    }
    return false;
  }

  void Serve() {
    if (!Ready(listen_, POLLIN)) return;
    int fd = accept(listen_, nullptr, nullptr);
    if (fd < 0) return;
    int small = 64 << 10;
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    std::string head;
    char buf[4096];
    while (head.find("\r\n\r\n") == std::string::npos && Ready(fd, POLLIN)) {
      ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      head.append(buf, n);
    }
    std::string out = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(size_) + "\r\n\r\n";
    size_t head_left = out.size();
    size_t off = 0;
    while (off < size_ && Ready(fd, POLLOUT)) {
      if (head_left == 0) {
        out.resize(std::min<size_t>(64 << 10, size_ - off));
        for (size_t i = 0; i < out.size(); ++i) out[i] = Byte(off + i);
      }
      ssize_t n = send(fd, out.data(), out.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      if (n <= 0) break;
      if (head_left > 0) {
        head_left -= n;
        out.erase(0, n);
      } else {
        off += n;
        sent_ = off;
        out.clear();  // the next chunk starts at off, whatever part of this one went
      }
    }
    close(fd);
  }

  const size_t size_;
  int listen_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<size_t> sent_{0};
  std::thread thread_;
};

TEST(ClientBodyTest, SlowReaderPausesTheTransfer) {
  // A reader that takes nothing costs the client's buffer and the sockets' (a few megabytes
  // at most on loopback), not the whole body; reading on lets the transfer go on.
  constexpr size_t kBody = 256 << 20;
  BulkServer server(kBody);
  Client c;
  auto req = NewRequest("GET", server.URL(), nullptr);
  ASSERT_TRUE(req);
  auto r = AwaitDo(c, *req);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->content_length, static_cast<int64_t>(kBody));
  const size_t stalled = server.AwaitStall();
  EXPECT_LT(stalled, size_t{16} << 20);

  // 16 MiB read without waiting, in reads of at most 256 KiB, arrive whole and in order.
  size_t got = 0;
  bool intact = true;
  while (got < (16u << 20)) {
    Pending<base::Result<std::string>> p;
    ReadAsync(*r->body, 256 << 10, p.Callback());
    auto part = p.Wait();
    ASSERT_TRUE(part);
    ASSERT_TRUE(*part) << part->error().Text();
    ASSERT_FALSE((*part)->empty());
    ASSERT_LE((*part)->size(), 256u << 10);
    for (size_t i = 0; i < (*part)->size() && intact; ++i)
      intact = (**part)[i] == BulkServer::Byte(got + i);
    got += (*part)->size();
  }
  EXPECT_TRUE(intact);
  EXPECT_GT(server.AwaitStall(), stalled);
  EXPECT_LT(server.sent(), kBody);
  EXPECT_TRUE(r->body->Close());
}

TEST_F(ClientTest, AsyncExchangeEndsWithItsScope) {
  Script({{"path", "/gated"},
          {"repeat", true},
          {"responses", {{{"status", 200}, {"body", "x"}, {"gate", "head"}, {"hold_limit", 30}}}}});
  Script({{"path", "/slow"},
          {"repeat", true},
          {"responses",
           {{{"status", 200}, {"body", "abcdef"}, {"hold", {"body"}}, {"hold_limit", 30}}}}});
  auto c = MakeClient(Tls());

  // A scope that ended before: nothing is sent.
  auto [ended, end] = base::WithCancel(base::Background());
  end();
  auto r = AwaitDo(*c, Get("/never").WithContext(ended));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(base::ErrorKind::kCanceled)) << r.error().Text();
  EXPECT_TRUE(r.error().Text().starts_with("Get \"")) << r.error().Text();

  // Before the header: the completion gets the scope's error.
  {
    auto [ctx, cancel] = base::WithCancel(base::Background());
    Pending<base::Result<Response>> p;
    c->DoAsync(Get("/gated").WithContext(ctx), p.Callback());
    bool sent = false;
    for (int i = 0; i < 1000 && !sent; ++i) {
      for (const auto& e : Log()) sent = sent || e.value("path", "") == "/gated";
      if (!sent) std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(sent);
    EXPECT_FALSE(p.Ready());
    cancel();
    auto got = p.Wait();
    ASSERT_TRUE(got);
    ASSERT_FALSE(*got);
    EXPECT_TRUE(got->error().Is(base::ErrorKind::kCanceled)) << got->error().Text();
  }

  // After the header: the pending read gets the scope's error.
  {
    auto [ctx, cancel] = base::WithCancel(base::Background());
    auto resp = AwaitDo(*c, Get("/slow").WithContext(ctx));
    ASSERT_TRUE(resp) << resp.error().Text();
    Pending<base::Result<std::string>> read;
    ReadAsync(*resp->body, 16, read.Callback());
    EXPECT_FALSE(read.Wait(200ms));
    cancel();
    auto got = read.Wait();
    ASSERT_TRUE(got);
    ASSERT_FALSE(*got);
    EXPECT_TRUE(got->error().Is(base::ErrorKind::kCanceled)) << got->error().Text();
  }

  // Closing the body with a read pending ends the read; one read at a time.
  {
    auto resp = AwaitDo(*c, Get("/slow"));
    ASSERT_TRUE(resp) << resp.error().Text();
    Pending<base::Result<std::string>> first, second;
    ReadAsync(*resp->body, 16, first.Callback());
    ReadAsync(*resp->body, 16, second.Callback());
    auto busy = second.Wait();
    ASSERT_TRUE(busy);
    EXPECT_FALSE(*busy);
    EXPECT_FALSE(first.Ready());
    (void)resp->body->Close();
    auto got = first.Wait();
    ASSERT_TRUE(got);
    ASSERT_FALSE(*got);
    EXPECT_EQ(got->error().Text(), "http: read on closed response body");
  }
  for (const auto& e : Log()) EXPECT_NE(e["target"], "/never");
  EXPECT_TRUE(fa_->OpenGate("head"));
  EXPECT_TRUE(fa_->OpenGate("body"));
}

// A request body from an asynchronous source: the given parts, each handed over from the
// shared executor, then its end or the error.
class PartsSource final : public AsyncReader {
 public:
  PartsSource(std::vector<std::string> parts, std::optional<base::Error> fail = std::nullopt)
      : parts_(std::move(parts)), fail_(std::move(fail)) {}
  void ReadAsync(size_t max, BytesCallback done) override {
    base::Result<std::string> r = base::Err(fail_.value_or(base::EndOfFile()));
    if (next_ < parts_.size()) {
      std::string& part = parts_[next_];
      r = part.substr(0, max);
      part.erase(0, max);
      if (part.empty()) ++next_;
    }
    asyncio::Shared().Post([done = std::move(done), r = std::move(r)] { done(r); });
  }

 private:
  std::vector<std::string> parts_;
  size_t next_ = 0;
  std::optional<base::Error> fail_;
};

TEST_F(ClientTest, AsyncRequestBodies) {
  auto c = MakeClient(Tls());
  std::string big(3 << 20, 'x');
  for (size_t i = 0; i < big.size(); i += 1000) big[i] = static_cast<char>('a' + i % 26);

  // In memory, with its length; from a source in parts, chunked.
  auto put = Get("/put", "PUT", std::make_shared<BytesBody>("in memory"));
  auto r = AwaitDo(*c, put);
  ASSERT_TRUE(r) << r.error().Text();
  ASSERT_TRUE(AwaitBody(std::move(*r)));
  Request streamed = Get("/stream", "POST");
  streamed.async_body = std::make_shared<PartsSource>(
      std::vector<std::string>{"first ", big.substr(0, 1 << 20), big.substr(1 << 20)});
  streamed.content_length = -1;
  r = AwaitDo(*c, streamed);
  ASSERT_TRUE(r) << r.error().Text();
  ASSERT_TRUE(AwaitBody(std::move(*r)));
  // The blocking Do sends such a source too.
  Request again = Get("/again", "POST");
  again.async_body = std::make_shared<PartsSource>(std::vector<std::string>{"a", "b"});
  again.content_length = 2;
  r = c->Do(again);
  ASSERT_TRUE(r) << r.error().Text();
  ReadBody(*r);

  // A source that fails fails the exchange with its error.
  Request broken = Get("/broken", "POST");
  broken.async_body =
      std::make_shared<PartsSource>(std::vector<std::string>{"part"}, base::Error("source broke"));
  broken.content_length = -1;
  r = AwaitDo(*c, broken);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Text().find("source broke"), std::string::npos) << r.error().Text();

  // A blocking reader is refused, unsent; an answer longer than the limit fails its read.
  struct Blocking : base::Reader {
    base::Result<size_t> Read(char*, size_t) override { return base::Err(base::EndOfFile()); }
  };
  r = AwaitDo(*c, Get("/blocking", "POST", std::make_shared<Blocking>()));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(base::ErrorKind::kInvalidArgument)) << r.error().Text();
  r = AwaitDo(*c, Get("/api/v3/system/secondary"));
  ASSERT_TRUE(r) << r.error().Text();
  auto cut = AwaitBody(std::move(*r), 10);
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().Text(), "http: body longer than 10 bytes");

  auto log = Log();
  std::map<std::string, nlohmann::json> by_path;
  for (const auto& e : log) by_path[e.value("path", "")] = e;
  EXPECT_EQ(by_path.count("/blocking"), 0u);
  auto header = [&](const std::string& path, const std::string& name) {
    for (const auto& h : by_path[path]["headers"]) {
      if (h[0] == name) return std::string(h[1]);
    }
    return std::string();
  };
  EXPECT_EQ(by_path["/put"]["body"], "in memory");
  EXPECT_EQ(header("/put", "Content-Length"), "9");
  EXPECT_EQ(by_path["/stream"]["body"], "first " + big);
  EXPECT_EQ(header("/stream", "Transfer-Encoding"), "chunked");
  EXPECT_EQ(by_path["/again"]["body"], "ab");
}

TEST(ClientUnixSocketTest, ConnectsToTheSocketWhateverTheHost) {
  auto fe = fakes::FakeEngine::Start();
  ASSERT_TRUE(fe) << fe.error().Text();
  TransportSettings settings;
  settings.unix_socket = (*fe)->SocketPath();
  Client c(settings);
  auto req = NewRequest("GET", "http://engine/_ping", nullptr);
  ASSERT_TRUE(req);
  auto r = c.Do(*req);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->status_code, 200);
  EXPECT_EQ(r->header.Get("Api-Version"), "1.41");
  EXPECT_EQ(ReadBody(*r), "OK");
  auto a = AwaitDo(c, *req);
  ASSERT_TRUE(a) << a.error().Text();
  EXPECT_EQ(AwaitBody(std::move(*a)).value_or("<error>"), "OK");
  auto log = (*fe)->Requests();
  ASSERT_TRUE(log);
  ASSERT_EQ(log->size(), 2u);
  EXPECT_EQ((*log)[1]["target"], "/_ping");
  EXPECT_EQ((*log)[1]["headers"]["host"], "engine");
}

}  // namespace
}  // namespace httputil
