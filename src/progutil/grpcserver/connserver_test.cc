#include "progutil/grpcserver/connserver.h"

#include <arpa/inet.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "pellix/tessary/devices.h"
#include "progutil/grpcserver/h2_testutil.h"
#include "progutil/listen.h"

namespace progutil::grpcserver {
namespace {

using namespace std::chrono_literals;

class Answering final : public pellix::tessary::UnimplementedDevicesServer {};

grpc::Status Call(const std::shared_ptr<grpc::Channel>& channel) {
  auto stub = pellix::tessary::Devices::NewStub(channel);
  grpc::ClientContext cc;
  cc.set_deadline(std::chrono::system_clock::now() + 20s);
  pellix::tessary::DevicesStatus_Response resp;
  return stub->Status(&cc, pellix::tessary::DevicesStatus_Request(), &resp);
}

grpc::Status Call(const std::string& target) {
  return Call(grpc::CreateChannel(target, grpc::InsecureChannelCredentials()));
}

// A channel with a connection of its own (channels share their connections otherwise).
std::shared_ptr<grpc::Channel> OwnChannel(int port) {
  grpc::ChannelArguments args;
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  return grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(port),
                                   grpc::InsecureChannelCredentials(), args);
}

// A TCP connection to 127.0.0.1:port that sends nothing.
base::UniqueFd Connect(int port) {
  base::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) fd.reset();
  return fd;
}

// A connection to the Unix socket at path that sends nothing.
base::UniqueFd ConnectUnix(const std::string& path) {
  base::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  path.copy(addr.sun_path, sizeof(addr.sun_path) - 1);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) fd.reset();
  return fd;
}

bool SendAll(int fd, const std::string& bytes) {
  return ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
}

using namespace h2test;

// Whether the server speaks HTTP/2 on a connection whose client has sent its preface and
// SETTINGS: it acknowledges a PING, among the frames it sends (at most 16 read).
bool AnswersAPing(int fd) {
  if (!SendAll(fd, FrameHeader(0, kSettings, kAck) + FrameHeader(8, kPing) + "pingpong")) {
    return false;
  }
  for (int i = 0; i < 16; ++i) {
    auto f = ReadFrame(fd);
    if (!f) return false;
    if (f->type == kPing && f->flags == kAck && f->payload == "pingpong") return true;
  }
  return false;
}

// True once the peer has closed fd (end of stream or reset), reading and dropping what it sends;
// false if it has not within limit.
bool PeerCloses(int fd, std::chrono::milliseconds limit) { return Watch(fd, limit).closed; }

// How many of conns[from, to) their peer closes in turn, each within 20 s, up to the first that
// stays open.
size_t ClosedInOrder(const std::vector<base::UniqueFd>& conns, size_t from, size_t to) {
  size_t n = 0;
  while (from + n < to && PeerCloses(conns[from + n].get(), 20s)) ++n;
  return n;
}

// A server with a preface deadline, serving a listener of its own (TCP on 127.0.0.1, or a Unix
// socket in a temporary folder) on a thread.
class Serving {
 public:
  Serving(base::Duration deadline, size_t max_waiting, bool unix_socket = false) {
    server_.Keep(pellix::tessary::RegisterDevicesServer(server_.Builder(), impl_));
    server_.SetPrefaceDeadline(deadline, max_waiting);
    base::Result<int> fd = base::Err("none");
    if (unix_socket) {
      char tmpl[] = "/tmp/connserver-XXXXXX";
      if (::mkdtemp(tmpl) == nullptr) return;
      dir_ = tmpl;
      fd = ListenUnix(dir_ + "/s.sock");
    } else {
      fd = ListenTCP("127.0.0.1:0");
    }
    if (fd) listener_.reset(*fd);
    if (!listener_ || !server_.Start().has_value()) return;
    port_ = unix_socket ? 0 : BoundPort(listener_.get());
    thread_ = std::thread([this] { served_ = server_.Serve(base::Background(), listener_.get()); });
  }
  ~Serving() {
    Stop();
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }
  bool Listening() const { return thread_.joinable(); }
  int Port() const { return port_; }
  // A connection to the listener that sends nothing.
  base::UniqueFd Connect() const {
    return dir_.empty() ? grpcserver::Connect(port_) : ConnectUnix(dir_ + "/s.sock");
  }
  void Stop() {
    server_.Stop();
    if (thread_.joinable()) thread_.join();
  }
  const base::Status& Served() const { return served_; }

 private:
  Answering impl_;
  ConnServer server_;
  std::string dir_;
  base::UniqueFd listener_;
  int port_ = 0;
  base::Status served_ = base::Err("not yet");
  std::thread thread_;
};

