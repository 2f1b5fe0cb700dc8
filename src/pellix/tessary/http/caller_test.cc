// The caller's end against the node's end served in this process, and against scripted nodes
// that break the frame order.
#include "pellix/tessary/http/caller.h"

#include <gtest/gtest.h>

#include <future>

#include "asyncio/executor.h"
#include "pellix/tessary/http/device_testutil.h"
#include "pellix/tessary/http/tunnel_testutil.h"

namespace pellix::tessary::http {
namespace {

using testutil::Device;
using testutil::DeviceConn;
using testutil::RawRequest;

// Runs fn on the strand and waits for the value it hands to its promise.
template <typename T, typename Fn>
T OnStrand(const asyncio::AnyExecutor& strand, Fn fn) {
  auto p = std::make_shared<std::promise<T>>();
  auto f = p->get_future();
  boost::asio::post(strand, [p, fn = std::move(fn)]() mutable { fn(p); });
  return f.get();
}

CallerRequest Req(std::string method, std::string url = "", std::string host = "") {
  CallerRequest r;
  r.method = std::move(method);
  r.url = std::move(url);
  r.host = std::move(host);
  return r;
}

Transport::Options Opts(std::shared_ptr<grpc::Channel> ch) {
  return {.stub = Remote::NewStub(ch), .timeout = 0};
}

class CallerTest : public testutil::TunnelFixture {
 protected:
  Transport T() { return Transport(Opts(lb_->Channel())); }
  asyncio::AnyExecutor strand_ = asyncio::Shared().MakeStrand();

  base::Result<CallerAnswer> Unary(const CallerRequest& req, std::string body) {
    Transport t = T();
    return OnStrand<base::Result<CallerAnswer>>(strand_, [&, t](auto p) {
      t.RoundTripProxy(base::Background(), strand_, req, body, "id-1",
                       [p](base::Result<CallerAnswer> a) { p->set_value(std::move(a)); });
    });
  }

  // A whole streamed exchange: the request body in runs, the answer's body read to its end.
  struct Streamed {
    base::Result<CallerAnswer> answer = base::Err(base::Error("none"));
    std::string body;
    std::optional<base::Error> body_err;
    HeaderMap trailer;
  };
  Streamed Stream(const CallerRequest& req, std::vector<std::string> runs,
                  const HeaderMap& trailer = {}) {
    Transport t = T();
    auto s = OnStrand<std::shared_ptr<CallerStream>>(strand_, [&](auto p) {
      p->set_value(t.OpenStream(base::Background(), strand_, req, "id-1"));
    });
    Streamed out;
    out.answer = OnStrand<base::Result<CallerAnswer>>(strand_, [&](auto p) {
      auto send = std::make_shared<std::function<void(size_t)>>();
      *send = [&, s, send](size_t i) {
        if (i == runs.size()) return s->SendEnd(trailer, [send](const base::Status&) {});
        s->SendBody(runs[i], [send, i](const base::Status& st) {
          if (st) (*send)(i + 1);
        });
      };
      (*send)(0);
      s->Header([p, send](base::Result<CallerAnswer> a) mutable {
        *send = nullptr;  // breaks the cycle
        p->set_value(std::move(a));
      });
    });
    if (out.answer) {
      auto err = OnStrand<std::optional<base::Error>>(strand_, [&](auto p) {
        auto next = std::make_shared<CallerStream::RunDone>();
        *next = [&, s, p, next](base::Result<std::optional<std::string>> r) {
          if (!r) return p->set_value(r.error()), void(*next = nullptr);
          if (!*r) return p->set_value(std::nullopt), void(*next = nullptr);
          out.body += **r;
          s->ReadBody(*next);
        };
        s->ReadBody(*next);
      });
      out.body_err = err;
      out.trailer = OnStrand<HeaderMap>(strand_, [&](auto p) { p->set_value(s->trailer()); });
    }
    OnStrand<bool>(strand_, [&](auto p) {
      s->Close();
      p->set_value(true);
    });
    return out;
  }
};

// A device that records the request and answers by path.
class Echo {
 public:
  Echo()
      : dev_([this](DeviceConn& c) {
          RawRequest r;
          while (c.ReadRequest(&r)) {
            {
              std::lock_guard lock(mu_);
              last_ = r;
            }
            const std::string path = r.target.substr(0, r.target.find('?'));
            if (path == "/trailers") {
              c.Write(
                  "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nTrailer: x-sum\r\n\r\n"
                  "4\r\nbody\r\n0\r\nX-Sum: 7\r\nUndeclared: 3\r\n\r\n");
            } else if (path == "/size") {
              c.Write(testutil::Answer(200, "OK", std::to_string(r.body.size())));
            } else if (path == "/big") {
              c.Write(testutil::Answer(200, "OK", std::string(3 << 20, 'b')));
            } else if (path == "/ws") {
              testutil::EchoUpgrade(c);
              return;
            } else {
              c.Write("HTTP/1.1 599 Odd\r\nX-Thing: a\r\nX-Thing: b\r\nContent-Length: " +
                      std::to_string(r.body.size()) + "\r\n\r\n" + r.body);
            }
          }
        }) {}
  std::string URL(const std::string& p) const { return dev_.URL(p); }
  RawRequest Last() {
    std::lock_guard lock(mu_);
    return last_;
  }

