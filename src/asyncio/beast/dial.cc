#include "asyncio/beast/dial.h"

#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/post.hpp>
#include <cerrno>
#include <charconv>
#include <vector>

namespace asyncio::beast {

namespace net = boost::asio;

Dialer::Dialer(const AnyExecutor& strand, net::io_context& io, DialOptions opts, Handler handler)
    : strand_(strand),
      opts_(std::move(opts)),
      handler_(std::move(handler)),
      resolver_(io),
      socket_(io),
      timer_(io) {
  const bool v6 = opts_.host.find(':') != std::string::npos;
  addr_ = (v6 ? "[" + opts_.host + "]" : opts_.host) + ":" + opts_.port;
}

std::shared_ptr<Dialer> Dialer::Start(const AnyExecutor& strand, net::io_context& io,
                                      DialOptions opts, Handler handler) {
  auto d = std::make_shared<Dialer>(strand, io, std::move(opts), std::move(handler));
  net::post(strand, [d] { d->Resolve(); });
  return d;
}

void Dialer::ArmTimer(base::Duration d, std::string text) {
  timer_.expires_after(d);
  timer_.async_wait(net::bind_executor(
      strand_, [self = shared_from_this(), text = std::move(text)](boost::system::error_code ec) {
        if (ec || self->done_) return;
        self->ended_ = base::Error(text);
        boost::system::error_code ignored;
        self->resolver_.cancel();
        if (self->conn_) {
          self->conn_->Close();
        } else {
          self->socket_.close(ignored);
        }
      }));
}

void Dialer::Resolve() {
  if (done_) return;
  if (ended_) return Fail(*ended_);
  ArmTimer(opts_.connect_timeout, "dial tcp " + addr_ + ": i/o timeout");
  uint16_t port = 0;
  auto [end, perr] =
      std::from_chars(opts_.port.data(), opts_.port.data() + opts_.port.size(), port);
  if (perr != std::errc() || end != opts_.port.data() + opts_.port.size()) {
    return Fail(base::Error("dial tcp " + addr_ + ": address " + opts_.port + ": invalid port"));
  }
  boost::system::error_code ec;
  net::ip::address ip = net::ip::make_address(opts_.host, ec);
  if (!ec) {
    Connect(Tcp::resolver::results_type::create(Tcp::endpoint(ip, port), opts_.host, opts_.port));
    return;
  }
  resolver_.async_resolve(
      opts_.host, opts_.port,
      net::bind_executor(strand_, [self = shared_from_this()](boost::system::error_code ec,
                                                              Tcp::resolver::results_type r) {
        if (self->done_) return;
        if (self->ended_) return self->Fail(*self->ended_);
        if (ec) {
          return self->Fail(
              base::Error("dial tcp: lookup " + self->opts_.host + ": " + ErrorText(ec)));
        }
        self->Connect(std::move(r));
      }));
}

void Dialer::Connect(Tcp::resolver::results_type endpoints) {
  for (const auto& e : endpoints) eps_.push_back(e.endpoint());
  if (eps_.empty()) return Fail(base::Error("dial tcp: lookup " + opts_.host + ": no such host"));
  ConnectNext();
}

// Tries the addresses in order; the error of the last one is the dial's.
void Dialer::ConnectNext() {
  const Tcp::endpoint ep = eps_[next_++];
  boost::system::error_code ignored;
  socket_.close(ignored);
  // The socket is made close-on-exec from the start: a child the process spawns meanwhile
  // (nmap, say) must not hold the connection open.
  const int fd = ::socket(ep.protocol().family(), SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
  if (fd < 0) {
    const boost::system::error_code ec(errno, boost::system::system_category());
    return Fail(base::Error("dial tcp: socket: " + ErrorText(ec)));
  }
  boost::system::error_code ec;
  socket_.assign(ep.protocol(), fd, ec);
  if (ec) {
    ::close(fd);
    return Fail(base::Error("dial tcp: socket: " + ErrorText(ec)));
  }
  socket_.async_connect(
      ep,
      net::bind_executor(strand_, [self = shared_from_this(), ep](boost::system::error_code ec) {
        if (self->done_) return;
        if (self->ended_) return self->Fail(*self->ended_);
        if (ec) {
          if (self->next_ < self->eps_.size()) return self->ConnectNext();
          const std::string addr = ep.address().is_v6() ? "[" + ep.address().to_string() + "]"
                                                        : ep.address().to_string();
          return self->Fail(base::Error("dial tcp " + addr + ":" + std::to_string(ep.port()) +
                                        ": connect: " + ErrorText(ec)));
        }
        self->socket_.set_option(Tcp::no_delay(true), ec);
        if (self->opts_.tls != nullptr) return self->Handshake();
        self->conn_ = std::make_unique<Conn>(std::move(self->socket_));
        self->Succeed();
      }));
}

void Dialer::Handshake() {
  timer_.cancel();
  ArmTimer(opts_.handshake_timeout, "TLS handshake timeout");
  conn_ = std::make_unique<Conn>(std::move(socket_), *opts_.tls);
  boost::system::error_code ec;
  net::ip::make_address(opts_.host, ec);
  if (ec) SSL_set_tlsext_host_name(conn_->tls()->native_handle(), opts_.host.c_str());
  conn_->tls()->async_handshake(
      net::ssl::stream_base::client,
      net::bind_executor(strand_, [self = shared_from_this()](boost::system::error_code ec) {
        if (self->done_) return;
        if (self->ended_) return self->Fail(*self->ended_);
        if (ec) return self->Fail(base::Error("tls handshake: " + ErrorText(ec)));
        self->Succeed();
      }));
}

void Dialer::Cancel(base::Error why) {
  if (done_) return;
  Fail(std::move(why));
}

void Dialer::Fail(base::Error err) {
  if (done_) return;
  done_ = true;
  timer_.cancel();
  resolver_.cancel();
  boost::system::error_code ignored;
  socket_.close(ignored);
  // The connection object stays until the dialer goes: a pending handshake still uses it.
  if (conn_) conn_->Close();
  Handler h = std::move(handler_);
  h(base::Err(std::move(err)));
}

void Dialer::Succeed() {
  if (done_) return;
  done_ = true;
  timer_.cancel();
  Handler h = std::move(handler_);
  h(std::move(conn_));
}

}  // namespace asyncio::beast