// A connection that sends nothing is closed once the deadline has passed; a client that calls
// in time is served, and its connection outlives the deadline.
TEST(ConnServer, ClosesAConnectionThatSendsNothingByTheDeadline) {
  const auto deadline = 500ms;
  Serving s(deadline, ConnServer::kMaxWaiting);
  ASSERT_GT(s.Port(), 0);
  const auto start = std::chrono::steady_clock::now();
  base::UniqueFd idle = Connect(s.Port());
  ASSERT_TRUE(idle);
  auto channel = OwnChannel(s.Port());
  grpc::Status answer = Call(channel);
  EXPECT_EQ(answer.error_code(), grpc::StatusCode::UNIMPLEMENTED) << answer.error_message();

  EXPECT_TRUE(PeerCloses(idle.get(), 30s)) << "the idle connection is still open";
  EXPECT_GE(std::chrono::steady_clock::now() - start, deadline);
  // The caller's connection, accepted as early, is the framework's and stays.
  std::this_thread::sleep_for(deadline);
  EXPECT_EQ(channel->GetState(false), GRPC_CHANNEL_READY);
  answer = Call(channel);
  EXPECT_EQ(answer.error_code(), grpc::StatusCode::UNIMPLEMENTED) << answer.error_message();
  s.Stop();
  EXPECT_TRUE(s.Served().has_value());
}

// Connections beyond the bound that have not sent their preface and first frame (nothing, one
// byte, the preface alone) close the longest-waiting ones and do not hold up a call; a stop
// closes the ones still waiting long before their deadline.
TEST(ConnServer, IdleConnectionsDoNotHoldUpACall) {
  for (const std::string& sent : {std::string(), std::string("P"), kPreface}) {
    SCOPED_TRACE("sent " + std::to_string(sent.size()) + " bytes");
    const size_t bound = 8;
    Serving s(60s, bound);
    ASSERT_GT(s.Port(), 0);
    std::vector<base::UniqueFd> idle;
    for (int i = 0; i < 40; ++i) {
      idle.push_back(Connect(s.Port()));
      ASSERT_TRUE(idle.back()) << i;
      ASSERT_TRUE(SendAll(idle.back().get(), sent)) << i;
    }
    grpc::Status answer = Call(OwnChannel(s.Port()));
    EXPECT_EQ(answer.error_code(), grpc::StatusCode::UNIMPLEMENTED) << answer.error_message();
    // The call's connection came after every idle one: bound - 1 of them still wait.
    const size_t waiting = bound - 1;
    EXPECT_EQ(ClosedInOrder(idle, 0, idle.size() - waiting), idle.size() - waiting);
    for (size_t i = idle.size() - waiting; i < idle.size(); ++i) {
      EXPECT_FALSE(PeerCloses(idle[i].get(), 0ms)) << i;
    }
    s.Stop();
    EXPECT_EQ(ClosedInOrder(idle, idle.size() - waiting, idle.size()), waiting);
    EXPECT_TRUE(s.Served().has_value());
  }
}

// Five connections side by side, on a TCP and on a Unix listener: one silent, one that sends
// "P", one the preface alone, one the preface and the header of a SETTINGS frame whose 6 bytes
// never come, one the preface and an empty SETTINGS frame. All but the last are closed by the
// deadline, having heard nothing from the server; the last is the framework's, which answers
// it at once, and outlives the deadline, still served.
TEST(ConnServer, ClosesConnectionsThatStopBeforeTheirFirstFrameByTheDeadline) {
  const auto deadline = 1s;
  for (bool unix_socket : {false, true}) {
    SCOPED_TRACE(unix_socket ? "unix" : "tcp");
    Serving s(deadline, ConnServer::kMaxWaiting, unix_socket);
    ASSERT_TRUE(s.Listening());
    const auto start = std::chrono::steady_clock::now();
    const std::vector<std::string> stalled = Stalled();
    std::vector<base::UniqueFd> conns;
    for (const std::string& sent : stalled) {
      conns.push_back(s.Connect());
      ASSERT_TRUE(conns.back());
      ASSERT_TRUE(SendAll(conns.back().get(), sent));
    }
    base::UniqueFd served = s.Connect();
    ASSERT_TRUE(served);
    ASSERT_TRUE(SendAll(served.get(), kPreface + Settings(0)));
    auto first = ReadFrame(served.get());
    ASSERT_TRUE(first.has_value()) << "no answer to a client's preface and SETTINGS";
    EXPECT_EQ(first->type, kSettings);

    for (size_t i = 0; i < conns.size(); ++i) {
      const Seen seen = Watch(conns[i].get(), 30s);
      EXPECT_TRUE(seen.closed) << "connection " << i << " is still open";
      EXPECT_EQ(seen.bytes, 0u) << "connection " << i << " was handed over";
    }
    EXPECT_GE(std::chrono::steady_clock::now() - start, deadline);
    std::this_thread::sleep_for(deadline);
    EXPECT_TRUE(AnswersAPing(served.get())) << "the connection that sent its SETTINGS";
    s.Stop();
    EXPECT_TRUE(s.Served().has_value());
  }
}

