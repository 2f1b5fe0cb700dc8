// The front end to end in this process: a browser's raw bytes on the Unix socket, the token
// service (a fake that knows which tokens are good), the node's real tunnel half on a loopback
// server, and a device that records what reaches it.
#include "cmd/tsy-proxy/front.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <filesystem>
#include <future>
#include <set>
#include <thread>

#include "asyncio/wait_testutil.h"
#include "pellix/tessary/auth.h"
#include "pellix/tessary/http/device_testutil.h"
#include "pellix/tessary/http/tunnel_testutil.h"
#include "pellix/tessary/token/token.h"
#include "progutil/listen.h"

namespace tsyproxy {
namespace {

namespace ptt = pellix::tessary::http::testutil;
using asyncio::testutil::Eventually;

class FakeAuth final : public pellix::tessary::UnimplementedAuthServer {
 public:
  base::Result<pellix::tessary::ValidateTokenResponse> ValidateToken(
      const base::Context&, const pellix::tessary::ValidateTokenRequest& req) override {
    std::lock_guard lock(mu_);
    ++asked_;
    pellix::tessary::ValidateTokenResponse r;
    r.set_valid(good_.count(req.token()) != 0);
    return r;
  }
  void Good(const std::string& t) {
    std::lock_guard lock(mu_);
    good_.insert(t);
  }
  int Asked() {
    std::lock_guard lock(mu_);
    return asked_;
  }

 private:
  std::mutex mu_;
  std::set<std::string> good_;
  int asked_ = 0;
};

// One browser connection: raw bytes out, answers read back; every read waits at most 10 s.
class Browser {
 public:
  explicit Browser(const std::string& path) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    path.copy(sa.sun_path, sizeof(sa.sun_path) - 1);
    ok_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  }
  ~Browser() { ::close(fd_); }
  bool ok() const { return ok_; }

  void Send(std::string_view s) {
    while (!s.empty()) {
      ssize_t n = ::send(fd_, s.data(), s.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      s.remove_prefix(static_cast<size_t>(n));
    }
  }

  struct Answer {
    int status = 0;
    std::string head;
    std::string body;
    std::string trailer;
    std::string Get(const std::string& name) const {
      std::vector<std::string> v = All(name);
      return v.empty() ? "" : v.front();
    }
    std::vector<std::string> All(const std::string& name) const {
      std::vector<std::string> out;
      const std::string want = ptt::Lower(name) + ":";
      size_t pos = head.find("\r\n") + 2;
      while (pos < head.size()) {
        size_t e = head.find("\r\n", pos);
        std::string line = head.substr(pos, e - pos);
        if (ptt::Lower(line.substr(0, want.size())) == want) {
          out.push_back(line.substr(want.size() + (line.size() > want.size() ? 1 : 0)));
        }
        pos = e + 2;
      }
      return out;
    }
  };

  // Reads one answer; its body by its length, in chunks, or to the end of the connection.
  std::optional<Answer> Read(bool head_request = false) {
    Answer a;
    size_t end;
    while ((end = buf_.find("\r\n\r\n")) == std::string::npos) {
      if (!Fill()) return std::nullopt;
    }
    a.head = buf_.substr(0, end + 2);
    buf_.erase(0, end + 4);
    a.status = std::atoi(a.head.substr(9, 3).c_str());
    if (head_request || a.status < 200 || a.status == 204 || a.status == 304) return a;
    if (ptt::Lower(a.Get("Transfer-Encoding")) == "chunked") {
      for (;;) {
        std::string line;
        if (!Line(&line)) return std::nullopt;
        size_t n = std::stoul(line, nullptr, 16);
        if (n == 0) break;
        while (buf_.size() < n + 2) {
          if (!Fill()) return std::nullopt;
        }
        a.body += buf_.substr(0, n);
        buf_.erase(0, n + 2);
      }
      for (;;) {
        std::string line;
        if (!Line(&line)) return std::nullopt;
        if (line.empty()) break;
        a.trailer += line + "\n";
      }
      return a;
    }
    if (!a.Get("Content-Length").empty()) {
      size_t n = std::stoul(a.Get("Content-Length"));
      while (buf_.size() < n) {
        if (!Fill()) return std::nullopt;
      }
      a.body = buf_.substr(0, n);
      buf_.erase(0, n);
      return a;
    }
    while (Fill()) {
    }
    a.body = std::move(buf_);
    buf_.clear();
    return a;
  }

  // What arrives next, or "" at the end.
  std::string ReadSome() {
    if (buf_.empty() && !Fill()) return "";
    std::string out = std::move(buf_);
    buf_.clear();
    return out;
  }

  // True when the proxy has closed the connection (nothing more arrives).
  bool SeesEnd() {
    for (int i = 0; i < 1000; ++i) {
      if (!Fill()) return true;
    }
    return false;
  }
  // True once the proxy has closed its end, whatever is still unread.
  bool PeerClosed() {
    pollfd p{fd_, POLLRDHUP, 0};
    return ::poll(&p, 1, 0) == 1 && (p.revents & POLLRDHUP) != 0;
  }
  // True when the proxy ends the connection within 10 s (not for a connection that stays
  // silent); what it still sends is dropped.
  bool Cut() {
    for (int i = 0; i < 1000; ++i) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 10000) <= 0) return false;
      char b[4096];
      if (::recv(fd_, b, sizeof b, 0) <= 0) return true;
    }
    return false;
  }

 private:
  bool Fill() {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 10000) <= 0) return false;
    char b[65536];
    ssize_t n = ::recv(fd_, b, sizeof b, 0);
    if (n <= 0) return false;
    buf_.append(b, static_cast<size_t>(n));
    return true;
  }
  bool Line(std::string* out) {
    size_t e;
    while ((e = buf_.find("\r\n")) == std::string::npos) {
      if (!Fill()) return false;
    }
    *out = buf_.substr(0, e);
    buf_.erase(0, e + 2);
    return true;
  }

  int fd_ = -1;
  bool ok_ = false;
  std::string buf_;
};

