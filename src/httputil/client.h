// Client: the platform HTTP client over libcurl. Do returns as soon as the answer's header has
// arrived; DoAsync calls its completion then, on the shared executor. The body streams while the
// caller reads it (blocking reads, or ReadAsync without a thread), and closing the body (or
// ending the request's scope) ends the exchange. Connections are kept between requests and
// reused, per client.
//
// No exchange has a thread of its own: one libcurl multi handle on one transfer thread drives
// every exchange of the process, of every client, blocking or not. A body that arrives faster
// than it is read is buffered up to a bound (about a megabyte), then the transfer pauses until
// the reader catches up. A request body in memory is read by the transfer itself; one from an
// asynchronous source is read a little ahead of the transfer; any other reader is read ahead on
// the caller's thread (which waits in Do anyway), since such reads may block, and DoAsync
// refuses it. The transfer thread runs while there is work and ends a second after the last
// exchange; it is joined, never left behind: closing a client or its idle connections, or the
// last answer of a closed client, joins it when no exchange is in flight, and a normal exit
// joins it in any case.
//
// What it sends is what the request says: no Accept-Encoding (bodies arrive as the server
// sent them), no "Expect: 100-continue" wait, no Accept or User-Agent of its own, and the path
// exactly as written (dot segments and escapes included). Redirects are not followed: a 3xx
// answer is returned like any other.
//
// Thread safety: a Client may be used by any number of threads at once.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "base/error.h"
#include "httputil/http.h"

namespace httputil {

// TLS settings of a client; the PEM texts are used as given (the caller reads the files).
struct TLSSettings {
  bool insecure = false;        // do not verify the server's certificate
  std::string server_name;      // name to verify and send as SNI; "" takes each request's host
  std::string client_cert_pem;  // client certificate, with client_key_pem, or neither
  std::string client_key_pem;
  std::string ca_pem;  // the only trusted roots when not empty; else the system's
};

// The transport settings; the defaults are those of a default platform transport.
struct TransportSettings {
  std::chrono::milliseconds dial_timeout{30000};  // connect and TLS handshake
  std::chrono::seconds keep_alive{30};            // TCP keep-alive idle time and interval
  bool http2 = true;                              // offer HTTP/2 on TLS connections
  int max_idle_conns = 100;
  int max_idle_conns_per_host = 2;
  std::chrono::seconds idle_conn_timeout{90};
  TLSSettings tls;
  // A Unix socket path: every connection goes there, whatever the URL's host ("" for TCP).
  std::string unix_socket;
};

// Why an exchange failed, for callers that judge transport errors by kind.
struct TransportError : base::ErrorDetail {
  int curl_code = 0;
  bool unknown_authority = false;   // the server's certificate chains to no trusted root
  bool unsupported_scheme = false;  // the URL's scheme is not http or https
};

class TLSMaterial;

// A client that can also close the connections it keeps idle.
class ClientInterface : public Doer {
 public:
  virtual void CloseIdleConnections() = 0;
};

class Client final : public ClientInterface {
 public:
  // timeout bounds one exchange from sending until its body has been read; zero: none.
  explicit Client(TransportSettings settings = {},
                  std::chrono::milliseconds timeout = std::chrono::milliseconds::zero());
  ~Client() override;
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  base::Result<Response> Do(const Request& req) override;
  void DoAsync(const Request& req, ResponseCallback done) override;
  // Closes every connection that is not serving an exchange now.
  void CloseIdleConnections() override;

  struct Pool;

 private:
  std::shared_ptr<Pool> pool_;
  std::shared_ptr<const TransportSettings> settings_;
  std::shared_ptr<const TLSMaterial> tls_;  // the settings' PEM texts, decoded
  std::chrono::milliseconds timeout_;
};

// The process's shared client with default settings.
std::shared_ptr<Client> DefaultClient();

}  // namespace httputil