// What the server does with a connection's first bytes, long before a 60 s deadline: bytes
// that the framework refuses, from the first byte or from the first frame's header, are its
// at once (it answers, then closes); a connection whose peer ends it before its first frame is
// whole is closed without a word; a first frame that comes in pieces, or with more after it,
// is served once it is whole; an acknowledgement of settings does not end the wait.
TEST(ConnServer, FirstBytesAreHandedOverOnlyOnceTheyCanEndTheHandshake) {
  enum Outcome { kRefused, kClosedSilently, kServed, kWaits };
  struct Case {
    const char* name;
    std::vector<std::string> pieces;  // sent 50 ms apart
    bool end = false;                 // then the client's end of the stream
    Outcome outcome;
  } cases[] = {
      {"an HTTP/1.1 request", {"GET / HTTP/1.1\r\nHost: h\r\n\r\n"}, false, kRefused},
      {"a preface that goes wrong", {"PRI * HTTP/2.0\r\n\r\nSM\r\n\n"}, false, kRefused},
      {"a first frame of 16 KiB and a byte",
       {kPreface + FrameHeader(16385, kSettings)},
       false,
       kRefused},
      {"a first frame that is not SETTINGS",
       {kPreface + FrameHeader(4, kWindowUpdate)},
       false,
       kRefused},
      {"SETTINGS of 5 bytes", {kPreface + FrameHeader(5, kSettings)}, false, kRefused},
      {"SETTINGS with an unknown flag",
       {kPreface + FrameHeader(0, kSettings, 0x8)},
       false,
       kRefused},
      {"a part of the preface, then the end", {"PRI * HT"}, true, kClosedSilently},
      {"half a SETTINGS frame, then the end",
       {kPreface + Settings(1).substr(0, 12)},
       true,
       kClosedSilently},
      {"nothing, then the end", {}, true, kClosedSilently},
      {"the preface and SETTINGS in pieces",
       {kPreface.substr(0, 10), kPreface.substr(10) + Settings(2).substr(0, 4),
        Settings(2).substr(4, 11), Settings(2).substr(15)},
       false,
       kServed},
      {"the longest SETTINGS within 16 KiB, after its header",
       {kPreface + Settings(2730).substr(0, 9), Settings(2730).substr(9)},
       false,
       kServed},
      {"SETTINGS and more frames",
       {kPreface + Settings(1) + FrameHeader(8, kPing) + "12345678"},
       false,
       kServed},
      {"an acknowledgement of settings",
       {kPreface + FrameHeader(0, kSettings, kAck)},
       false,
       kWaits},
  };
  Serving s(60s, ConnServer::kMaxWaiting);
  ASSERT_TRUE(s.Listening());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::UniqueFd fd = s.Connect();
    ASSERT_TRUE(fd);
    for (const std::string& piece : c.pieces) {
      ASSERT_TRUE(SendAll(fd.get(), piece));
      std::this_thread::sleep_for(50ms);
    }
    if (c.end) {
      ASSERT_EQ(::shutdown(fd.get(), SHUT_WR), 0);
    }
    switch (c.outcome) {
      case kServed: {
        auto first = ReadFrame(fd.get());
        ASSERT_TRUE(first.has_value()) << "no answer";
        EXPECT_EQ(first->type, kSettings);
        EXPECT_TRUE(AnswersAPing(fd.get()));
        break;
      }
      case kWaits: {
        const Seen seen = Watch(fd.get(), 1s);
        EXPECT_FALSE(seen.closed);
        EXPECT_EQ(seen.bytes, 0u);
        break;
      }
      case kRefused:
      case kClosedSilently: {
        const Seen seen = Watch(fd.get(), 20s);
        EXPECT_TRUE(seen.closed) << "still open";
        if (c.outcome == kRefused) {
          EXPECT_GT(seen.bytes, 0u) << "not handed over";
        } else {
          EXPECT_EQ(seen.bytes, 0u) << "handed over";
        }
        break;
      }
    }
  }
  s.Stop();
  EXPECT_TRUE(s.Served().has_value());
}