// Bytes where a run that went twice, went missing or went out of order shows.
std::string Pattern() {
  std::string s(2 << 20, '\0');
  for (size_t i = 0; i < s.size(); ++i) s[i] = static_cast<char>('a' + (i / 7 + i * 13) % 26);
  return s;
}

// The device: records every request; answers by path.
//   /ws       101, then echoes what it gets with "echo:" in front
//   /trailers a chunked answer with a declared trailer
//   /pattern  a chunked answer of 2 MiB of Pattern(), in device chunks of 10,000 bytes
//   /cookies  sets the token's cookie and one of its own, HttpOnly
//   other     200 with the path and the body it got
class Recorder {
 public:
  Recorder()
      : dev_([this](ptt::DeviceConn& c) {
          ptt::RawRequest r;
          while (c.ReadRequest(&r)) {
            {
              std::lock_guard lock(mu_);
              seen_.push_back(r);
            }
            const std::string path = r.target.substr(0, r.target.find('?'));
            if (path.ends_with("/silent")) {
              if (c.SeesEnd()) ++silent_ended;
              return;
            }
            if (path.ends_with("/ws")) {
              ptt::EchoUpgrade(c);
              return;
            } else if (path.ends_with("/pattern")) {
              const std::string all = Pattern();
              if (!c.Write("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n")) return;
              for (size_t at = 0; at < all.size(); at += 10000) {
                const std::string run = all.substr(at, 10000);
                char size[24];
                snprintf(size, sizeof size, "%zx\r\n", run.size());
                if (!c.Write(size + run + "\r\n")) return;
              }
              c.Write("0\r\n\r\n");
            } else if (path.ends_with("/trailers")) {
              c.Write(
                  "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nTrailer: X-Sum\r\n\r\n"
                  "4\r\nbody\r\n0\r\nX-Sum: 7\r\n\r\n");
            } else if (path.ends_with("/cookies")) {
              c.Write(
                  "HTTP/1.1 200 OK\r\nSet-Cookie: pellix_tsy_token=evil\r\n"
                  "Set-Cookie: sid=1; Path=/; HttpOnly\r\nContent-Length: 2\r\n\r\nok");
            } else {
              const std::string body = path + ":" + r.body;
              c.Write("HTTP/1.1 200 OK\r\nKeep-Alive: timeout=5\r\nContent-Length: " +
                      std::to_string(body.size()) + "\r\n\r\n" + body);
            }
          }
        }) {}
  std::string URL(const std::string& p) const { return dev_.URL(p); }
  std::string Authority() const { return dev_.Authority(); }
  std::atomic<int> silent_ended{0};
  std::vector<ptt::RawRequest> Seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }
  ptt::RawRequest Last() {
    std::lock_guard lock(mu_);
    return seen_.empty() ? ptt::RawRequest{} : seen_.back();
  }

 private:
  std::mutex mu_;
  std::vector<ptt::RawRequest> seen_;
  ptt::Device dev_;
};

