// Conn: one TCP connection, plain or TLS, as an Asio/Beast asynchronous stream. Its socket is
// made on the executor's io_context, not on a strand, so that a connection can pass from one
// owner to the next (a keep-alive pool): every operation's handler carries its owner's strand
// (boost::asio::bind_executor), and the operation completes there.
//
// A connection has one owner at a time. The owner starts at most one read and one write at
// once, all from its strand (TLS requires that); Close cancels what is pending, whose handlers
// then complete with operation_aborted.
//
// Thread safety: none of its own; the owner's strand serialises every call.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "base/error.h"

namespace asyncio::beast {

using Tcp = boost::asio::ip::tcp;
using TlsStream = boost::asio::ssl::stream<Tcp::socket>;

class Conn {
 public:
  using executor_type = Tcp::socket::executor_type;

  // A plain connection over a connected socket.
  explicit Conn(Tcp::socket socket) : plain_(std::move(socket)) {}
  // A TLS connection over a connected socket; the handshake is the caller's (tls()).
  Conn(Tcp::socket socket, boost::asio::ssl::context& ctx) { tls_.emplace(std::move(socket), ctx); }
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  executor_type get_executor() { return socket().get_executor(); }
  Tcp::socket& socket() { return tls_ ? tls_->next_layer() : *plain_; }
  // The TLS stream, or nullptr for a plain connection.
  TlsStream* tls() { return tls_ ? &*tls_ : nullptr; }
  bool IsTLS() const { return tls_.has_value(); }

  template <typename MutableBuffers, typename Handler>
  void async_read_some(const MutableBuffers& buffers, Handler&& handler) {
    if (tls_) {
      tls_->async_read_some(buffers, std::forward<Handler>(handler));
    } else {
      plain_->async_read_some(buffers, std::forward<Handler>(handler));
    }
  }
  template <typename ConstBuffers, typename Handler>
  void async_write_some(const ConstBuffers& buffers, Handler&& handler) {
    if (tls_) {
      tls_->async_write_some(buffers, std::forward<Handler>(handler));
    } else {
      plain_->async_write_some(buffers, std::forward<Handler>(handler));
    }
  }

  // Ends the connection at once (no TLS close alert): pending operations complete with
  // operation_aborted. Harmless when closed already.
  void Close();
  bool IsOpen() { return socket().is_open(); }

 private:
  std::optional<Tcp::socket> plain_;
  std::optional<TlsStream> tls_;
};

// A system error as the platform states it, lower case first ("connection refused").
std::string ErrorText(const boost::system::error_code& ec);

}  // namespace asyncio::beast