// The server side of each accepted TCP connection has the options that the framework's own
// listener gives: TCP_USER_TIMEOUT 20 s (a peer that stops acknowledging is given up after
// it), TCP_NODELAY, SO_ZEROCOPY.
TEST(ConnServer, AcceptedConnectionsHaveTheFrameworksSocketOptions) {
  for (const base::Duration deadline : {base::Duration(60s), base::Duration::zero()}) {
    SCOPED_TRACE(deadline == base::Duration::zero() ? "handed over at once" : "waiting");
    Serving s(deadline, ConnServer::kMaxWaiting);
    ASSERT_GT(s.Port(), 0);
    base::UniqueFd client = Connect(s.Port());
    ASSERT_TRUE(client);
    sockaddr_in mine{};
    socklen_t len = sizeof(mine);
    ASSERT_EQ(::getsockname(client.get(), reinterpret_cast<sockaddr*>(&mine), &len), 0);
    // A call on a connection made after it is answered once the server has accepted both.
    grpc::Status answer = Call(OwnChannel(s.Port()));
    EXPECT_EQ(answer.error_code(), grpc::StatusCode::UNIMPLEMENTED) << answer.error_message();
    // The server's end is the socket of this process whose peer is the client's end.
    int server_end = -1;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
      const int fd = std::atoi(entry.path().filename().c_str());
      sockaddr_in peer{};
      socklen_t plen = sizeof(peer);
      if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &plen) == 0 &&
          plen == sizeof(peer) && peer.sin_family == AF_INET && peer.sin_port == mine.sin_port &&
          peer.sin_addr.s_addr == mine.sin_addr.s_addr) {
        server_end = fd;
      }
    }
    ASSERT_GE(server_end, 0) << "no accepted socket";
    struct {
      const char* name;
      int level, option, want;
    } options[] = {
        {"TCP_USER_TIMEOUT", IPPROTO_TCP, TCP_USER_TIMEOUT, 20000},
        {"TCP_NODELAY", IPPROTO_TCP, TCP_NODELAY, 1},
        {"SO_ZEROCOPY", SOL_SOCKET, SO_ZEROCOPY, 1},
    };
    for (const auto& o : options) {
      int value = -1;
      socklen_t vlen = sizeof(value);
      ASSERT_EQ(::getsockopt(server_end, o.level, o.option, &value, &vlen), 0) << o.name;
      EXPECT_EQ(value, o.want) << o.name;
    }
  }
}

// One server on a Unix socket and a TCP socket that the test opened: calls on both reach the
// service; stopping ends both Serve calls and leaves the socket file in place; the end of a
// Serve's context stops the server too.
TEST(ConnServer, ServesListenersItDidNotOpen) {
  char tmpl[] = "/tmp/connserver-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string path = std::string(tmpl) + "/s.sock";
  auto ufd = ListenUnix(path);
  ASSERT_TRUE(ufd.has_value()) << ufd.error().Text();
  auto tfd = ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(tfd.has_value()) << tfd.error().Text();
  EXPECT_FALSE(ListenUnix(path).has_value());  // taken

  for (bool byContext : {false, true}) {
    Answering impl;
    ConnServer server;
    server.Keep(pellix::tessary::RegisterDevicesServer(server.Builder(), impl));
    ASSERT_TRUE(server.Start().has_value());
    auto [ctx, cancel] = base::WithCancel(base::Background());
    base::Status u = base::Err("not yet"), t = base::Err("not yet");
    std::thread su([&, c = ctx] { u = server.Serve(c, *ufd); });
    std::thread st([&, c = ctx] { t = server.Serve(c, *tfd); });
    for (const std::string& target :
         {"unix://" + path, "127.0.0.1:" + std::to_string(BoundPort(*tfd))}) {
      grpc::Status s = Call(target);
      EXPECT_EQ(s.error_code(), grpc::StatusCode::UNIMPLEMENTED)
          << target << " " << s.error_message();
    }
    if (byContext) {
      cancel();
    } else {
      server.GracefulStop();
    }
    su.join();
    st.join();
    cancel();
    EXPECT_TRUE(u.has_value());
    EXPECT_TRUE(t.has_value());
    struct stat sb {};
    EXPECT_EQ(::stat(path.c_str(), &sb), 0) << "the socket file stays";
  }
  ::close(*ufd);
  ::close(*tfd);
  std::filesystem::remove_all(tmpl);
}

TEST(Listen, Errors) {
  auto bad = ListenTCP("127.0.0.1:99999");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Text(),
            "listen tcp 127.0.0.1:99999: address: not host:port with a port of 0 to 65535");
  auto unix = ListenUnix("/nonexistent-dir/s.sock");
  ASSERT_FALSE(unix.has_value());
  EXPECT_EQ(unix.error().Text(),
            "listen unix /nonexistent-dir/s.sock: bind: no such file or directory");
}

}  // namespace
}  // namespace progutil::grpcserver