class FrontTest : public ptt::TunnelFixture {
 protected:
  void SetUp() override {
    TunnelFixture::SetUp();
    proxy_logs_.writer->SetLevel(logutil::Level::kDebug);  // as the program logs
    auth_lb_ = std::make_unique<rpcutil::testutil::Loopback>(
        [&](grpc::ServerBuilder& b) { auth_svc_ = pellix::tessary::RegisterAuthServer(b, auth_); });
    ASSERT_TRUE(auth_lb_->ok());
    dir_ =
        std::filesystem::temp_directory_path() / ("tsy-proxy-front-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    sock_ = (dir_ / "proxy.sock").string();
    Start(lb_->Channel());
  }
  void TearDown() override {
    proxy_->Stop();
    EXPECT_TRUE(Eventually([&] { return proxy_->Connections() == 0; }));
    proxy_.reset();
    auth_lb_.reset();
    std::filesystem::remove_all(dir_);
    TunnelFixture::TearDown();
  }

  // (Re)starts the proxy with every node reached over channel, and these limits.
  void Start(std::shared_ptr<grpc::Channel> node, base::Duration idle = kDefaultIdleTimeout,
             base::Duration head = kDefaultHeaderTimeout) {
    if (proxy_) proxy_->Stop();
    std::filesystem::remove(sock_);
    Proxy::Options o;
    o.auth = pellix::tessary::Auth::NewStub(auth_lb_->Channel());
    o.log = proxy_logs_.log;
    o.idle_timeout = idle;
    o.header_timeout = head;
    o.connect =
        [node](
            const Auth&) -> base::Result<std::shared_ptr<pellix::tessary::Remote::StubInterface>> {
      return std::shared_ptr<pellix::tessary::Remote::StubInterface>(
          pellix::tessary::Remote::NewStub(node));
    };
    o.proxy_error = [this](const std::string& line) {
      std::lock_guard lock(mu_);
      proxy_errors_.push_back(line);
    };
    proxy_ = Proxy::New(std::move(o));
    auto fd = progutil::ListenUnix(sock_);
    ASSERT_TRUE(fd);
    proxy_->Serve(*fd, [](base::Error) {});
  }

  // A good token for the device's /base/ with the query k=v.
  std::string Good(const std::string& url) {
    pellix::tessary::token::Claims c;
    c.Audience = "node-1";
    c.Address = "127.0.0.1";
    c.URL = url;
    c.ExpiresAt = 4102444800;
    std::string t = pellix::tessary::token::SignedString(c, "key");
    auth_.Good(t);
    return t;
  }

  // Every line logged, the proxy's and the node's.
  std::string LogText() { return proxy_logs_.All() + logs_.All(); }

  std::vector<std::string> ProxyErrors() {
    std::lock_guard lock(mu_);
    return proxy_errors_;
  }

  logutil::Captured proxy_logs_;  // the proxy's own lines (logs_ has the node's)
  FakeAuth auth_;
  std::unique_ptr<grpc::Service> auth_svc_;
  std::unique_ptr<rpcutil::testutil::Loopback> auth_lb_;
  std::filesystem::path dir_;
  std::string sock_;
  std::shared_ptr<Proxy> proxy_;
  std::vector<std::string> proxy_errors_;
  Recorder dev_;
};

TEST_F(FrontTest, ATokenInTheCookieIsTakenOutAndTheRequestRewritten) {
  const std::string tok = Good(dev_.URL("/base/?k=v"));
  Browser b(sock_);
  ASSERT_TRUE(b.ok());
  b.Send(
      "GET /a/b?x=1 HTTP/1.1\r\nHost: front.example\r\nOrigin: https://appliance.example\r\n"
      "Cookie: a=1; pellix_tsy_token=" +
      tok +
      "; b=2\r\nConnection: keep-alive, X-Hop\r\n"
      "X-Hop: 1\r\n\r\n");
  auto a = b.Read();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status, 200);
  EXPECT_EQ(a->body, "/base/a/b:");
  EXPECT_EQ(a->Get("Keep-Alive"), "");  // the device's hop-by-hop line stays behind
  ptt::RawRequest r = dev_.Last();
  EXPECT_EQ(r.target, "/base/a/b?k=v&x=1");
  EXPECT_EQ(r.Get("Host"), dev_.Authority());
  EXPECT_EQ(r.Get("Cookie"), "a=1; b=2");
  EXPECT_EQ(r.Get("Origin"), "http://" + dev_.Authority());
  EXPECT_FALSE(r.Has("X-Hop"));
  EXPECT_FALSE(r.Has("User-Agent") && !r.Get("User-Agent").empty());
  EXPECT_EQ(r.head.find(tok), std::string::npos);

  // Set-Cookie: the token's cookie never comes back; the others lose HttpOnly.
  b.Send("GET /cookies HTTP/1.1\r\nHost: f\r\nCookie: pellix_tsy_token=" + tok + "\r\n\r\n");
  auto c = b.Read();
  ASSERT_TRUE(c);
  EXPECT_EQ(c->All("Set-Cookie"), std::vector<std::string>{"sid=1; Path=/"});
  // The log line names the exchange by the target's URL; the token appears in no log line.
  EXPECT_NE(proxy_logs_.All().find("http proxy invoked"), std::string::npos);
  EXPECT_EQ(LogText().find(tok), std::string::npos);
}

