#include "progutil/listen.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

namespace progutil {
namespace {

// A TCP listener on 127.0.0.1 at a port the system picks, closed at the end of the test.
class Held {
 public:
  Held() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
        ::listen(fd_, 1) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      ADD_FAILURE() << "cannot listen on 127.0.0.1";
      return;
    }
    port_ = ntohs(addr.sin_port);
  }
  ~Held() {
    if (fd_ >= 0) ::close(fd_);
  }
  std::string Port() const { return std::to_string(port_); }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// Whether a TCP connection to addr is taken (the listener's backlog takes it without an accept).
bool Connects(const sockaddr* addr, socklen_t len) {
  int fd = ::socket(addr->sa_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  bool ok = fd >= 0 && ::connect(fd, addr, len) == 0;
  if (fd >= 0) ::close(fd);
  return ok;
}

bool HasIPv6Loopback() {
  int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in6 addr{};
  addr.sin6_family = AF_INET6;
  addr.sin6_addr = in6addr_loopback;
  bool v6 = fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
  if (fd >= 0) ::close(fd);
  return v6;
}

std::string Text(const base::Status& st) { return st ? "OK" : st.error().Text(); }

TEST(ProbeListen, ReportsWhyAnAddressCannotBeListenedOn) {
  Held held;
  const std::string port = held.Port();
  struct Case {
    std::string address;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"127.0.0.1:" + port, "listen tcp 127.0.0.1:" + port + ": bind: address already in use"},
      // Every address includes the loopback one that is taken.
      {"0.0.0.0:" + port, "listen tcp 0.0.0.0:" + port + ": bind: address already in use"},
      {"192.0.2.1:" + port,
       "listen tcp 192.0.2.1:" + port + ": bind: cannot assign requested address"},
      {"127.0.0.1:0", "OK"},
      {":0", "OK"},
      {"localhost:0", "OK"},
      {"9047", "listen tcp 9047: address: not host:port with a port of 0 to 65535"},
      {"127.0.0.1:", "listen tcp 127.0.0.1:: address: not host:port with a port of 0 to 65535"},
      {"127.0.0.1:65536",
       "listen tcp 127.0.0.1:65536: address: not host:port with a port of 0 to 65535"},
      {"127.0.0.1:+80",
       "listen tcp 127.0.0.1:+80: address: not host:port with a port of 0 to 65535"},
      {"::1:80", "listen tcp ::1:80: address: not host:port with a port of 0 to 65535"},
      {"[::1:80", "listen tcp [::1:80: address: not host:port with a port of 0 to 65535"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.address);
    EXPECT_EQ(Text(ProbeListen(tc.address)), tc.want);
  }
}

TEST(ProbeListen, TakesBracketedIPv6Hosts) {
  if (!HasIPv6Loopback()) GTEST_SKIP() << "no IPv6 loopback here";
  EXPECT_EQ(Text(ProbeListen("[::1]:0")), "OK");
}

TEST(ListenTCP, AnEmptyHostTakesIPv4AndIPv6) {
  auto fd = ListenTCP(":0");
  ASSERT_TRUE(fd) << fd.error().Text();
  const int port = BoundPort(*fd);
  ASSERT_NE(port, 0);
  sockaddr_in v4{};
  v4.sin_family = AF_INET;
  v4.sin_port = htons(static_cast<uint16_t>(port));
  v4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_TRUE(Connects(reinterpret_cast<sockaddr*>(&v4), sizeof(v4)));
  if (HasIPv6Loopback()) {
    sockaddr_in6 v6{};
    v6.sin6_family = AF_INET6;
    v6.sin6_port = htons(static_cast<uint16_t>(port));
    v6.sin6_addr = in6addr_loopback;
    EXPECT_TRUE(Connects(reinterpret_cast<sockaddr*>(&v6), sizeof(v6)));
  }
  ::close(*fd);
}

// A wildcard host is that family's wildcard as given, and every address (IPv6 too) where the
// caller asks for it so.
TEST(ListenTCP, AWildcardHostTakesEveryAddressWhenAskedTo) {
  if (!HasIPv6Loopback()) GTEST_SKIP() << "no IPv6 loopback here";
  struct Case {
    std::string address;
    Wildcard wildcard;
    bool v6;  // a connection to ::1 is taken
  };
  const std::vector<Case> cases = {
      {"0.0.0.0:0", Wildcard::kAsGiven, false},
      {"0.0.0.0:0", Wildcard::kEveryAddress, true},
      {"[::]:0", Wildcard::kEveryAddress, true},
      {"127.0.0.1:0", Wildcard::kEveryAddress, false},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.address);
    auto fd = ListenTCP(tc.address, tc.wildcard);
    ASSERT_TRUE(fd) << fd.error().Text();
    const int port = BoundPort(*fd);
    sockaddr_in v4{};
    v4.sin_family = AF_INET;
    v4.sin_port = htons(static_cast<uint16_t>(port));
    v4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_TRUE(Connects(reinterpret_cast<sockaddr*>(&v4), sizeof(v4)));
    sockaddr_in6 v6{};
    v6.sin6_family = AF_INET6;
    v6.sin6_port = htons(static_cast<uint16_t>(port));
    v6.sin6_addr = in6addr_loopback;
    EXPECT_EQ(Connects(reinterpret_cast<sockaddr*>(&v6), sizeof(v6)), tc.v6);
    ::close(*fd);
  }
}

}  // namespace
}  // namespace progutil