 private:
  std::mutex mu_;
  RawRequest last_;
  Device dev_;
};

TEST(CallerRules, ReasonPhrasesAndVersions) {
  // The reason is the standard phrase of the code alone, empty for a code without one.
  for (auto [status, reason] :
       std::vector<std::pair<uint32_t, std::string>>{{200, "OK"},
                                                     {404, "Not Found"},
                                                     {431, "Request Header Fields Too Large"},
                                                     {599, ""},
                                                     {70000, ""},
                                                     {4294967295u, ""}}) {
    HttpProxy_Response resp;
    resp.set_status(status);
    EXPECT_EQ(TransformResponse(resp).reason, reason) << status;
  }
  struct Case {
    std::string text;
    int major, minor;
  };
  for (const Case& c : std::vector<Case>{{"HTTP/1.1", 1, 1},
                                         {"HTTP/2.0", 2, 0},
                                         {"HTTP/1.0", 1, 0},
                                         {"", 0, 0},
                                         {"HTTP/x.1", 0, 0},
                                         {"HTTP/1", 0, 0}}) {
    int a = -1, b = -1;
    ParseHTTPVersion(c.text, a, b);
    EXPECT_EQ(a, c.major) << c.text;
    EXPECT_EQ(b, c.minor) << c.text;
  }
}

TEST_F(CallerTest, AUnaryExchangeCarriesTheWholeRequestAndAnswer) {
  Echo dev;
  CallerRequest req = Req("POST", dev.URL("/x?q=1"), "device.example");
  req.header["Content-Type"] = {"text/plain"};
  req.header["Accept"] = {"a", "b"};
  auto a = Unary(req, "hello");
  ASSERT_TRUE(a) << a.error().Text();
  EXPECT_EQ(a->status, 599u);
  EXPECT_EQ(a->reason, "");
  EXPECT_EQ(a->version, "HTTP/1.1");
  EXPECT_EQ(a->major, 1);
  EXPECT_EQ(a->body, "hello");
  EXPECT_EQ(a->header["X-Thing"], (std::vector<std::string>{"a", "b"}));
  RawRequest r = dev.Last();
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.target, "/x?q=1");
  EXPECT_EQ(r.Get("Host"), "device.example");
  EXPECT_EQ(r.Get("Content-Length"), "5");
  EXPECT_EQ(r.body, "hello");
}

TEST_F(CallerTest, AUnaryExchangeFailsWithTheNodesTextOrTheConnections) {
  Device gone([](DeviceConn&) {});
  auto a = Unary(Req("POST", gone.URL("/")), "");
  ASSERT_FALSE(a);
  EXPECT_FALSE(a.error().Text().empty());

  Transport t(Opts(rpcutil::testutil::UnreachableChannel()));
  auto b = OnStrand<base::Result<CallerAnswer>>(strand_, [&](auto p) {
    t.RoundTripProxy(base::Background(), strand_, Req("POST", "http://x/"), "", "",
                     [p](base::Result<CallerAnswer> a) { p->set_value(std::move(a)); });
  });
  EXPECT_FALSE(b);
}

// A queue that cannot take the id at once does not get it, and the exchange goes on.
TEST_F(CallerTest, TheIDIsOfferedToTheScopesQueueWithoutWaiting) {
  Echo dev;
  struct Case {
    std::string name;
    std::string id;               // the exchange's id
    std::optional<size_t> queue;  // the queue's capacity; none: no queue in the scope
    bool full;                    // the queue holds a value already
    bool closed;
    std::vector<std::string> received;  // what the queue holds after
  };
  const std::vector<Case> cases = {
      {"no id", "", 1, false, false, {}},
      {"a queue with room", "id-1", 1, false, false, {"id-1"}},
      {"a full queue", "id-1", 1, true, false, {"old"}},
      {"a queue nobody waits on", "id-1", 0, false, false, {}},
      {"a closed queue", "id-1", 1, false, true, {}},
      {"no queue", "id-1", std::nullopt, false, false, {}},
  };
  Transport t = T();
  for (const Case& c : cases) {
    for (const bool stream : {false, true}) {
      const std::string name = c.name + (stream ? " (stream)" : " (unary)");
      base::Chan<std::string> q(c.queue.value_or(0));
      base::Context ctx = base::Background();
      if (c.queue) ctx = base::WithValue(ctx, kIDQueue, q);
      if (c.full) {
        ASSERT_TRUE(q.TrySend("old"));
      }
      if (c.closed) q.Close();
      // The device answers: nothing waited on the queue.
      auto status = OnStrand<uint32_t>(strand_, [&](auto p) {
        auto got = [p](base::Result<CallerAnswer> a) { p->set_value(a ? a->status : 0); };
        if (!stream) {
          return t.RoundTripProxy(ctx, strand_, Req("POST", dev.URL("/q")), "b", c.id, got);
        }
        auto s = t.OpenStream(ctx, strand_, Req("GET", dev.URL("/q")), c.id);
        s->SendEnd({}, [](const base::Status&) {});
        s->Header([s, got](base::Result<CallerAnswer> a) {
          s->Close();
          got(std::move(a));
        });
      });
      EXPECT_EQ(status, 599u) << name;
      std::vector<std::string> held;
      while (auto v = q.TryRecv()) held.push_back(std::move(*v));
      EXPECT_EQ(held, c.received) << name;
    }
  }
}

TEST_F(CallerTest, AUnaryMessageFitsWhereTheNodeDrawsTheLine) {
  Echo dev;
  CallerRequest req = Req("POST", dev.URL("/size?q=1"), "device.example");
  req.header["Content-Type"] = {"application/octet-stream"};
  req.header["Accept"] = {"a", "b"};
  req.trailer["X-Sum"] = {"7"};
  Transport t = T();
  // The largest body that fits with these fields.
  size_t n = kMessageLimit;
  while (n > 0 && !t.FitsOneMessage(req, n, "id-1")) --n;
  ASSERT_GT(n, kMessageLimit - 1024);
  EXPECT_EQ(TransformRequest(req, std::string(n, 'x'), "id-1", 0).ByteSizeLong(), kMessageLimit);
  EXPECT_FALSE(t.FitsOneMessage(req, n + 1, "id-1"));
  EXPECT_FALSE(t.FitsOneMessage(req, n, "id-1" + std::string(1, 'x')));
  EXPECT_TRUE(t.FitsOneMessage(req, 0, "id-1"));
  // The node takes that message, and refuses one byte more.
  auto a = Unary(req, std::string(n, 'x'));
  ASSERT_TRUE(a) << a.error().Text();
  EXPECT_EQ(a->body, std::to_string(n));
  auto b = Unary(req, std::string(n + 1, 'x'));
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().Code(), static_cast<int>(grpc::StatusCode::RESOURCE_EXHAUSTED))
      << b.error().Text();
}