// The value of a field of a text-layout log line ("" when it has none), unquoted.
std::string Field(const std::string& line, const std::string& key) {
  const size_t at = line.find(" " + key + "=");
  if (at == std::string::npos) return "";
  size_t from = at + key.size() + 2;
  if (line.compare(from, 1, "\"") == 0) {
    const size_t end = line.find('"', from + 1);
    return line.substr(from + 1, end - from - 1);
  }
  return line.substr(from, line.find_first_of(" \n", from) - from);
}

TEST_F(FrontTest, EveryTunnelledRequestLogsOneLineWithItsIdMethodAndMaskedURL) {
  const std::string tok = Good(dev_.URL("/base/?password=hunter2"));
  Browser b(sock_);
  const std::string auth = "X-Dellwyn-Auth: " + tok + "\r\n";
  // A stream, a refusal of the gate (not tunnelled) and a unary call.
  b.Send("GET /a?x=1&password=s3cret HTTP/1.1\r\nHost: f\r\n" + auth + "\r\n");
  b.Send("GET /refused HTTP/1.1\r\nHost: f\r\nX-Dellwyn-Auth: a.b\r\n\r\n");
  b.Send("POST /p HTTP/1.1\r\nHost: f\r\nContent-Length: 2\r\n" + auth + "\r\nhi");
  for (int status : {200, 403, 200}) {
    auto a = b.Read();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, status);
  }
  std::vector<std::string> lines;
  for (const std::string& l : proxy_logs_.Take()) {
    if (l.find("msg=\"http proxy invoked\"") != std::string::npos) lines.push_back(l);
  }
  ASSERT_EQ(lines.size(), 2u) << LogText();
  struct Want {
    std::string method, url;
  };
  const std::vector<Want> want = {
      {"GET", dev_.URL("/base/a?password=********&x=1&password=********")},
      {"POST", dev_.URL("/base/p?password=********")},
  };
  for (size_t i = 0; i < lines.size(); ++i) {
    EXPECT_NE(lines[i].find("level=debug"), std::string::npos) << lines[i];
    EXPECT_EQ(Field(lines[i], "method"), want[i].method) << lines[i];
    EXPECT_EQ(Field(lines[i], "url"), want[i].url) << lines[i];
    EXPECT_EQ(Field(lines[i], "id").size(), 36u) << lines[i];
  }
  EXPECT_NE(Field(lines[0], "id"), Field(lines[1], "id"));
  // The id is the exchange's: the node names the unary call by it.
  EXPECT_EQ(logs_.Count({"msg=\"http proxy invoked\"", "id=" + Field(lines[1], "id")}), 1)
      << logs_.All();
  const std::string all = LogText();
  EXPECT_EQ(all.find("hunter2"), std::string::npos);
  EXPECT_EQ(all.find("s3cret"), std::string::npos);
  EXPECT_EQ(all.find(tok), std::string::npos);
}

TEST_F(FrontTest, ATokenInTheHeaderLeavesWithItAndUnaryBodiesWaitForContinue) {
  const std::string tok = Good(dev_.URL("/"));
  Browser b(sock_);
  b.Send("POST /form HTTP/1.1\r\nHost: f\r\nX-Dellwyn-Auth: " + tok +
         "\r\nCookie: pellix_tsy_token=kept\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n");
  auto cont = b.Read();
  ASSERT_TRUE(cont);
  EXPECT_EQ(cont->status, 100);
  b.Send("hello");
  auto a = b.Read();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->body, "/form:hello");
  ptt::RawRequest r = dev_.Last();
  EXPECT_FALSE(r.Has("X-Dellwyn-Auth"));
  EXPECT_FALSE(r.Has("Expect"));
  EXPECT_EQ(r.Get("Cookie"), "pellix_tsy_token=kept");
  EXPECT_EQ(r.head.find(tok), std::string::npos);

  b.Send("GET /cookies HTTP/1.1\r\nHost: f\r\nX-Dellwyn-Auth: " + tok + "\r\n\r\n");
  auto c = b.Read();
  ASSERT_TRUE(c);
  EXPECT_EQ(c->All("Set-Cookie"),
            (std::vector<std::string>{"pellix_tsy_token=evil", "sid=1; Path=/; HttpOnly"}));
}

// A stated length that cannot go as one message is refused at once: the browser that waits for
// "100 Continue" gets the 413 instead, and the connection ends.
TEST_F(FrontTest, AUnaryBodyThatCannotFitIsRefusedBeforeItsContinue) {
  const std::string tok = Good(dev_.URL("/"));
  Browser b(sock_);
  b.Send("PUT /big HTTP/1.1\r\nHost: f\r\nX-Dellwyn-Auth: " + tok +
         "\r\nExpect: 100-continue\r\nContent-Length: " + std::to_string((4 << 20) + 1) +
         "\r\n\r\n");
  auto a = b.Read();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status, 413);
  EXPECT_TRUE(b.SeesEnd());
  EXPECT_TRUE(dev_.Seen().empty());
}

