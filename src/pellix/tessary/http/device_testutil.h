// Test support: devices on 127.0.0.1 (an ephemeral port) written for the tests, speaking raw
// bytes so that a test sees and sends exactly what goes over the wire; plain or TLS (a
// self-signed certificate). Each accepted connection is served by the test's handler on a
// thread of its own (tests only); every read waits at most 10 s.
//
//   Device dev([](DeviceConn& c) {
//     RawRequest r;
//     if (!c.ReadRequest(&r)) return;
//     c.Write("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
//   });
//   ... dev.URL("/x") ...
//
// Thread safety: the Device's members may be called from any thread; a DeviceConn belongs to
// its handler.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/process.h"

namespace pellix::tessary::http::testutil {

inline std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// One request as it arrived.
struct RawRequest {
  std::string head;  // the request line and header lines, each ending in CRLF, without the blank
  std::string method, target, version;
  std::vector<std::pair<std::string, std::string>> header;  // in arrival order
  bool chunked = false;
  std::string body;
  std::vector<std::pair<std::string, std::string>> trailer;

  // The first value of a header line (the name in any case), or "".
  std::string Get(std::string_view name) const {
    for (const auto& [k, v] : header) {
      if (Lower(k) == Lower(std::string(name))) return v;
    }
    return "";
  }
  bool Has(std::string_view name) const {
    for (const auto& [k, v] : header) {
      if (Lower(k) == Lower(std::string(name))) return true;
    }
    return false;
  }
};

class DeviceConn {
 public:
  DeviceConn(int fd, SSL* ssl) : fd_(fd), ssl_(ssl) {}

  // Reads one request, its body by its length or chunks (with the trailer lines). False at the
  // end of the connection or on a failure.
  bool ReadRequest(RawRequest* r, bool read_body = true) {
    *r = RawRequest();
    size_t end;
    while ((end = buf_.find("\r\n\r\n")) == std::string::npos) {
      if (!Fill()) return false;
    }
    r->head = buf_.substr(0, end + 2);
    buf_.erase(0, end + 4);
    size_t line_end = r->head.find("\r\n");
    std::string line = r->head.substr(0, line_end);
    size_t s1 = line.find(' '), s2 = line.rfind(' ');
    if (s1 == std::string::npos || s2 == s1) return false;
    r->method = line.substr(0, s1);
    r->target = line.substr(s1 + 1, s2 - s1 - 1);
    r->version = line.substr(s2 + 1);
    r->header = ParseLines(r->head.substr(line_end + 2));
    if (!read_body) return true;
    if (Lower(r->Get("Transfer-Encoding")) == "chunked") {
      r->chunked = true;
      for (;;) {
        std::string size_line;
        if (!Line(&size_line)) return false;
        size_t n = std::stoul(size_line, nullptr, 16);
        if (n == 0) break;
        std::string data;
        if (!Exactly(n + 2, &data)) return false;
        r->body += data.substr(0, n);
      }
      std::string trailers;
      for (;;) {
        std::string l;
        if (!Line(&l)) return false;
        if (l.empty()) break;
        trailers += l + "\r\n";
      }
      r->trailer = ParseLines(trailers);
    } else if (r->Has("Content-Length")) {
      if (!Exactly(std::stoul(r->Get("Content-Length")), &r->body)) return false;
    }
    return true;
  }

