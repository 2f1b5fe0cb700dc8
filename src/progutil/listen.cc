#include "progutil/listen.h"

#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace progutil {
namespace {

// An error text as the platform's texts write it: lower case first.
std::string Lower(std::string t) {
  if (!t.empty() && t[0] >= 'A' && t[0] <= 'Z') t[0] = static_cast<char>(t[0] - 'A' + 'a');
  return t;
}

base::Status ListenError(std::string_view address, std::string_view step, std::string reason) {
  std::string text = "listen tcp ";
  text += address;
  text += ": ";
  text += step;
  text += ": ";
  text += Lower(std::move(reason));
  return base::Err(std::move(text));
}

// Splits "host:port" and "[host]:port"; false when the form or the port is not valid.
bool SplitHostPort(std::string_view address, std::string* host, std::string* port) {
  size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return false;
  std::string_view h = address.substr(0, colon);
  std::string_view p = address.substr(colon + 1);
  if (h.starts_with('[')) {
    if (!h.ends_with(']')) return false;
    h = h.substr(1, h.size() - 2);
  } else if (h.find(':') != std::string_view::npos) {
    return false;  // an IPv6 host needs its brackets
  }
  if (p.empty() || p.size() > 5) return false;
  unsigned long n = 0;
  for (char c : p) {
    if (c < '0' || c > '9') return false;
    n = n * 10 + static_cast<unsigned long>(c - '0');
  }
  if (n > 65535) return false;
  *host = std::string(h);
  *port = std::string(p);
  return true;
}

}  // namespace

base::Status ProbeListen(std::string_view address) {
  std::string host, port;
  if (!SplitHostPort(address, &host, &port)) {
    return ListenError(address, "address", "not host:port with a port of 0 to 65535");
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &found);
  if (rc != 0) return ListenError(address, "lookup", ::gai_strerror(rc));
  const addrinfo& ai = *found;  // the first address is the one a server listens on
  int fd = ::socket(ai.ai_family, ai.ai_socktype | SOCK_CLOEXEC, ai.ai_protocol);
  if (fd < 0) {
    int err = errno;
    ::freeaddrinfo(found);
    return ListenError(address, "socket", std::strerror(err));
  }
  // As servers bind: a port whose old connections linger in TIME_WAIT is free.
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  rc = ::bind(fd, ai.ai_addr, ai.ai_addrlen);
  int err = errno;
  ::close(fd);
  ::freeaddrinfo(found);
  if (rc != 0) return ListenError(address, "bind", std::strerror(err));
  return base::Ok();
}

}  // namespace progutil