TEST_F(FrontTest, TheGateAnswersWithItsBareReasons) {
  pellix::tessary::token::Claims ftp;
  ftp.Address = "127.0.0.1";
  ftp.URL = "ftp://d/";
  const std::string ftpTok = pellix::tessary::token::SignedString(ftp, "key");
  auth_.Good(ftpTok);
  pellix::tessary::token::Claims nowhere;
  nowhere.URL = "http://d/";
  const std::string nowhereTok = pellix::tessary::token::SignedString(nowhere, "key");
  auth_.Good(nowhereTok);
  pellix::tessary::token::Claims unknown;
  unknown.Address = "127.0.0.1";
  unknown.URL = "http://d/";
  const std::string unknownTok = pellix::tessary::token::SignedString(unknown, "other");
  struct Case {
    std::string auth_line;
    int status;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"", 403, "auth not found"},
      {"X-Dellwyn-Auth: \r\nCookie: pellix_tsy_token=" + ftpTok + "\r\n", 403, "auth not found"},
      {"X-Dellwyn-Auth: a.b\r\n", 403, "auth token is malformed"},
      {"Cookie: pellix_tsy_token=" + unknownTok + "\r\n", 403, "invalid secret"},
      {"X-Dellwyn-Auth: " + ftpTok + "\r\n", 400, "unsupported url scheme"},
      {"X-Dellwyn-Auth: " + nowhereTok + "\r\n", 400, "missing remote"},
  };
  Browser b(sock_);
  for (const Case& c : cases) {
    b.Send("GET / HTTP/1.1\r\nHost: f\r\n" + c.auth_line + "\r\n");
    auto a = b.Read();
    ASSERT_TRUE(a) << c.body;
    EXPECT_EQ(a->status, c.status) << c.body;
    EXPECT_EQ(a->body, c.body);
    EXPECT_EQ(a->Get("Content-Type"), "text/plain; charset=utf-8");
  }
  EXPECT_TRUE(dev_.Seen().empty());
}

TEST_F(FrontTest, PipelinedRequestsAreAnsweredInOrder) {
  const std::string tok = Good(dev_.URL("/"));
  const std::string cookie = "Cookie: pellix_tsy_token=" + tok + "\r\n";
  Browser b(sock_);
  std::string all;
  for (int i = 0; i < 5; ++i) {
    all += "GET /" + std::to_string(i) + " HTTP/1.1\r\nHost: f\r\n" + cookie + "\r\n";
  }
  all += "POST /last HTTP/1.1\r\nHost: f\r\n" + cookie +
         "Transfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\nX-Sum: 3\r\n\r\n";
  b.Send(all);
  for (int i = 0; i < 5; ++i) {
    auto a = b.Read();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->body, "/" + std::to_string(i) + ":");
  }
  auto last = b.Read();
  ASSERT_TRUE(last);
  EXPECT_EQ(last->body, "/last:abc");
  // A unary call carries the body's trailer lines after it.
  ptt::RawRequest r = dev_.Last();
  ASSERT_EQ(r.trailer.size(), 1u);
  EXPECT_EQ(r.trailer[0].first, "X-Sum");
  EXPECT_EQ(r.trailer[0].second, "3");
}

TEST_F(FrontTest, StreamedBodiesAndTrailersPassBothWays) {
  const std::string tok = Good(dev_.URL("/"));
  Browser b(sock_);
  b.Send("DELETE /up HTTP/1.1\r\nHost: f\r\nX-Dellwyn-Auth: " + tok +
         "\r\nTransfer-Encoding: chunked\r\nTrailer: X-Sum\r\n\r\n"
         "3\r\nabc\r\n2\r\nde\r\n0\r\nX-Sum: 5\r\n\r\n");
  auto a = b.Read();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->body, "/up:abcde");
  ptt::RawRequest r = dev_.Last();
  EXPECT_TRUE(r.chunked);
  ASSERT_EQ(r.trailer.size(), 1u);
  EXPECT_EQ(r.trailer[0].second, "5");

  b.Send("GET /trailers HTTP/1.1\r\nHost: f\r\nX-Dellwyn-Auth: " + tok + "\r\n\r\n");
  auto t = b.Read();
  ASSERT_TRUE(t);
  EXPECT_EQ(t->body, "body");
  EXPECT_EQ(t->trailer, "X-Sum: 7\n");
  EXPECT_EQ(t->Get("Trailer"), "X-Sum");
}