TEST_F(CallerTest, AStreamCarriesBodiesInRunsAndOnlyDeclaredTrailers) {
  Echo dev;
  CallerRequest req = Req("DELETE", dev.URL("/x"), "h");
  req.trailer["X-Req"] = {};
  HeaderMap trailer{{"X-Req", {"v"}}};
  auto s = Stream(req, {"ab", "cd"}, trailer);
  ASSERT_TRUE(s.answer) << s.answer.error().Text();
  EXPECT_EQ(s.answer->status, 599u);
  EXPECT_EQ(s.body, "abcd");
  EXPECT_FALSE(s.body_err);
  RawRequest r = dev.Last();
  EXPECT_EQ(r.body, "abcd");
  ASSERT_EQ(r.trailer.size(), 1u);
  EXPECT_EQ(r.trailer[0].first, "X-Req");
  EXPECT_EQ(r.trailer[0].second, "v");

  auto t = Stream(Req("GET", dev.URL("/trailers")), {});
  ASSERT_TRUE(t.answer);
  EXPECT_EQ(t.body, "body");
  EXPECT_EQ(t.trailer, (HeaderMap{{"X-Sum", {"7"}}}));

  auto big = Stream(Req("GET", dev.URL("/big")), {});
  ASSERT_TRUE(big.answer);
  EXPECT_EQ(big.body.size(), size_t{3} << 20);  // more than a message may hold
}

