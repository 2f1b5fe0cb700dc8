// Dialing, the keep-alive pool and bodies in runs, against peers on 127.0.0.1 of the test's own.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/read.hpp>
#include <future>
#include <thread>

#include "asyncio/beast/body.h"
#include "asyncio/beast/conn.h"
#include "asyncio/beast/dial.h"
#include "asyncio/beast/pool.h"
#include "asyncio/beast/tls_testutil.h"
#include "asyncio/executor.h"
#include "asyncio/wait_testutil.h"

namespace asyncio::beast {
namespace {

using namespace std::chrono_literals;
namespace net = boost::asio;

class BeastTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto ex = Executor::New(2);
    ASSERT_TRUE(ex.has_value());
    ex_ = std::move(*ex);
  }
  void TearDown() override { ex_->Stop(); }

  // Dials and waits for the outcome.
  base::Result<std::unique_ptr<Conn>> Dial(DialOptions opts,
                                           std::function<void(Dialer&)> after_start = {}) {
    std::promise<base::Result<std::unique_ptr<Conn>>> p;
    auto strand = ex_->MakeStrand();
    auto d =
        Dialer::Start(strand, ex_->context(), std::move(opts),
                      [&](base::Result<std::unique_ptr<Conn>> r) { p.set_value(std::move(r)); });
    if (after_start) net::post(strand, [d, after_start] { after_start(*d); });
    auto f = p.get_future();
    if (f.wait_for(10s) != std::future_status::ready) return base::Err("dial did not end");
    return f.get();
  }

  std::unique_ptr<Executor> ex_;
};

// A listener on a free port of 127.0.0.1 whose connections the test accepts itself.
struct Listener {
  net::io_context io;
  Tcp::acceptor acceptor{io, Tcp::endpoint(net::ip::make_address("127.0.0.1"), 0)};
  std::string port() const { return std::to_string(acceptor.local_endpoint().port()); }
  Tcp::socket Accept() { return acceptor.accept(); }
};

std::string FreePort() {
  Listener l;
  return l.port();  // closed again when l goes
}

TEST_F(BeastTest, DialRefusedReadsAsThePlatformSaysIt) {
  const std::string port = FreePort();
  auto r = Dial({.host = "127.0.0.1", .port = port});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "dial tcp 127.0.0.1:" + port + ": connect: connection refused");
}

TEST_F(BeastTest, DialPlainAndTlsWithoutVerification) {
  testutil::SelfSigned cert;
  ASSERT_TRUE(cert.ok());
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "tls" : "plain");
    Listener l;
    net::ssl::context server_ctx(net::ssl::context::tls_server);
    server_ctx.use_certificate_chain_file(cert.cert());
    server_ctx.use_private_key_file(cert.key(), net::ssl::context::pem);
    // The peer echoes one line.
    std::thread peer([&] {
      Tcp::socket s = l.Accept();
      std::string line(5, '\0');
      boost::system::error_code ec;
      if (tls) {
        net::ssl::stream<Tcp::socket&> ss(s, server_ctx);
        ss.handshake(net::ssl::stream_base::server, ec);
        if (ec) return;
        net::read(ss, net::buffer(line), ec);
        net::write(ss, net::buffer(line), ec);
        ss.shutdown(ec);
      } else {
        net::read(s, net::buffer(line), ec);
        net::write(s, net::buffer(line), ec);
      }
    });
    net::ssl::context client_ctx(net::ssl::context::tls_client);
    client_ctx.set_verify_mode(net::ssl::verify_none);
    auto r = Dial({.host = "127.0.0.1", .port = l.port(), .tls = tls ? &client_ctx : nullptr});
    ASSERT_TRUE(r.has_value()) << r.error().Text();
    Conn& c = **r;
    EXPECT_EQ(c.IsTLS(), tls);
    // A child spawned meanwhile does not inherit the connection.
    EXPECT_TRUE(::fcntl(c.socket().native_handle(), F_GETFD) & FD_CLOEXEC);
    // Blocking use through the stream's own objects is enough to see the bytes pass.
    boost::system::error_code ec;
    std::string back(5, '\0');
    if (tls) {
      net::write(*c.tls(), net::buffer(std::string("hello")), ec);
      net::read(*c.tls(), net::buffer(back), ec);
    } else {
      net::write(c.socket(), net::buffer(std::string("hello")), ec);
      net::read(c.socket(), net::buffer(back), ec);
    }
    EXPECT_EQ(back, "hello");
    c.Close();
    peer.join();
  }
}

TEST_F(BeastTest, HandshakeTimeLimitAndCancelEndTheDial) {
  // A peer that accepts and never speaks TLS.
  Listener l;
  std::vector<Tcp::socket> held;
  std::thread peer([&] {
    for (int i = 0; i < 2; ++i) held.push_back(l.Accept());
  });
  net::ssl::context ctx(net::ssl::context::tls_client);
  auto r = Dial({.host = "127.0.0.1", .port = l.port(), .tls = &ctx, .handshake_timeout = 100ms});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "TLS handshake timeout");

  auto c = Dial({.host = "127.0.0.1", .port = l.port(), .tls = &ctx},
                [](Dialer& d) { d.Cancel(base::Error("stopped by the test")); });
  ASSERT_FALSE(c.has_value());
  EXPECT_EQ(c.error().Text(), "stopped by the test");
  peer.join();
}