TEST_F(FrontTest, AnUpgradeIsATwoWayBytePipeWithoutTheToken) {
  const std::string tok = Good(dev_.URL("/"));
  Browser b(sock_);
  b.Send(
      "GET /ws HTTP/1.1\r\nHost: f\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
      "Cookie: pellix_tsy_token=" +
      tok + "; other=1\r\n\r\n");
  auto a = b.Read(/*head_request=*/true);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status, 101);
  EXPECT_EQ(a->Get("Upgrade"), "websocket");
  for (std::string word : {"ping", "pong"}) {
    b.Send(word);
    std::string got;
    for (int i = 0; i < 100 && got.size() < word.size() + 5; ++i) got += b.ReadSome();
    EXPECT_EQ(got, "echo:" + word);
  }
  ptt::RawRequest r = dev_.Last();
  EXPECT_EQ(r.Get("Cookie"), "other=1");
  EXPECT_EQ(r.Get("Upgrade"), "websocket");
  EXPECT_EQ(r.head.find(tok), std::string::npos);
}

TEST_F(FrontTest, ABrowserThatGoesAwayEndsItsExchange) {
  const std::string tok = Good(dev_.URL("/"));
  for (const char* method : {"GET", "POST"}) {
    const int before = dev_.silent_ended.load();
    const size_t seen = dev_.Seen().size();
    {
      Browser b(sock_);
      b.Send(std::string(method) +
             " /silent HTTP/1.1\r\nHost: f\r\nContent-Length: 0\r\n"
             "X-Dellwyn-Auth: " +
             tok + "\r\n\r\n");
      ASSERT_TRUE(Eventually([&] { return dev_.Seen().size() > seen; })) << method;
    }
    // The device's connection ends with the exchange.
    EXPECT_TRUE(Eventually([&] { return dev_.silent_ended.load() > before; })) << method;
  }
  EXPECT_TRUE(Eventually([&] { return proxy_->Connections() == 0; }));
  // Each round trip the browser ended is a failed one: its line, once.
  EXPECT_TRUE(Eventually([&] { return ProxyErrors().size() >= 2; }));
  auto errs = ProxyErrors();
  ASSERT_EQ(errs.size(), 2u);
  for (const std::string& e : errs) {
    EXPECT_NE(e.find(" http: proxy error: rpc error: code = Canceled desc = context canceled"),
              std::string::npos)
        << e;
  }
}

TEST_F(FrontTest, MalformedHeadsAreRefusedAndTheConnectionClosed) {
  struct Case {
    std::string name, bytes;
    int status;
  };
  const std::vector<Case> cases = {
      {"huge head",
       "GET / HTTP/1.1\r\nHost: f\r\nX-Big: " + std::string(70 << 10, 'a') + "\r\n\r\n", 431},
      {"length and chunks",
       "POST / HTTP/1.1\r\nHost: f\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n",
       400},
      {"two lengths",
       "POST / HTTP/1.1\r\nHost: f\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\n", 400},
      {"negative length", "POST / HTTP/1.1\r\nHost: f\r\nContent-Length: -1\r\n\r\n", 400},
      {"bad version", "GET / HTTP/2.0\r\nHost: f\r\n\r\n", 400},
      {"no version", "GET /\r\nHost: f\r\n\r\n", 400},
      {"bare LF", "GET / HTTP/1.1\nHost: f\n\n", 400},
      {"NUL", std::string("GET / HTTP/1.1\r\nHost: f\0x\r\n\r\n", 29), 400},
      {"no host", "GET / HTTP/1.1\r\n\r\n", 400},
      {"bad target", "GET nowhere HTTP/1.1\r\nHost: f\r\n\r\n", 400},
  };
  for (const Case& c : cases) {
    Browser b(sock_);
    b.Send(c.bytes);
    auto a = b.Read();
    ASSERT_TRUE(a) << c.name;
    EXPECT_EQ(a->status, c.status) << c.name;
    EXPECT_TRUE(b.SeesEnd()) << c.name;
  }
  EXPECT_TRUE(Eventually([&] { return proxy_->Connections() == 0; }));
  EXPECT_TRUE(dev_.Seen().empty());
}

// A limit that a later request moved does not cut at its first time, and a head limit that ends
// before the idle wait that came first cuts a head that stalls.
TEST_F(FrontTest, TheLimitsCutOnlyWhatOutlivesThem) {
  using namespace std::chrono_literals;
  Start(lb_->Channel(), /*idle=*/2s);
  const std::string tok = Good(dev_.URL("/"));
  {
    Browser b(sock_);
    for (int i = 0; i < 3; ++i) {
      if (i > 0) std::this_thread::sleep_for(1200ms);
      b.Send("GET /" + std::to_string(i) + " HTTP/1.1\r\nHost: f\r\nX-Dellwyn-Auth: " + tok +
             "\r\n\r\n");
      auto a = b.Read();
      ASSERT_TRUE(a) << i;
      EXPECT_EQ(a->status, 200) << i;
    }
    EXPECT_TRUE(b.Cut());
  }
  Start(lb_->Channel(), /*idle=*/5min, /*head=*/300ms);
  Browser slow(sock_);
  slow.Send("GET / HTTP/1.1\r\nHost: f\r\n");
  EXPECT_TRUE(slow.Cut());
}