  bool Write(std::string_view s) {
    while (!s.empty()) {
      const ssize_t n = ssl_ != nullptr ? SSL_write(ssl_, s.data(), static_cast<int>(s.size()))
                                        : ::send(fd_, s.data(), s.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      s.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  // What arrives next (read ahead first), at most n bytes; "" at the end or on a failure.
  std::string ReadSome(size_t n = 1 << 16) {
    if (buf_.empty() && !Fill()) return "";
    std::string out = buf_.substr(0, n);
    buf_.erase(0, out.size());
    return out;
  }
  bool Exactly(size_t n, std::string* out) {
    while (buf_.size() < n) {
      if (!Fill()) return false;
    }
    *out = buf_.substr(0, n);
    buf_.erase(0, n);
    return true;
  }
  // True once the peer has closed its side (nothing more arrives) within 10 s.
  bool SeesEnd() {
    for (;;) {
      buf_.clear();
      if (!Fill()) return closed_;
    }
  }
  // Closes the connection now (a device that stops early).
  void Close() { ::shutdown(fd_, SHUT_RDWR); }
  // True once a read found the peer's end (not a read's 10 s limit).
  bool Ended() const { return closed_; }

 private:
  bool Fill() {
    pollfd p{fd_, POLLIN, 0};
    if (ssl_ == nullptr || SSL_pending(ssl_) == 0) {
      if (::poll(&p, 1, 10000) <= 0) return false;
    }
    char tmp[1 << 16];
    const ssize_t n =
        ssl_ != nullptr ? SSL_read(ssl_, tmp, sizeof tmp) : ::recv(fd_, tmp, sizeof tmp, 0);
    if (n <= 0) {
      closed_ = true;
      return false;
    }
    buf_.append(tmp, static_cast<size_t>(n));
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
  static std::vector<std::pair<std::string, std::string>> ParseLines(const std::string& text) {
    std::vector<std::pair<std::string, std::string>> out;
    size_t pos = 0;
    while (pos < text.size()) {
      size_t e = text.find("\r\n", pos);
      if (e == std::string::npos) e = text.size();
      std::string l = text.substr(pos, e - pos);
      pos = e + 2;
      size_t colon = l.find(':');
      if (colon == std::string::npos) continue;
      size_t v = colon + 1;
      while (v < l.size() && l[v] == ' ') ++v;
      out.emplace_back(l.substr(0, colon), l.substr(v));
    }
    return out;
  }

  int fd_;
  SSL* ssl_;
  std::string buf_;
  bool closed_ = false;
};

class Device {
 public:
  using Handler = std::function<void(DeviceConn&)>;

  // tls_cert and tls_key: PEM files for a TLS device; empty for plain TCP.
  explicit Device(Handler h, const std::string& tls_cert = "", const std::string& tls_key = "")
      : handler_(std::move(h)) {
    if (!tls_cert.empty()) {
      // The TLS library writes with write(2): a caller that has gone must be an EPIPE, not
      // the test process's end, as in the programs.
      base::IgnoreSigpipe();
      ctx_ = SSL_CTX_new(TLS_server_method());
      SSL_CTX_use_certificate_chain_file(ctx_, tls_cert.c_str());
      SSL_CTX_use_PrivateKey_file(ctx_, tls_key.c_str(), SSL_FILETYPE_PEM);
    }
    lfd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(lfd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(lfd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(lfd_, 1024);
    socklen_t len = sizeof a;
    ::getsockname(lfd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    acceptor_ = std::thread([this] { Accept(); });
  }

  // Stops accepting, ends every connection and joins the handlers.
  ~Device() {
    stopping_ = true;
    ::shutdown(lfd_, SHUT_RDWR);
    acceptor_.join();
    ::close(lfd_);
    {
      std::lock_guard lock(mu_);
      for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
    }
    for (auto& t : threads_) t.join();
    if (ctx_ != nullptr) SSL_CTX_free(ctx_);
  }
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;

  uint16_t port() const { return port_; }
  std::string Authority() const { return "127.0.0.1:" + std::to_string(port_); }
  std::string URL(std::string_view path = "/") const {
    return std::string(ctx_ != nullptr ? "https://" : "http://") + Authority() + std::string(path);
  }
  // Connections accepted so far; connections whose handler has returned.
  int Accepted() const { return accepted_; }
  int Finished() const { return finished_; }

 private:
  void Accept() {
    for (;;) {
      int fd = ::accept4(lfd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        if (stopping_) return;
        if (errno == EINTR || errno == ECONNABORTED) continue;
        return;
      }
      int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      ++accepted_;
      std::lock_guard lock(mu_);
      fds_.push_back(fd);
      threads_.emplace_back([this, fd] {
        SSL* ssl = nullptr;
        if (ctx_ != nullptr) {
          ssl = SSL_new(ctx_);
          SSL_set_fd(ssl, fd);
          if (SSL_accept(ssl) <= 0) {
            SSL_free(ssl);
            ssl = nullptr;
            Done(fd);
            return;
          }
        }
        DeviceConn c(fd, ssl);
        handler_(c);
        if (ssl != nullptr) {
          SSL_shutdown(ssl);
          SSL_free(ssl);
        }
        Done(fd);
      });
    }
  }
  void Done(int fd) {
    {
      std::lock_guard lock(mu_);
      fds_.remove(fd);
    }
    ::close(fd);
    ++finished_;
  }

  Handler handler_;
  SSL_CTX* ctx_ = nullptr;
  int lfd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> accepted_{0};
  std::atomic<int> finished_{0};
  std::thread acceptor_;
  std::mutex mu_;
  std::list<int> fds_;
  std::vector<std::thread> threads_;
};

// An answer with a body of its stated length.
inline std::string Answer(int code, const std::string& reason, const std::string& body,
                          const std::string& extra_header = "") {
  return "HTTP/1.1 " + std::to_string(code) + " " + reason + "\r\n" + extra_header +
         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// A device that ends a kept connection just as it is taken again: its first connection answers
// the first request "first", reads the next request whole and closes without an answer. Every
// later connection answers each request with Echo of it, or closes as the first one did when
// again is set.
class ClosingDevice {
 public:
  explicit ClosingDevice(bool again = false)
      : dev_([this, again](DeviceConn& c) {
          const int n = conns_++;
          RawRequest r;
          if (n == 0) {
            if (!c.ReadRequest(&r) || !c.Write(Answer(200, "OK", "first"))) return;
            if (c.ReadRequest(&r)) Record(n, r);
            return;
          }
          while (c.ReadRequest(&r)) {
            Record(n, r);
            if (again || !c.Write(Answer(200, "OK", Echo(r)))) return;
          }
        }) {}

  std::string URL(std::string_view path) const { return dev_.URL(path); }
  int Accepted() const { return dev_.Accepted(); }
  // What the device saw of a request: its method, target, body and trailer lines.
  static std::string Echo(const RawRequest& r) {
    std::string e = r.method + " " + r.target + " " + r.body;
    for (const auto& [k, v] : r.trailer) e += " " + k + "=" + v;
    return e;
  }
  // The requests after the first, with the number of the connection that read each (from 0).
  std::vector<std::pair<int, RawRequest>> Requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  void Record(int conn, const RawRequest& r) {
    std::lock_guard lock(mu_);
    requests_.emplace_back(conn, r);
  }

  std::atomic<int> conns_{0};
  std::mutex mu_;
  std::vector<std::pair<int, RawRequest>> requests_;
  Device dev_;  // last: its handlers end before the members they use
};

}  // namespace pellix::tessary::http::testutil
