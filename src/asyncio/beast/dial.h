// Dialing: a new connection to host:port, plain or TLS, without holding a thread. The name is
// resolved (an IP literal is used as it is), the addresses are tried in order until one accepts
// within the connect time limit, and a TLS connection then shakes hands within its own limit,
// sending the host name for SNI unless the host is an IP address.
//
// Errors read as the platform states them: "dial tcp 127.0.0.1:1: connect: connection
// refused", "dial tcp: lookup no.such: host not found", "dial tcp 10.0.0.1:80: i/o timeout",
// "tls handshake: <reason>", "TLS handshake timeout", or the reason given to Cancel.
//
// Thread safety: Start may be called from any thread; Cancel on the strand given to Start, which
// is where the handler runs, exactly once.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "asyncio/beast/conn.h"
#include "asyncio/executor.h"
#include "base/error.h"
#include "base/timer.h"

namespace asyncio::beast {

struct DialOptions {
  std::string host;  // a name or an IP address (IPv6 without brackets)
  std::string port;  // a number
  // TLS when set: the context whose settings (verification, roots) apply. Not owned; it must
  // outlive the connection.
  boost::asio::ssl::context* tls = nullptr;
  base::Duration connect_timeout = std::chrono::seconds(30);    // resolving and connecting
  base::Duration handshake_timeout = std::chrono::seconds(10);  // the TLS handshake
};

class Dialer : public std::enable_shared_from_this<Dialer> {
 public:
  using Handler = std::move_only_function<void(base::Result<std::unique_ptr<Conn>>)>;

  // Starts dialing on strand (its handlers run there); the connection's socket belongs to io.
  static std::shared_ptr<Dialer> Start(const AnyExecutor& strand, boost::asio::io_context& io,
                                       DialOptions opts, Handler handler);
  // Ends the dial; the handler gets why (unless it has run already). On the strand.
  void Cancel(base::Error why);

  Dialer(const AnyExecutor& strand, boost::asio::io_context& io, DialOptions opts, Handler handler);

 private:
  void Resolve();
  void Connect(Tcp::resolver::results_type endpoints);
  void ConnectNext();
  void Handshake();
  void Fail(base::Error err);
  void Succeed();
  void ArmTimer(base::Duration d, std::string text);

  AnyExecutor strand_;
  DialOptions opts_;
  Handler handler_;
  Tcp::resolver resolver_;
  Tcp::socket socket_;
  std::unique_ptr<Conn> conn_;
  boost::asio::steady_timer timer_;
  std::optional<base::Error> ended_;  // Cancel or the time limit: what the handler gets
  bool done_ = false;
  std::string addr_;  // host:port as dialed, for the error texts
  std::vector<Tcp::endpoint> eps_;
  size_t next_ = 0;
};

}  // namespace asyncio::beast
