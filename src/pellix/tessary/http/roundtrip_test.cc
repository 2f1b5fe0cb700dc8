// The unary exchange (HttpProxy) end to end: a gRPC client, the node's handlers on a real
// server, and devices of the test's own on 127.0.0.1.
#include "pellix/tessary/http/roundtrip.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "asyncio/beast/tls_testutil.h"
#include "asyncio/wait_testutil.h"
#include "pellix/tessary/http/device_testutil.h"
#include "pellix/tessary/http/tunnel_testutil.h"

namespace pellix::tessary::http {
namespace {

using namespace std::chrono_literals;
using asyncio::testutil::Eventually;
using testutil::Device;
using testutil::DeviceConn;
using testutil::Line;
using testutil::RawRequest;

class RoundTripTest : public testutil::TunnelFixture {
 protected:
  base::Result<HttpProxy_Response> Proxy(const HttpProxy_Request& req,
                                         const base::Context& ctx = base::Background()) {
    return client_->HttpProxy(ctx, req);
  }
  static HttpProxy_Request Request(const std::string& method, const std::string& url,
                                   std::vector<KV> header = {}, std::string body = "",
                                   std::vector<KV> trailer = {}) {
    HttpProxy_Request r;
    r.set_id("id-1");
    r.set_method(method);
    r.set_url(url);
    for (auto& kv : header) *r.add_header() = kv;
    r.set_body(body);
    for (auto& kv : trailer) *r.add_trailer() = kv;
    return r;
  }
  static std::vector<std::string> Lines(const KVList& kvs) {
    std::vector<std::string> out;
    for (const KV& kv : kvs) out.push_back(kv.key() + ": " + kv.value());
    return out;
  }
  static std::string Unknown(const std::string& text) {
    return "rpc error: code = Unknown desc = " + text;
  }
};

// A device that records the requests it reads and answers each with answer.
struct Recording {
  explicit Recording(std::string answer)
      : dev([this, answer](DeviceConn& c) {
          RawRequest r;
          while (c.ReadRequest(&r)) {
            {
              std::lock_guard lock(mu);
              requests.push_back(r);
            }
            if (!c.Write(answer)) return;
          }
        }) {}
  std::vector<RawRequest> Requests() {
    std::lock_guard lock(mu);
    return requests;
  }
  std::mutex mu;
  std::vector<RawRequest> requests;
  Device dev;
};

TEST_F(RoundTripTest, RequestAndAnswerLinesKeepTheirOrderAndFraming) {
  Recording d(
      "HTTP/1.1 200 OK\r\nLocation: /a\r\ncontent-type: text/plain\r\nCache-Control: no-store\r\n"
      "Set-Cookie: a=1\r\nSet-Cookie: b=2\r\nContent-Length: 5\r\n\r\nhello");
  auto req = Request("POST", d.dev.URL("/p?q=1"),
                     {Line("Accept", "text/html"), Line("Accept", "*/*"),
                      Line("content-type", "text/plain"), Line("Content-Length", "99")},
                     "0123456789");
  req.set_host("device.local");
  auto resp = Proxy(req);
  ASSERT_TRUE(resp.has_value()) << resp.error().Text();
  auto got = d.Requests();
  ASSERT_EQ(got.size(), 1u);
  // The device sees the lines in order, the key in canonical form, and the length of the body
  // (the caller's own length line gives way).
  EXPECT_EQ(got[0].head,
            "POST /p?q=1 HTTP/1.1\r\nHost: device.local\r\nAccept: text/html\r\nAccept: */*\r\n"
            "Content-Type: text/plain\r\nContent-Length: 10\r\n");
  EXPECT_EQ(got[0].body, "0123456789");
  EXPECT_EQ(resp->id(), "id-1");
  EXPECT_EQ(resp->status(), 200u);
  EXPECT_EQ(resp->version(), "HTTP/1.1");
  EXPECT_EQ(Lines(resp->header()),
            (std::vector<std::string>{"Cache-Control: no-store", "Content-Length: 5",
                                      "Content-Type: text/plain", "Location: /a", "Set-Cookie: a=1",
                                      "Set-Cookie: b=2"}));
  EXPECT_EQ(resp->body(), "hello");
  EXPECT_EQ(resp->trailer_size(), 0);
}

TEST_F(RoundTripTest, TheBodyGoesWithItsLengthInChunksWithTrailersOrNotAtAll) {
  struct Case {
    const char* name;
    std::string method, body;
    std::vector<KV> trailer;
    bool chunked;
    std::string length;  // the Content-Length line, "" for none
    std::vector<std::pair<std::string, std::string>> trailers;
  };
  const Case cases[] = {
      {"trailers after an empty body",
       "POST",
       "",
       {Line("x-sum", "1")},
       true,
       "",
       {{"X-Sum", "1"}}},
      {"trailers after a body", "PUT", "abc", {Line("X-Sum", "2")}, true, "", {{"X-Sum", "2"}}},
      {"a body of 10 bytes", "POST", "0123456789", {}, false, "10", {}},
      {"no body", "GET", "", {}, false, "", {}},
  };
  Recording d(testutil::Answer(204, "No Content", ""));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto resp = Proxy(Request(c.method, d.dev.URL("/"), {}, c.body, c.trailer));
    ASSERT_TRUE(resp.has_value()) << resp.error().Text();
    EXPECT_EQ(resp->status(), 204u);
    RawRequest r = d.Requests().back();
    EXPECT_EQ(r.chunked, c.chunked);
    EXPECT_EQ(r.Get("Content-Length"), c.length);
    EXPECT_EQ(r.body, c.body);
    EXPECT_EQ(r.trailer, c.trailers);
    if (c.chunked) {
      EXPECT_EQ(r.Get("Trailer"), "X-Sum");
    }
  }
}

TEST_F(RoundTripTest, ARedirectIsTheAnswer) {
  Recording d(testutil::Answer(302, "Found", "", "Location: /elsewhere\r\n"));
  auto resp = Proxy(Request("GET", d.dev.URL("/here")));
  ASSERT_TRUE(resp.has_value()) << resp.error().Text();
  EXPECT_EQ(resp->status(), 302u);
  EXPECT_EQ(Lines(resp->header()),
            (std::vector<std::string>{"Content-Length: 0", "Location: /elsewhere"}));
  EXPECT_EQ(d.Requests().size(), 1u);
}

TEST_F(RoundTripTest, AnswerTrailersComeBackAndTheFramingStaysBehind) {
  Recording d(
      "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nTrailer: x-sum, X-Late\r\nX-A: 1\r\n\r\n"
      "3\r\nabc\r\n0\r\nX-Sum: 6\r\nX-Late: yes\r\n\r\n");
  auto resp = Proxy(Request("GET", d.dev.URL("/")));
  ASSERT_TRUE(resp.has_value()) << resp.error().Text();
  EXPECT_EQ(Lines(resp->header()), (std::vector<std::string>{"X-A: 1"}));
  EXPECT_EQ(resp->body(), "abc");
  EXPECT_EQ(Lines(resp->trailer()), (std::vector<std::string>{"X-Late: yes", "X-Sum: 6"}));
}

TEST_F(RoundTripTest, AnUpgradeIsRefusedAndItsConnectionClosedUnread) {
  std::atomic<bool> saw_end{false};
  Device d([&](DeviceConn& c) {
    RawRequest r;
    if (!c.ReadRequest(&r)) return;
    c.Write(
        "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n");
    saw_end = c.SeesEnd();
  });
  auto resp = Proxy(Request("GET", d.URL("/ws"), {Line("Upgrade", "websocket")}));
  ASSERT_FALSE(resp.has_value());
  EXPECT_EQ(resp.error().Code(), grpc::StatusCode::UNKNOWN);
  EXPECT_EQ(resp.error().Text(),
            Unknown("http.RoundTrip unsupported status code 101: 101 Switching Protocols"));
  EXPECT_TRUE(Eventually([&] { return saw_end.load(); }));
}

TEST_F(RoundTripTest, DeviceAndRequestFailuresReadAsTheirCause) {
  std::atomic<int> ended{0};
  Device d([&](DeviceConn& c) {
    RawRequest r;
    if (!c.ReadRequest(&r)) return;
    if (r.target == "/silent") {
      if (c.SeesEnd()) ++ended;
    } else if (r.target == "/short") {
      c.Write("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n0123456789");
    }
    // "/close": closes without answering.
  });
  int closed_port;
  {
    Device gone([](DeviceConn&) {});
    closed_port = gone.port();
  }
  const std::string refused = "http://127.0.0.1:" + std::to_string(closed_port) + "/";
  struct Case {
    std::string method, url;
    int64_t timeout_ns;
    std::string want;
  };
  const Case cases[] = {
      {"GET", d.URL("/silent"), 200'000'000,
       "Get \"" + d.URL("/silent") +
           "\": context deadline exceeded (Client.Timeout exceeded while awaiting headers)"},
      {"POST", d.URL("/close"), 0, "Post \"" + d.URL("/close") + "\": EOF"},
      {"GET", d.URL("/short"), 0, "unexpected EOF"},
      {"GET", refused, 0,
       "Get \"" + refused + "\": dial tcp 127.0.0.1:" + std::to_string(closed_port) +
           ": connect: connection refused"},
      {"GE T", d.URL("/"), 0, "invalid method \"GE T\""},
      {"GET", "ftp://127.0.0.1/x", 0,
       "Get \"ftp://127.0.0.1/x\": unsupported protocol scheme \"ftp\""},
      {"GET", "http:///nohost", 0, "Get \"http:///nohost\": http: no Host in request URL"},
      {"GET", "http://dev/\x01?password=s3cret", 0,
       "parse \"http://dev/\x01?password=********\": net/url: invalid control character in URL"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    auto req = Request(c.method, c.url);
    req.set_timeout(c.timeout_ns);
    auto resp = Proxy(req);
    ASSERT_FALSE(resp.has_value());
    EXPECT_EQ(resp.error().Code(), grpc::StatusCode::UNKNOWN);
    EXPECT_EQ(resp.error().Text(), Unknown(c.want));
  }
  // The time limit closed the device's connection.
  EXPECT_TRUE(Eventually([&] { return ended == 1; }));
}

TEST_F(RoundTripTest, TheCallersEndCancelsTheDeviceRequest) {
  std::atomic<int> ended{0};
  Device d([&](DeviceConn& c) {
    RawRequest r;
    if (c.ReadRequest(&r) && c.SeesEnd()) ++ended;
  });
  // Long enough for the request to reach the device on a loaded machine: a deadline that passes
  // before it was sent leaves the device nothing to see end.
  auto [ctx, cancel] = base::WithTimeout(base::Background(), 2s);
  auto resp = Proxy(Request("GET", d.URL("/")), ctx);
  ASSERT_FALSE(resp.has_value());
  EXPECT_TRUE(resp.error().Is(base::ErrorKind::kDeadlineExceeded)) << resp.error().Text();
  EXPECT_TRUE(Eventually([&] { return ended == 1; }));
  cancel();
}

TEST_F(RoundTripTest, LinesHoldingCrLfOrNulAreRefusedAndNothingIsSent) {
  Recording d(testutil::Answer(200, "OK", ""));
  const std::string url = d.dev.URL("/");
  struct Case {
    std::vector<KV> header, trailer;
    std::string want;
  };
  const Case cases[] = {
      {{Line("X-A", "v\r\nSet-Cookie: evil=1")}, {}, "invalid header field value for \"X-A\""},
      {{Line("X-A", std::string("v\0w", 3))}, {}, "invalid header field value for \"X-A\""},
      {{Line("X-A\r\nX-B", "v")}, {}, "invalid header field name \"X-A\\r\\nX-B\""},
      {{}, {Line("X-Sum", "1\n2")}, "invalid trailer field value for \"X-Sum\""},
      {{}, {Line("Content-Length", "5")}, "invalid Trailer key \"Content-Length\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    auto resp = Proxy(Request("POST", url, c.header, "body", c.trailer));
    ASSERT_FALSE(resp.has_value());
    EXPECT_EQ(resp.error().Text(), Unknown("Post \"" + url + "\": " + c.want));
  }
  EXPECT_EQ(d.dev.Accepted(), 0);

  Device answers([](DeviceConn& c) {
    RawRequest r;
    static constexpr char kAnswer[] = "HTTP/1.1 200 OK\r\nX-Bad: a\0b\r\nContent-Length: 0\r\n\r\n";
    if (c.ReadRequest(&r)) c.Write(std::string_view(kAnswer, sizeof kAnswer - 1));
  });
  auto resp = Proxy(Request("GET", answers.URL("/")));
  ASSERT_FALSE(resp.has_value());
  EXPECT_EQ(resp.error().Code(), grpc::StatusCode::UNKNOWN);
  EXPECT_EQ(resp.error().Text().find(std::string("a\0b", 3)), std::string::npos);
}

TEST_F(RoundTripTest, PasswordsInTheURLReachNeitherLogNorErrorText) {
  int closed_port;
  {
    Device gone([](DeviceConn&) {});
    closed_port = gone.port();
  }
  const std::string url =
      "http://admin:pw-one@127.0.0.1:" + std::to_string(closed_port) + "/login?password=pw-two&x=1";
  auto resp = Proxy(Request("GET", url));
  ASSERT_FALSE(resp.has_value());
  const std::string masked = "http://admin:********@127.0.0.1:" + std::to_string(closed_port) +
                             "/login?password=********&x=1";
  EXPECT_NE(resp.error().Text().find("\"" + masked + "\""), std::string::npos)
      << resp.error().Text();
  bool invoked = false;
  for (const std::string& l : logs_.Take()) {
    EXPECT_EQ(l.find("pw-"), std::string::npos) << l;
    if (l.find("msg=\"http proxy invoked\"") != std::string::npos) {
      invoked = true;
      EXPECT_NE(l.find("id=id-1 method=GET url=\"" + masked + "\""), std::string::npos) << l;
    }
  }
  EXPECT_TRUE(invoked);
}

TEST_F(RoundTripTest, EachCallPublishesAHeartbeatForItsHost) {
  Recording d(testutil::Answer(200, "OK", ""));
  ASSERT_TRUE(Proxy(Request("GET", d.dev.URL("/"))).has_value());
  (void)Proxy(Request("GET", "http://[::1]:1/x"));
  (void)Proxy(Request("GET", "/no/host"));
  EXPECT_EQ(Beats(), (std::vector<std::string>{"127.0.0.1", "::1"}));
  bool warned = false;
  for (const std::string& l : logs_.Take()) {
    if (l.find("msg=\"url hostname error\"") != std::string::npos) {
      warned = true;
      EXPECT_NE(l.find("level=warning"), std::string::npos) << l;
      EXPECT_NE(l.find("error=\"empty hostname\""), std::string::npos) << l;
      EXPECT_NE(l.find("url=/no/host"), std::string::npos) << l;
    }
  }
  EXPECT_TRUE(warned);
}

TEST_F(RoundTripTest, ATlsDeviceIsReachedWithoutVerifyingItsCertificate) {
  asyncio::beast::testutil::SelfSigned cert("not-this-host");
  ASSERT_TRUE(cert.ok());
  Device d(
      [](DeviceConn& c) {
        RawRequest r;
        if (c.ReadRequest(&r)) c.Write(testutil::Answer(200, "OK", "secure " + r.target));
      },
      cert.cert(), cert.key());
  auto resp = Proxy(Request("GET", d.URL("/t")));
  ASSERT_TRUE(resp.has_value()) << resp.error().Text();
  EXPECT_EQ(resp->body(), "secure /t");
}

TEST_F(RoundTripTest, ConnectionsAreKeptForTheNextRequestUntilIdleTooLong) {
  DeviceTransport::Options opts;
  opts.pool.idle_timeout = 300ms;
  Serve(std::make_shared<DeviceTransport>(opts));
  Recording d(testutil::Answer(200, "OK", "again"));
  for (int i = 0; i < 3; ++i) {
    auto resp = Proxy(Request("GET", d.dev.URL("/")));
    ASSERT_TRUE(resp.has_value()) << resp.error().Text();
  }
  EXPECT_EQ(d.dev.Accepted(), 1);
  EXPECT_EQ(transport_->IdleConnections(), 1u);
  EXPECT_TRUE(Eventually([&] { return transport_->IdleConnections() == 0; }));
  EXPECT_TRUE(Eventually([&] { return d.dev.Finished() == 1; }));  // the device saw it close
  ASSERT_TRUE(Proxy(Request("GET", d.dev.URL("/"))).has_value());
  EXPECT_EQ(d.dev.Accepted(), 2);
}

TEST_F(RoundTripTest, AsManyConnectionsAsExchangesAtOnceAreKeptForTheNextRound) {
  // The device answers only once a whole round's requests are in, so that each round holds
  // kAtOnce connections at the same time.
  constexpr int kAtOnce = 16;
  std::mutex mu;
  std::condition_variable cv;
  int arrived = 0;
  Device d([&](DeviceConn& c) {
    RawRequest r;
    while (c.ReadRequest(&r)) {
      std::unique_lock lock(mu);
      const int round_end = (arrived / kAtOnce + 1) * kAtOnce;
      ++arrived;
      cv.notify_all();
      if (!cv.wait_for(lock, 10s, [&] { return arrived >= round_end; })) return;
      lock.unlock();
      if (!c.Write(testutil::Answer(200, "OK", "again"))) return;
    }
  });
  for (int round = 0; round < 2; ++round) {
    std::vector<std::thread> callers;
    std::atomic<int> ok{0};
    for (int i = 0; i < kAtOnce; ++i) {
      callers.emplace_back([&] {
        if (Proxy(Request("GET", d.URL("/"))).has_value()) ++ok;
      });
    }
    for (auto& t : callers) t.join();
    ASSERT_EQ(ok, kAtOnce) << "round " << round;
  }
  // The second round took the first's connections: none was dialed anew.
  EXPECT_EQ(d.Accepted(), kAtOnce);
}

TEST_F(RoundTripTest, AConnectionThatCannotBeKeptIsClosedWithItsExchange) {
  // The answer asks for the connection's end; the time limit is far off.
  std::atomic<bool> saw_end{false};
  Device d([&](DeviceConn& c) {
    RawRequest r;
    if (!c.ReadRequest(&r)) return;
    c.Write(testutil::Answer(200, "OK", "bye", "Connection: close\r\n"));
    saw_end = c.SeesEnd();
  });
  auto req = Request("GET", d.URL("/"));
  req.set_timeout(int64_t{600} * 1'000'000'000);
  auto resp = Proxy(req);
  ASSERT_TRUE(resp.has_value()) << resp.error().Text();
  EXPECT_TRUE(Eventually([&] { return d.Finished() == 1; }));
  EXPECT_TRUE(saw_end);
  EXPECT_EQ(transport_->IdleConnections(), 0u);
}

TEST_F(RoundTripTest, AConnectionTheDeviceClosedWhileIdleIsNotUsedAgain) {
  // Answers one request per connection, then closes it without saying so.
  Device d([](DeviceConn& c) {
    RawRequest r;
    if (c.ReadRequest(&r)) c.Write(testutil::Answer(200, "OK", "once"));
  });
  for (int i = 0; i < 5; ++i) {
    auto resp = Proxy(Request("GET", d.URL("/")));
    ASSERT_TRUE(resp.has_value()) << i << ": " << resp.error().Text();
    EXPECT_EQ(resp->body(), "once");
  }
}

TEST_F(RoundTripTest, ARequestWhoseKeptConnectionEndsAsItIsTakenGoesOnceMoreOnlyIfItMayGoTwice) {
  struct Case {
    const char* name;
    std::string method;
    std::string body;
    std::vector<KV> trailer;
    bool again;  // the new connection ends the same way
    // The device read it whole: a method that is not idempotent is not sent again, and the
    // call fails with this operation's EOF.
    std::string once;
  };
  const Case cases[] = {
      {"without body", "GET", "", {}, false, ""},
      {"with its length", "PUT", "abc", {}, false, ""},
      {"a DELETE in chunks with trailers", "DELETE", "abc", {Line("X-T", "1")}, false, ""},
      {"ended again", "GET", "", {}, true, ""},
      {"a POST in chunks with trailers", "POST", "abc", {Line("X-T", "1")}, false, "Post"},
      {"a POST with its length", "POST", "abc", {}, false, "Post"},
      {"a POST without body", "POST", "", {}, false, "Post"},
      {"a PATCH", "PATCH", "abc", {}, false, "Patch"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::ClosingDevice d(c.again);
    auto first = Proxy(Request("GET", d.URL("/first")));
    ASSERT_TRUE(first.has_value()) << first.error().Text();
    ASSERT_EQ(first->body(), "first");
    auto resp = Proxy(Request(c.method, d.URL("/x"), {}, c.body, c.trailer));
    if (!c.once.empty()) {
      // The round trip's failure is the call's; the device saw the request once.
      ASSERT_FALSE(resp.has_value());
      EXPECT_EQ(resp.error().Text(), Unknown(c.once + " \"" + d.URL("/x") + "\": EOF"));
      EXPECT_EQ(d.Accepted(), 1);
      ASSERT_EQ(d.Requests().size(), 1u);
      EXPECT_EQ(d.Requests()[0].second.method, c.method);
      continue;
    }
    // Once more, on a connection of its own, and no more.
    EXPECT_EQ(d.Accepted(), 2);
    const auto seen = d.Requests();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].first, 0);
    EXPECT_EQ(seen[1].first, 1);
    // The same request both times.
    EXPECT_EQ(seen[1].second.head, seen[0].second.head);
    EXPECT_EQ(testutil::ClosingDevice::Echo(seen[1].second),
              testutil::ClosingDevice::Echo(seen[0].second));
    if (c.again) {
      ASSERT_FALSE(resp.has_value());
      EXPECT_EQ(resp.error().Text(), Unknown("Get \"" + d.URL("/x") + "\": EOF"));
      continue;
    }
    ASSERT_TRUE(resp.has_value()) << resp.error().Text();
    EXPECT_EQ(resp->body(), testutil::ClosingDevice::Echo(seen[1].second));
    EXPECT_EQ(resp->body().substr(0, c.method.size() + 3), c.method + " /x");
  }
}

}  // namespace
}  // namespace pellix::tessary::http