// A browser that reads late fills its socket: an answer's bytes wait for it, part written, and
// arrive whole and in order; a streamed answer's chunks and a unary answer written at once alike.
TEST_F(FrontTest, AnswersThatWaitForTheSocketArriveWholeAndInOrder) {
  const std::string tok = Good(dev_.URL("/"));
  for (const char* method : {"GET", "POST"}) {
    Browser b(sock_);
    b.Send(std::string(method) + " /pattern HTTP/1.1\r\nHost: f\r\nContent-Length: 0\r\n" +
           "X-Dellwyn-Auth: " + tok + "\r\n\r\n");
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    auto a = b.Read();
    ASSERT_TRUE(a) << method;
    EXPECT_EQ(a->status, 200) << method;
    EXPECT_TRUE(a->body == Pattern()) << method << ": " << a->body.size() << " bytes";
  }
}

// A browser that takes nothing of a streamed answer is cut once the idle limit has passed; a
// WebSocket with nothing to send, silent for as long, stays.
TEST_F(FrontTest, ABrowserThatTakesNothingOfItsAnswerIsCut) {
  using namespace std::chrono_literals;
  Start(lb_->Channel(), /*idle=*/2s);
  const std::string tok = Good(dev_.URL("/"));
  Browser ws(sock_);
  ws.Send(
      "GET /ws HTTP/1.1\r\nHost: f\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
      "X-Dellwyn-Auth: " +
      tok + "\r\n\r\n");
  auto up = ws.Read(/*head_request=*/true);
  ASSERT_TRUE(up);
  EXPECT_EQ(up->status, 101);
  const auto start = std::chrono::steady_clock::now();
  Browser stuck(sock_);
  stuck.Send("GET /pattern HTTP/1.1\r\nHost: f\r\nX-Dellwyn-Auth: " + tok + "\r\n\r\n");
  // The proxy's end shows without reading (which would take bytes).
  EXPECT_TRUE(Eventually([&] { return stuck.PeerClosed(); }, 30s));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 2s);
  EXPECT_FALSE(stuck.Read());  // the answer cut short
  ws.Send("ping");
  std::string got;
  for (int i = 0; i < 100 && got.size() < 9; ++i) got += ws.ReadSome();
  EXPECT_EQ(got, "echo:ping");
}

// A node that answers every stream with a whole empty 200 and then keeps the call open until
// the caller cuts it: how many calls it took and how many were cut.
class HoldingNode {
 public:
  class Reactor final : public grpc::ServerBidiReactor<pellix::tessary::HttpStream_Request,
                                                       pellix::tessary::HttpStream_Response> {
   public:
    explicit Reactor(HoldingNode* n) : n_(n) {
      ++n_->opened;
      header_.mutable_header()->set_status(200);
      header_.mutable_header()->set_version("HTTP/1.1");
      trailer_.mutable_trailer();
      StartRead(&in_);
    }
    void OnReadDone(bool ok) override {
      if (!ok) return;  // the request side's end: the call stays open
      if (in_.has_header()) StartWrite(&header_);
      StartRead(&in_);
    }
    void OnWriteDone(bool ok) override {
      if (ok && !trailer_sent_) {
        trailer_sent_ = true;
        StartWrite(&trailer_);
      }
    }
    void OnCancel() override {
      ++n_->cut;
      Finish(grpc::Status::CANCELLED);
    }
    void OnDone() override { delete this; }

   private:
    HoldingNode* n_;
    pellix::tessary::HttpStream_Request in_;
    pellix::tessary::HttpStream_Response header_, trailer_;
    bool trailer_sent_ = false;
  };

  std::atomic<int> opened{0};
  std::atomic<int> cut{0};
};