TEST_F(CallerTest, AnUpgradedStreamIsATwoWayBytePipe) {
  Echo dev;
  Transport t = T();
  CallerRequest req = Req("GET", dev.URL("/ws"));
  req.header["Upgrade"] = {"websocket"};
  req.header["Connection"] = {"Upgrade"};
  auto s = OnStrand<std::shared_ptr<CallerStream>>(
      strand_, [&](auto p) { p->set_value(t.OpenStream(base::Background(), strand_, req, "")); });
  auto a = OnStrand<base::Result<CallerAnswer>>(strand_, [&](auto p) {
    s->SendEnd({}, [](const base::Status&) {});
    s->Header([p](base::Result<CallerAnswer> a) { p->set_value(std::move(a)); });
  });
  ASSERT_TRUE(a) << a.error().Text();
  ASSERT_EQ(a->status, 101u);
  for (std::string word : {"one", "two"}) {
    auto got = OnStrand<std::string>(strand_, [&](auto p) {
      s->SendBody(word, [](const base::Status&) {});
      s->ReadBody([p](base::Result<std::optional<std::string>> r) {
        p->set_value(r && *r ? **r : "failed");
      });
    });
    EXPECT_EQ(got, "echo:" + word);
  }
  OnStrand<bool>(strand_, [&](auto p) {
    s->Close();
    p->set_value(true);
  });
}

// A node that sends these frames and then ends the call OK.
class ScriptedNode final : public grpc::ServerBidiReactor<HttpStream_Request, HttpStream_Response> {
 public:
  explicit ScriptedNode(std::vector<HttpStream_Response> frames) : frames_(std::move(frames)) {
    Next();
  }
  void OnWriteDone(bool ok) override {
    if (!ok) return Finish(grpc::Status::OK);
    Next();
  }
  void OnDone() override { delete this; }

 private:
  void Next() {
    if (i_ == frames_.size()) return Finish(grpc::Status::OK);
    StartWrite(&frames_[i_++]);
  }
  std::vector<HttpStream_Response> frames_;
  size_t i_ = 0;
};