// A connection to a peer of the test; the peer's end is kept in peers.
struct Pair {
  std::unique_ptr<Conn> conn;
  Tcp::socket peer;
  uint16_t port;  // the connection's local port, which names it
};

Pair Connect(Executor& ex, Listener& l) {
  Tcp::socket s(ex.context());
  s.connect(l.acceptor.local_endpoint());
  const uint16_t port = s.local_endpoint().port();
  Tcp::socket peer = l.Accept();
  return {std::make_unique<Conn>(std::move(s)), std::move(peer), port};
}

TEST_F(BeastTest, PoolGivesTheLastConnectionOfItsKeyAndKeepsToItsBounds) {
  Listener l;
  ConnPool pool(ex_->context(), {.max_idle = 3, .max_idle_per_key = 2, .idle_timeout = 60s});
  Pair a1 = Connect(*ex_, l), a2 = Connect(*ex_, l), a3 = Connect(*ex_, l);
  Pair b1 = Connect(*ex_, l), c1 = Connect(*ex_, l);
  pool.Put("a", std::move(a1.conn));
  pool.Put("a", std::move(a2.conn));
  pool.Put("a", std::move(a3.conn));  // a third for "a": closed
  EXPECT_EQ(pool.Idle(), 2u);
  pool.Put("b", std::move(b1.conn));
  pool.Put("c", std::move(c1.conn));  // beyond 3 in all: the oldest (a1) goes
  EXPECT_EQ(pool.Idle(), 3u);
  EXPECT_EQ(pool.Get("x"), nullptr);
  auto got = pool.Get("a");
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(got->socket().local_endpoint().port(), a2.port);
  EXPECT_EQ(pool.Get("a"), nullptr);
  // The closed ones: their peers read the end.
  for (Tcp::socket* peer : {&a1.peer, &a3.peer}) {
    char ch;
    boost::system::error_code ec;
    peer->read_some(net::buffer(&ch, 1), ec);
    EXPECT_EQ(ec, net::error::eof);
  }
}

TEST_F(BeastTest, PoolDropsAConnectionItsPeerClosedOrThatStayedIdleTooLong) {
  Listener l;
  ConnPool pool(ex_->context(), {.idle_timeout = 100ms});
  Pair p1 = Connect(*ex_, l);
  pool.Put("k", std::move(p1.conn));
  EXPECT_EQ(pool.Idle(), 1u);
  p1.peer.close();
  EXPECT_TRUE(asyncio::testutil::Eventually([&] { return pool.Idle() == 0; }));

  Pair p2 = Connect(*ex_, l);
  pool.Put("k", std::move(p2.conn));
  EXPECT_TRUE(asyncio::testutil::Eventually([&] { return pool.Idle() == 0; }));
  char ch;
  boost::system::error_code ec;
  p2.peer.read_some(net::buffer(&ch, 1), ec);
  EXPECT_EQ(ec, net::error::eof);
}

TEST_F(BeastTest, BodyComesInBoundedRunsWithTheTrailersAfterTheHeader) {
  Listener l;
  Pair p = Connect(*ex_, l);
  const std::string wire =
      "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nTrailer: X-Sum\r\nX-A: 1\r\n\r\n"
      "c\r\nhello, world\r\n3\r\n!!!\r\n0\r\nX-Sum: 42\r\n\r\n";
  net::write(p.peer, net::buffer(wire));
  namespace http = boost::beast::http;
  boost::beast::flat_buffer buf;
  http::response_parser<http::buffer_body> parser;
  http::read_header(p.conn->socket(), buf, parser);
  const size_t header_fields = FieldList(parser.get()).size();
  EXPECT_EQ(header_fields, 3u);

  auto strand = ex_->MakeStrand();
  std::string body;
  std::vector<size_t> runs;
  std::promise<void> done;
  std::function<void()> next;
  char dst[5];
  next = [&] {
    AsyncReadBodySome(*p.conn, buf, parser, dst, sizeof dst,
                      net::bind_executor(strand, [&](boost::system::error_code ec, size_t got) {
                        ASSERT_FALSE(ec) << ec.message();
                        if (got == 0) return done.set_value();
                        runs.push_back(got);
                        body.append(dst, got);
                        next();
                      }));
  };
  net::post(strand, next);
  ASSERT_EQ(done.get_future().wait_for(10s), std::future_status::ready);
  EXPECT_EQ(body, "hello, world!!!");
  for (size_t r : runs) EXPECT_LE(r, 5u);
  EXPECT_TRUE(parser.is_done());
  auto trailers = FieldList(parser.get(), header_fields);
  ASSERT_EQ(trailers.size(), 1u);
  EXPECT_EQ(trailers[0], Field("X-Sum", "42"));
}

}  // namespace
}  // namespace asyncio::beast