// A stream that ended whole is left to end with its node's status, not cut; a node that never
// ends it holds one call per connection at most, and none once the connection is gone.
TEST_F(FrontTest, AWholeAnswerLeavesItsCallToTheNodeOnePerConnectionAtMost) {
  HoldingNode node;
  pellix::tessary::UnimplementedRemoteServer impl;
  pellix::tessary::RemoteTunnelHandlers h;
  h.HttpStream = [&node](grpc::CallbackServerContext*) { return new HoldingNode::Reactor(&node); };
  std::unique_ptr<grpc::Service> svc;
  rpcutil::testutil::Loopback lb(
      [&](grpc::ServerBuilder& b) { svc = pellix::tessary::RegisterRemoteServer(b, impl, h); });
  ASSERT_TRUE(lb.ok());
  Start(lb.Channel());
  const std::string tok = Good(dev_.URL("/"));
  {
    Browser b(sock_);
    for (int i = 1; i <= 3; ++i) {
      b.Send("GET /held HTTP/1.1\r\nHost: f\r\nX-Dellwyn-Auth: " + tok + "\r\n\r\n");
      auto a = b.Read();
      ASSERT_TRUE(a) << i;
      EXPECT_EQ(a->status, 200) << i;
      // The exchange before this one is cut once this one is over; this one is left.
      EXPECT_TRUE(Eventually([&] { return node.cut.load() == i - 1; })) << i;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(node.opened.load(), 3);
    EXPECT_EQ(node.cut.load(), 2);
  }
  EXPECT_TRUE(Eventually([&] { return node.cut.load() == 3; }));
  EXPECT_TRUE(Eventually([&] { return proxy_->Connections() == 0; }));
  Start(lb_->Channel());
}

TEST_F(FrontTest, AFailedTunnelIs502WithAnEmptyBody) {
  Start(rpcutil::testutil::UnreachableChannel());
  const std::string tok = Good(dev_.URL("/"));
  Browser b(sock_);
  for (const char* method : {"GET", "POST"}) {
    b.Send(std::string(method) +
           " / HTTP/1.1\r\nHost: f\r\nContent-Length: 0\r\nCookie: "
           "pellix_tsy_token=" +
           tok + "\r\n\r\n");
    auto a = b.Read();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, 502) << method;
    EXPECT_EQ(a->body, "");
  }
  auto errs = ProxyErrors();
  ASSERT_EQ(errs.size(), 2u);
  EXPECT_NE(errs[0].find(" http: proxy error: "), std::string::npos) << errs[0];
}

TEST_F(FrontTest, ServingEndsOnTheExecutorNotInTheCallOfServe) {
  struct Case {
    std::string name;
    bool stopped;  // Stop before Serve
    bool bad_fd;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"a descriptor that is no socket", false, true, "serve: Bad file descriptor"},
      {"a proxy stopped before", true, false, "context canceled"},
  };
  for (const Case& c : cases) {
    Proxy::Options o;
    o.log = logs_.log;
    auto proxy = Proxy::New(std::move(o));
    if (c.stopped) proxy->Stop();
    int fd = -1;
    if (!c.bad_fd) {
      std::filesystem::remove(dir_ / "other.sock");
      auto l = progutil::ListenUnix((dir_ / "other.sock").string());
      ASSERT_TRUE(l) << c.name;
      fd = *l;
    }
    auto p = std::make_shared<std::promise<std::pair<std::thread::id, base::Error>>>();
    proxy->Serve(fd, [p](base::Error err) {
      p->set_value({std::this_thread::get_id(), std::move(err)});
    });
    auto [thread, err] = p->get_future().get();
    EXPECT_NE(thread, std::this_thread::get_id()) << c.name;
    EXPECT_EQ(err.Text(), c.text) << c.name;
  }
}

// A failed round trip's error may quote the browser's request URL (a device that cannot be
// reached is named by it): the proxy error line carries a long one cut in its middle, the
// error's reason after the URL kept. (The node's error travels in the call's metadata, which
// the RPC framework bounds at 8 KiB.)
TEST_F(FrontTest, AProxyErrorLineCarriesALongURLCut) {
  int closed_port;
  {
    ptt::Device gone([](ptt::DeviceConn&) {});
    closed_port = gone.port();
  }
  const std::string tok = Good("http://127.0.0.1:" + std::to_string(closed_port) + "/");
  Browser b(sock_);
  const std::string path(6000, 'p');
  b.Send("POST /" + path + " HTTP/1.1\r\nHost: f\r\nContent-Length: 0\r\nX-Dellwyn-Auth: " + tok +
         "\r\n\r\n");
  auto a = b.Read();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status, 502);
  ASSERT_TRUE(Eventually([&] { return !ProxyErrors().empty(); }));
  const std::string e = ProxyErrors()[0];
  EXPECT_NE(e.find(" http: proxy error: "), std::string::npos) << e.substr(0, 200);
  EXPECT_NE(e.find(path.substr(0, 1000)), std::string::npos) << e.substr(0, 200);
  EXPECT_LT(e.size(), 4200u) << e.substr(0, 200);
  const std::string reason = path.substr(0, 1000) +
                             "\": dial tcp 127.0.0.1:" + std::to_string(closed_port) +
                             ": connect: connection refused\n";
  EXPECT_TRUE(e.ends_with(reason)) << e.substr(e.size() > 200 ? e.size() - 200 : 0);
  EXPECT_NE(e.find(" bytes]"), std::string::npos) << e.substr(0, 200);
}

}  // namespace
}  // namespace tsyproxy
