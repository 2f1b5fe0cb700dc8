// The streamed exchange (HttpStream) end to end: a gRPC client, the node's handlers on a real
// server, and devices of the test's own on 127.0.0.1.
#include <google/protobuf/unknown_field_set.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <atomic>
#include <cstdio>

#include "asyncio/procstat.h"
#include "asyncio/wait_testutil.h"
#include "pellix/tessary/http/device_testutil.h"
#include "pellix/tessary/http/roundtrip.h"
#include "pellix/tessary/http/tunnel_testutil.h"

namespace pellix::tessary::http {
namespace {

using namespace std::chrono_literals;
using asyncio::testutil::Eventually;
using testutil::ChunkFrame;
using testutil::Device;
using testutil::DeviceConn;
using testutil::HeaderFrame;
using testutil::Line;
using testutil::RawRequest;
using testutil::TrailerFrame;

// The Sec-WebSocket-Accept value of a key.
std::string WebSocketAccept(const std::string& key) {
  const std::string in = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char sha[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(in.data()), in.size(), sha);
  unsigned char b64[64];
  const int n = EVP_EncodeBlock(b64, sha, SHA_DIGEST_LENGTH);
  return std::string(reinterpret_cast<char*>(b64), static_cast<size_t>(n));
}

// A device whose behaviour the path chooses:
//   /ok        200 with the body "ok"; the request is recorded
//   /big       200 with 1 MiB of a known pattern
//   /trailers  a chunked answer that declares two trailers
//   /silent    never answers; counts the connection's end
//   /close     closes without answering
//   /early     answers 200 "early" after the header, without reading the body
//   /duplex    answers its header at once, then reads the body and tells in the answer's body
//              what it saw: `body "<bytes>"` with the trailer lines as " Key=value", "cut"
//              when the request ended before the body's end, "stalled" when nothing came for
//              10 s
//   /ws        a WebSocket handshake, "hi" right after its header, then echoes until "bye"
class StreamDevice {
 public:
  StreamDevice() : dev_([this](DeviceConn& c) { Serve(c); }) {}

  std::string URL(const std::string& path) const { return dev_.URL(path); }
  RawRequest Last() {
    std::lock_guard lock(mu_);
    return last_;
  }
  static std::string Big() {
    std::string b(1 << 20, '\0');
    for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<char>('a' + (i * 7) % 26);
    return b;
  }
  std::atomic<int> silent_seen{0};  // requests for /silent that reached the device
  std::atomic<int> silent_ended{0};
  Device& dev() { return dev_; }