TEST_F(CallerTest, AStreamOutOfOrderFailsWithItsText) {
  HttpStream_Response header, chunk, trailer;
  header.mutable_header()->set_status(200);
  chunk.mutable_chunk()->set_data("part");
  trailer.mutable_trailer();
  struct Case {
    std::vector<HttpStream_Response> frames;
    std::string header_err;  // "" when the header passes
    std::string body;
    std::string body_err;
  };
  const std::vector<Case> cases = {
      {{}, "unexpected EOF", "", ""},
      {{chunk},
       "http.Transport.roundTripStream unexpected response header message: "
       "HttpStream_Response_Chunk",
       "",
       ""},
      {{header, chunk}, "", "part", "unexpected EOF"},
      {{header, chunk, header},
       "",
       "part",
       "http.Transport.roundTripStream unexpected response trailer message: "
       "HttpStream_Response_Header"},
      {{header, chunk, trailer}, "", "part", ""},
  };
  for (const Case& c : cases) {
    svc_.reset();
    client_.reset();
    UnimplementedRemoteServer impl;
    RemoteTunnelHandlers h;
    h.HttpStream = [frames = c.frames](grpc::CallbackServerContext*) {
      return new ScriptedNode(frames);
    };
    std::unique_ptr<grpc::Service> svc;
    rpcutil::testutil::Loopback lb(
        [&](grpc::ServerBuilder& b) { svc = RegisterRemoteServer(b, impl, h); });
    ASSERT_TRUE(lb.ok());
    Transport t(Opts(lb.Channel()));
    auto s = OnStrand<std::shared_ptr<CallerStream>>(strand_, [&](auto p) {
      p->set_value(t.OpenStream(base::Background(), strand_, Req("GET"), ""));
    });
    auto a = OnStrand<base::Result<CallerAnswer>>(strand_, [&](auto p) {
      s->SendEnd({}, [](const base::Status&) {});
      s->Header([p](base::Result<CallerAnswer> a) { p->set_value(std::move(a)); });
    });
    if (!c.header_err.empty()) {
      ASSERT_FALSE(a);
      EXPECT_EQ(a.error().Text(), c.header_err);
    } else {
      ASSERT_TRUE(a) << a.error().Text();
      std::string body;
      auto err = OnStrand<std::string>(strand_, [&](auto p) {
        auto next = std::make_shared<CallerStream::RunDone>();
        *next = [&, s, p, next](base::Result<std::optional<std::string>> r) {
          if (!r) return p->set_value(r.error().Text()), void(*next = nullptr);
          if (!*r) return p->set_value(""), void(*next = nullptr);
          body += **r;
          s->ReadBody(*next);
        };
        s->ReadBody(*next);
      });
      EXPECT_EQ(body, c.body);
      EXPECT_EQ(err, c.body_err);
    }
    OnStrand<bool>(strand_, [&](auto p) {
      s->Close();
      p->set_value(true);
    });
    s.reset();
  }
}

TEST_F(CallerTest, ClosingTheAnswerEarlyEndsTheExchange) {
  Echo dev;
  Transport t = T();
  auto s = OnStrand<std::shared_ptr<CallerStream>>(strand_, [&](auto p) {
    p->set_value(t.OpenStream(base::Background(), strand_, Req("GET", dev.URL("/big")), ""));
  });
  auto a = OnStrand<base::Result<CallerAnswer>>(strand_, [&](auto p) {
    s->SendEnd({}, [](const base::Status&) {});
    s->Header([p](base::Result<CallerAnswer> a) { p->set_value(std::move(a)); });
  });
  ASSERT_TRUE(a);
  auto r = OnStrand<bool>(strand_, [&](auto p) {
    s->ReadBody([p, s](base::Result<std::optional<std::string>> r) {
      s->Close();
      s->ReadBody([p](base::Result<std::optional<std::string>> r2) {
        p->set_value(!r2.has_value() || r2->has_value());
      });
      (void)r;
    });
  });
  EXPECT_TRUE(r);  // after the close, a read fails (or hands what was on its way)
}

}  // namespace
}  // namespace pellix::tessary::http
