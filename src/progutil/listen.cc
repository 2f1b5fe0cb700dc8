#include "progutil/listen.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <string>
#include <vector>

#include "base/oserror.h"

namespace progutil {
namespace {

base::Error ListenError(std::string_view address, std::string_view step, std::string_view reason,
                        std::string_view network = "tcp") {
  std::string text = "listen ";
  text += network;
  text += " ";
  text += address;
  text += ": ";
  text += step;
  text += ": ";
  text += reason;
  return base::Error(std::move(text));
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

// One socket for the host's address, bound (and listening when backlog is not negative). The
// host's first address is the one a server listens on; an empty host means every address: the
// IPv6 wildcard, which takes IPv4 connections too, or the IPv4 one where the system has no IPv6.
base::Result<int> BindTCP(std::string_view address, int backlog,
                          Wildcard wildcard = Wildcard::kAsGiven) {
  std::string host, port;
  if (!SplitHostPort(address, &host, &port)) {
    return base::Err(ListenError(address, "address", "not host:port with a port of 0 to 65535"));
  }
  if (wildcard == Wildcard::kEveryAddress && (host == "0.0.0.0" || host == "::")) host.clear();
  const std::vector<int> families =
      host.empty() ? std::vector<int>{AF_INET6, AF_INET} : std::vector<int>{AF_UNSPEC};
  base::Error failed("");
  for (int family : families) {
    addrinfo hints{};
    hints.ai_family = family;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    addrinfo* found = nullptr;
    int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &found);
    if (rc != 0) {
      failed = ListenError(address, "lookup", base::ReasonText(::gai_strerror(rc)));
      continue;
    }
    std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> list(found, &::freeaddrinfo);
    const int fd =
        ::socket(found->ai_family, found->ai_socktype | SOCK_CLOEXEC, found->ai_protocol);
    if (fd < 0) {
      failed = ListenError(address, "socket", base::ErrnoText(errno));
      continue;
    }
    // As servers bind: a port whose old connections linger in TIME_WAIT is free.
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    if (family == AF_INET6) {
      int zero = 0;
      ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof(zero));
    }
    const char* step = nullptr;
    if (::bind(fd, found->ai_addr, found->ai_addrlen) != 0) {
      step = "bind";
    } else if (backlog >= 0 && ::listen(fd, backlog) != 0) {
      step = "listen";
    }
    if (step == nullptr) return fd;
    const int err = errno;
    ::close(fd);
    return base::Err(ListenError(address, step, base::ErrnoText(err)));
  }
  return base::Err(std::move(failed));
}

}  // namespace

base::Status ProbeListen(std::string_view address) {
  auto fd = BindTCP(address, -1);
  if (!fd) return base::Err(fd.error());
  ::close(*fd);
  return base::Ok();
}

base::Result<int> ListenTCP(std::string_view address, Wildcard wildcard) {
  return BindTCP(address, SOMAXCONN, wildcard);
}

int BoundPort(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof(ss);
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return 0;
  if (ss.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  if (ss.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
  return 0;
}

base::Result<int> ListenUnix(const std::string& path) {
  auto fail = [&](std::string_view step, int err) {
    return base::Err(ListenError(path, step, base::ErrnoText(err), "unix"));
  };
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof(sa.sun_path) || path.find('\0') != path.npos) {
    return fail("bind", EINVAL);
  }
  path.copy(sa.sun_path, path.size());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail("socket", errno);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0) {
    int err = errno;
    ::close(fd);
    return fail("bind", err);
  }
  if (::listen(fd, SOMAXCONN) != 0) {
    int err = errno;
    ::close(fd);
    return fail("listen", err);
  }
  return fd;
}

AcceptVerdict JudgeAcceptError(int err) {
  switch (err) {
    case EINTR:
    case EAGAIN:
#if EWOULDBLOCK != EAGAIN
    case EWOULDBLOCK:
#endif
    case ECONNABORTED:
    case EPROTO:
    case EPERM:
      return AcceptVerdict::kSkip;
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
      return AcceptVerdict::kPause;
    default:
      return AcceptVerdict::kEnd;
  }
}

std::chrono::milliseconds AcceptPause::Next() {
  const std::chrono::milliseconds now = next_;
  next_ = std::min(next_ * 2, kMax);
  return now;
}

}  // namespace progutil