 private:
  void Serve(DeviceConn& c) {
    RawRequest r;
    while (c.ReadRequest(&r, /*read_body=*/false)) {
      const std::string path = r.target.substr(0, r.target.find('?'));
      if (path == "/early") {
        c.Write(testutil::Answer(200, "OK", "early", "Connection: close\r\n"));
        c.SeesEnd();
        return;
      }
      if (path == "/duplex") {
        if (!c.Write("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n")) return;
        std::string seen;
        if (ReadBody(c, r)) {
          seen = "body \"" + r.body + "\"";
          for (const auto& [k, v] : r.trailer) seen += " " + k + "=" + v;
        } else {
          seen = c.Ended() ? "cut" : "stalled";
        }
        char size[16];
        std::snprintf(size, sizeof size, "%zx", seen.size());
        c.Write(std::string(size) + "\r\n" + seen + "\r\n0\r\n\r\n");
        return;
      }
      if (path == "/silent") {
        ++silent_seen;
        if (c.SeesEnd()) ++silent_ended;
        return;
      }
      // Reads the body as the request frames it.
      if (!ReadBody(c, r)) return;
      {
        std::lock_guard lock(mu_);
        last_ = r;
      }
      if (path == "/ok") {
        if (!c.Write(testutil::Answer(200, "OK", "ok"))) return;
      } else if (path == "/big") {
        if (!c.Write(testutil::Answer(200, "OK", Big()))) return;
      } else if (path == "/trailers") {
        c.Write(
            "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nTrailer: B-Second, a-first\r\n\r\n"
            "4\r\nbody\r\n0\r\nA-First: 1\r\nB-Second: 2\r\nUndeclared: 3\r\n\r\n");
      } else if (path == "/close") {
        return;
      } else if (path == "/ws") {
        c.Write(
            "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            "Sec-WebSocket-Accept: " +
            WebSocketAccept(r.Get("Sec-WebSocket-Key")) + "\r\n\r\nhi");
        for (;;) {
          std::string got = c.ReadSome();
          if (got.empty()) return;
          c.Write(got);
          if (got.find("bye") != std::string::npos) return;
        }
      }
    }
  }
  static bool ReadBody(DeviceConn& c, RawRequest& r) {
    if (testutil::Lower(r.Get("Transfer-Encoding")) == "chunked") {
      r.chunked = true;
      for (;;) {
        std::string line;
        if (!ReadLine(c, &line)) return false;
        const size_t n = std::stoul(line, nullptr, 16);
        if (n == 0) break;
        std::string data;
        if (!c.Exactly(n + 2, &data)) return false;
        r.body += data.substr(0, n);
      }
      for (;;) {
        std::string line;
        if (!ReadLine(c, &line)) return false;
        if (line.empty()) return true;
        const size_t colon = line.find(':');
        r.trailer.emplace_back(line.substr(0, colon), line.substr(colon + 2));
      }
    }
    if (r.Has("Content-Length")) return c.Exactly(std::stoul(r.Get("Content-Length")), &r.body);
    return true;
  }
  static bool ReadLine(DeviceConn& c, std::string* out) {
    out->clear();
    std::string ch;
    while (c.Exactly(1, &ch)) {
      if (ch == "\n" && !out->empty() && out->back() == '\r') {
        out->pop_back();
        return true;
      }
      *out += ch;
    }
    return false;
  }

  std::mutex mu_;
  RawRequest last_;
  Device dev_;
};

class StreamTest : public testutil::TunnelFixture {
 protected:
  static std::vector<std::string> Lines(const KVList& kvs) {
    std::vector<std::string> out;
    for (const KV& kv : kvs) out.push_back(kv.key() + ": " + kv.value());
    return out;
  }
  StreamDevice d_;
};

TEST_F(StreamTest, AGetWithoutBodyComesBackAsHeaderChunksAndTrailer) {
  auto r = Exchange({HeaderFrame("GET", d_.URL("/ok"), {Line("accept", "*/*")}), TrailerFrame()});
  ASSERT_TRUE(r.ok()) << r.end.Text();
  EXPECT_EQ(r.Kinds(),
            (std::vector<std::string>{"HttpStream_Response_Header", "HttpStream_Response_Chunk",
                                      "HttpStream_Response_Trailer"}));
  const auto& h = r.frames[0].header();
  EXPECT_EQ(h.status(), 200u);
  EXPECT_EQ(h.version(), "HTTP/1.1");
  EXPECT_EQ(Lines(h.header()), (std::vector<std::string>{"Content-Length: 2"}));
  EXPECT_EQ(r.Body(), "ok");
  EXPECT_EQ(r.frames[2].trailer().trailer_size(), 0);
  // A request without a body goes without one.
  RawRequest got = d_.Last();
  EXPECT_EQ(got.head, "GET /ok HTTP/1.1\r\nHost: " + d_.dev().Authority() + "\r\nAccept: */*\r\n");
}

TEST_F(StreamTest, TheBodyFlowsInChunksAndOnlyDeclaredTrailersFollowIt) {
  auto r = Exchange(
      {HeaderFrame("POST", d_.URL("/ok"), {}, {"X-Sum"}), ChunkFrame("abc"), ChunkFrame(""),
       ChunkFrame("def"),
       TrailerFrame({Line("X-Sum", "9"), Line("X-Undeclared", "1"), Line("x-sum", "no")})});
  ASSERT_TRUE(r.ok()) << r.end.Text();
  RawRequest got = d_.Last();
  EXPECT_TRUE(got.chunked);
  EXPECT_EQ(got.Get("Trailer"), "X-Sum");
  EXPECT_EQ(got.body, "abcdef");
  EXPECT_EQ(got.trailer, (std::vector<std::pair<std::string, std::string>>{{"X-Sum", "9"}}));
}

TEST_F(StreamTest, DeclaredAnswerTrailersAreNamedInTheHeaderAndFollowTheBody) {
  auto r = Exchange({HeaderFrame("GET", d_.URL("/trailers")), TrailerFrame()});
  ASSERT_TRUE(r.ok()) << r.end.Text();
  ASSERT_EQ(r.frames.size(), 3u);
  const auto& names = r.frames[0].header().trailer();
  EXPECT_EQ(std::vector<std::string>(names.begin(), names.end()),
            (std::vector<std::string>{"A-First", "B-Second"}));
  EXPECT_EQ(r.frames[0].header().header_size(), 0);
  EXPECT_EQ(r.Body(), "body");
  EXPECT_EQ(Lines(r.frames[2].trailer().trailer()),
            (std::vector<std::string>{"A-First: 1", "B-Second: 2", "Undeclared: 3"}));
}

TEST_F(StreamTest, ABigBodyIsNeverHeldWhole) {
  auto r = Exchange({HeaderFrame("GET", d_.URL("/big")), TrailerFrame()});
  ASSERT_TRUE(r.ok()) << r.end.Text();
  size_t chunks = 0;
  for (const auto& f : r.frames) {
    if (!f.has_chunk()) continue;
    ++chunks;
    EXPECT_LE(f.chunk().data().size(), kCopyBuffer);
    EXPECT_GT(f.chunk().data().size(), 0u);
  }
  EXPECT_GE(chunks, (1u << 20) / kCopyBuffer);
  EXPECT_EQ(r.Body(), StreamDevice::Big());
}

TEST_F(StreamTest, AWebSocketUpgradeBecomesATwoWayBytePipe) {
  auto s = client_->HttpStream(base::Background());
  ASSERT_TRUE(s.has_value());
  auto& st = **s;
  ASSERT_TRUE(st.Send(HeaderFrame("GET", d_.URL("/ws"),
                                  {Line("Connection", "Upgrade"), Line("Upgrade", "websocket"),
                                   Line("Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="),
                                   Line("Sec-WebSocket-Version", "13")})));
  ASSERT_TRUE(st.Send(TrailerFrame()));
  auto h = st.Recv();
  ASSERT_TRUE(h.has_value()) << h.error().Text();
  ASSERT_TRUE(h->has_header());
  EXPECT_EQ(h->header().status(), 101u);
  EXPECT_EQ(Lines(h->header().header()),
            (std::vector<std::string>{
                "Connection: Upgrade",
                "Sec-Websocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=", "Upgrade: websocket"}));
  // The bytes the device sent past its header come first; then every chunk is echoed.
  std::string got;
  auto expect = [&](const std::string& want) {
    while (got.size() < want.size()) {
      auto f = st.Recv();
      ASSERT_TRUE(f.has_value()) << f.error().Text();
      ASSERT_TRUE(f->has_chunk());
      got += f->chunk().data();
    }
    EXPECT_EQ(got, want);
    got.clear();
  };
  expect("hi");
  for (const char* m : {"ping", "pong pong"}) {
    ASSERT_TRUE(st.Send(ChunkFrame(m)));
    expect(m);
  }
  ASSERT_TRUE(st.Send(ChunkFrame("bye")));
  expect("bye");
  // The device closed: an empty trailer frame, and the call ends at the caller's half-close.
  auto t = st.Recv();
  ASSERT_TRUE(t.has_value()) << t.error().Text();
  EXPECT_TRUE(t->has_trailer());
  ASSERT_TRUE(st.CloseSend());
  auto end = st.Recv();
  ASSERT_FALSE(end.has_value());
  EXPECT_TRUE(end.error().Is(base::ErrorKind::kEOF)) << end.error().Text();
}

// A frame of no kind this protocol knows: an unknown field, no member.
HttpStream_Request UnknownFrame() {
  HttpStream_Request f;
  f.GetReflection()->MutableUnknownFields(&f)->AddVarint(9, 1);
  return f;
}

TEST_F(StreamTest, EveryStreamFailureEndsTheCallWithItsText) {
  int closed_port;
  {
    Device gone([](DeviceConn&) {});
    closed_port = gone.port();
  }
  const std::string refused = "http://127.0.0.1:" + std::to_string(closed_port) + "/";
  struct Case {
    const char* name;
    std::vector<HttpStream_Request> frames;
    bool half_close;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"a chunk first",
       {ChunkFrame("x")},
       true,
       "http.RoundTripServer unexpected request header message: HttpStream_Request_Chunk"},
      {"an unknown frame first",
       {UnknownFrame()},
       true,
       "http.RoundTripServer unexpected request header message: <nil>"},
      {"the half-close before the header", {}, true, "unexpected EOF"},
      {"the half-close before the trailer frame",
       {HeaderFrame("GET", d_.URL("/silent"))},
       true,
       "unexpected EOF"},
      {"a second header",
       {HeaderFrame("POST", d_.URL("/silent")), ChunkFrame("a"),
        HeaderFrame("POST", d_.URL("/silent"))},
       true,
       "http.RoundTripServer unexpected request trailer message: HttpStream_Request_Header"},
      {"an unknown frame for the trailer",
       {HeaderFrame("PUT", d_.URL("/silent")), UnknownFrame()},
       true,
       "http.RoundTripServer unexpected request trailer message: <nil>"},
      {"a chunk after the trailer frame, no upgrade",
       {HeaderFrame("GET", d_.URL("/ok")), TrailerFrame(), ChunkFrame("more")},
       false,
       "http.RoundTripServer writer unavailable"},
      {"a frame after the upgraded bytes",
       {HeaderFrame("GET", d_.URL("/ws"), {Line("Sec-WebSocket-Key", "a2V5")}), TrailerFrame(),
        ChunkFrame("x"), TrailerFrame()},
       false,
       "http.RoundTripServer unexpected receive: HttpStream_Request_Trailer, <nil>"},
      {"the device refuses",
       {HeaderFrame("GET", refused), TrailerFrame()},
       true,
       "Get \"" + refused + "\": dial tcp 127.0.0.1:" + std::to_string(closed_port) +
           ": connect: connection refused"},
      {"the device closes early",
       {HeaderFrame("GET", d_.URL("/close")), TrailerFrame()},
       true,
       "Get \"" + d_.URL("/close") + "\": EOF"},
      {"the time limit",
       {HeaderFrame("GET", d_.URL("/silent"), {}, {}, 200'000'000), TrailerFrame()},
       true,
       "Get \"" + d_.URL("/silent") +
           "\": context deadline exceeded (Client.Timeout exceeded while awaiting headers)"},
      {"a line holding CR LF",
       {HeaderFrame("GET", d_.URL("/ok"), {Line("X-A", "1\r\nX-B: 2")})},
       true,
       "Get \"" + d_.URL("/ok") + "\": invalid header field value for \"X-A\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Exchange(c.frames, c.half_close);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.end.Code(), grpc::StatusCode::UNKNOWN);
    EXPECT_EQ(r.end.Text(), "rpc error: code = Unknown desc = " + c.want);
  }
}

TEST_F(StreamTest, AStreamedRequestGoesOnceMoreOnANewConnectionOnlyIfNoneOfItsBodyWasTaken) {
  struct Case {
    const char* name;
    std::string method;
    std::vector<HttpStream_Request> body;  // the frames between the header and the trailer
    std::string want;  // the answer's body, or the operation whose EOF the call fails with
    bool again;
  };
  const Case cases[] = {
      {"no body", "GET", {}, "GET /x ", true},
      {"an OPTIONS without body", "OPTIONS", {}, "OPTIONS /x ", true},
      {"a run taken", "POST", {ChunkFrame("abc")}, "Post", false},
      // The device read it whole: a method that is not idempotent goes once, body or none.
      {"a PROPFIND without body", "PROPFIND", {}, "Propfind", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::ClosingDevice d;
    auto first = Exchange({HeaderFrame("GET", d.URL("/first")), TrailerFrame()});
    ASSERT_TRUE(first.ok()) << first.end.Text();
    ASSERT_EQ(first.Body(), "first");
    std::vector<HttpStream_Request> frames = {HeaderFrame(c.method, d.URL("/x"))};
    frames.insert(frames.end(), c.body.begin(), c.body.end());
    frames.push_back(TrailerFrame());
    auto r = Exchange(frames);
    if (!c.again) {
      // What went on the first connection cannot be sent again.
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.end.Text(),
                "rpc error: code = Unknown desc = " + c.want + " \"" + d.URL("/x") + "\": EOF");
      EXPECT_EQ(d.Accepted(), 1);
      EXPECT_EQ(d.Requests().size(), 1u);
      continue;
    }
    ASSERT_TRUE(r.ok()) << r.end.Text();
    EXPECT_EQ(r.Body(), c.want);
    EXPECT_EQ(d.Accepted(), 2);
  }
}

TEST_F(StreamTest, ADeviceThatAnswersBeforeTheBodysEndEndsTheExchangeWithItsAnswer) {
  auto s = client_->HttpStream(base::Background());
  ASSERT_TRUE(s.has_value());
  auto& st = **s;
  ASSERT_TRUE(st.Send(HeaderFrame("POST", d_.URL("/early"))));
  ASSERT_TRUE(st.Send(ChunkFrame("first")));
  auto h = st.Recv();
  ASSERT_TRUE(h.has_value()) << h.error().Text();
  EXPECT_EQ(h->header().status(), 200u);
  // The body is closed to the caller now: its next chunk ends the request side, and the answer
  // runs to its end without waiting for the caller.
  (void)st.Send(ChunkFrame("late"));
  auto r = testutil::TunnelFixture::ReceiveAll(st);
  ASSERT_TRUE(r.ok()) << r.end.Text();
  EXPECT_EQ(r.Body(), "early");
  EXPECT_EQ(r.Kinds().back(), "HttpStream_Response_Trailer");
}

// The device has answered while the request's body is still open: what the caller sends next
// reaches the device as the body's end or as a body cut before its end, never as a wait; and a
// request of a method that rarely has a body goes out although the caller waits for the answer
// before it says whether one follows.
TEST_F(StreamTest, WhatTheCallerSendsAfterTheAnswerEndsTheDevicesBody) {
  struct Case {
    const char* name;
    HttpStream_Request header;
    std::vector<HttpStream_Request> after;  // sent once the answer's header is in
    std::string seen;
  };
  const std::vector<Case> cases = {
      {"a chunk", HeaderFrame("POST", d_.URL("/duplex")), {ChunkFrame("late")}, "cut"},
      {"the half-close where the trailer frame belongs",
       HeaderFrame("POST", d_.URL("/duplex")),
       {},
       "cut"},
      {"a second header where the trailer frame belongs",
       HeaderFrame("PUT", d_.URL("/duplex")),
       {HeaderFrame("PUT", d_.URL("/duplex"))},
       "cut"},
      {"the trailer frame",
       HeaderFrame("POST", d_.URL("/duplex"), {}, {"X-Sum"}),
       {TrailerFrame({Line("X-Sum", "9")})},
       "body \"\" X-Sum=9"},
      {"a GET's trailer frame",
       HeaderFrame("GET", d_.URL("/duplex")),
       {TrailerFrame()},
       "body \"\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Bounds a hang: the device gives up on a body after 10 s of silence.
    auto [ctx, cancel] = base::WithTimeout(base::Background(), 30s);
    auto s = client_->HttpStream(ctx);
    ASSERT_TRUE(s.has_value());
    auto& st = **s;
    ASSERT_TRUE(st.Send(c.header));
    auto h = st.Recv();
    ASSERT_TRUE(h.has_value()) << h.error().Text();
    ASSERT_TRUE(h->has_header());
    EXPECT_EQ(h->header().status(), 200u);
    for (const auto& f : c.after) (void)st.Send(f);
    (void)st.CloseSend();
    auto r = testutil::TunnelFixture::ReceiveAll(st);
    cancel();
    // The request side's end is not the call's: the answer side's outcome is.
    ASSERT_TRUE(r.ok()) << r.end.Text();
    EXPECT_EQ(r.Body(), c.seen);
    EXPECT_EQ(r.Kinds().back(), "HttpStream_Response_Trailer");
  }
}

TEST_F(StreamTest, TheCallersCancelReachesTheDevice) {
  auto [ctx, cancel] = base::WithCancel(base::Background());
  auto s = client_->HttpStream(ctx);
  ASSERT_TRUE(s.has_value());
  ASSERT_TRUE((*s)->Send(HeaderFrame("POST", d_.URL("/silent"))));
  ASSERT_TRUE((*s)->Send(ChunkFrame("some")));
  // The request's header has reached the device (its connection alone may come first: a
  // cancel then closes it before there is a request to end).
  ASSERT_TRUE(Eventually([&] { return d_.silent_seen == 1; }));
  cancel();
  auto f = (*s)->Recv();
  ASSERT_FALSE(f.has_value());
  EXPECT_TRUE(f.error().Is(base::ErrorKind::kCanceled)) << f.error().Text();
  EXPECT_TRUE(Eventually([&] { return d_.silent_ended == 1; }));
}

TEST_F(StreamTest, AHeaderLargerThanAMessageMayBeIsRefusedAndServingGoesOn) {
  const std::string huge(10 << 20, 'v');
  auto r = Exchange({HeaderFrame("GET", d_.URL("/ok"), {Line("X-Huge", huge)}), TrailerFrame()});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.end.Code(), grpc::StatusCode::RESOURCE_EXHAUSTED) << r.end.Text();
  HttpProxy_Request req;
  req.set_method("GET");
  req.set_url(d_.URL("/ok"));
  *req.add_header() = Line("X-Huge", huge);
  auto u = client_->HttpProxy(base::Background(), req);
  ASSERT_FALSE(u.has_value());
  EXPECT_EQ(u.error().Code(), grpc::StatusCode::RESOURCE_EXHAUSTED) << u.error().Text();
  auto again = Exchange({HeaderFrame("GET", d_.URL("/ok")), TrailerFrame()});
  ASSERT_TRUE(again.ok()) << again.end.Text();
  EXPECT_EQ(again.Body(), "ok");
}

TEST_F(StreamTest, EveryFrameIsLoggedAndCountsAsUseOfItsHost) {
  auto r = Exchange({HeaderFrame("GET", d_.URL("/ok?password=s3cret&a=1")), TrailerFrame()});
  ASSERT_TRUE(r.ok()) << r.end.Text();
  // 2 frames in, 3 out: one heartbeat each (the session manager thins them out).
  EXPECT_EQ(Beats(), std::vector<std::string>(5, "127.0.0.1"));
  std::vector<std::string> kinds;
  bool closed = false;
  const std::string url = "url=\"" + d_.URL("/ok?password=********&a=1") + "\"";
  for (const std::string& l : logs_.Take()) {
    EXPECT_EQ(l.find("s3cret"), std::string::npos) << l;
    if (l.find("msg=\"http stream message\"") != std::string::npos) {
      EXPECT_NE(l.find("id=stream-1 method=GET "), std::string::npos) << l;
      EXPECT_NE(l.find(url), std::string::npos) << l;
      const size_t rq = l.find("request_type="), rs = l.find("response_type=");
      kinds.push_back(l.substr(rq, l.find(' ', rq) - rq) + " " +
                      l.substr(rs, l.find(' ', rs) - rs));
    }
    if (l.find("msg=\"http stream closed\"") != std::string::npos) {
      closed = true;
      EXPECT_NE(l.find("error=\"<nil>\""), std::string::npos) << l;
      EXPECT_NE(l.find(url), std::string::npos) << l;
    }
  }
  EXPECT_TRUE(closed);
  EXPECT_EQ(kinds, (std::vector<std::string>{
                       "request_type=HttpStream_Request_Header response_type=\"<nil>\"",
                       "request_type=HttpStream_Request_Trailer response_type=\"<nil>\"",
                       "request_type=\"<nil>\" response_type=HttpStream_Response_Header",
                       "request_type=\"<nil>\" response_type=HttpStream_Response_Chunk",
                       "request_type=\"<nil>\" response_type=HttpStream_Response_Trailer"}));
}

TEST_F(StreamTest, AThousandStreamsCancelledAtOnceLeaveNothingBehind) {
  // A device that takes connections and never answers: the kernel's queue holds them.
  const int lfd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(lfd, 4096), 0);
  socklen_t len = sizeof a;
  ::getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &len);
  const std::string url = "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/";

  // Warm up: the framework starts its own threads on first use.
  ASSERT_TRUE(Exchange({HeaderFrame("GET", d_.URL("/ok")), TrailerFrame()}).ok());
  const size_t threads = asyncio::testutil::BaselineThreads();
  const size_t fds = testutil::OpenDescriptors();

  // Opens 1000 streams toward the device, then cancels them all at once: each ends with its
  // cancellation.
  auto burst = [&] {
    constexpr int kStreams = 1000;
    auto [ctx, cancel] = base::WithCancel(base::Background());
    std::vector<std::unique_ptr<Remote_HttpStreamClient>> streams;
    for (int i = 0; i < kStreams; ++i) {
      auto s = client_->HttpStream(ctx);
      ASSERT_TRUE(s.has_value());
      ASSERT_TRUE((*s)->Send(HeaderFrame(i % 2 == 0 ? "GET" : "POST", url)));
      streams.push_back(std::move(*s));
    }
    // All open at once, and no thread for any of them.
    EXPECT_LE(asyncio::ThreadCount(), threads + 2 * std::thread::hardware_concurrency() + 4);
    cancel();
    int cancelled = 0;
    for (auto& s : streams) {
      auto f = s->Recv();
      if (!f.has_value() && f.error().Is(base::ErrorKind::kCanceled)) ++cancelled;
    }
    EXPECT_EQ(cancelled, kStreams);
  };
  // The framework's own executor may grow under such a burst, up to twice the cores, and keeps
  // its threads; nothing grows with the number of streams.
  const size_t bound = threads + 2 * std::thread::hardware_concurrency() + 4;
  size_t last = 0;
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    burst();
    EXPECT_TRUE(asyncio::testutil::ThreadsAtMost(bound, &last)) << last << " > " << bound;
    // A thousand cancellations and closes are seconds of work on a loaded machine, and far more
    // under the sanitizers (whose full unwinding on every allocation serializes the threads).
    EXPECT_TRUE(Eventually([&] { return (last = testutil::OpenDescriptors()) <= fds; }, 60s))
        << last << " > " << fds;
  }
  ::close(lfd);

  auto again = Exchange({HeaderFrame("GET", d_.URL("/ok")), TrailerFrame()});
  ASSERT_TRUE(again.ok()) << again.end.Text();
  EXPECT_EQ(again.Body(), "ok");
}

}  // namespace
}  // namespace pellix::tessary::http
