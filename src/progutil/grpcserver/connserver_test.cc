#include "progutil/grpcserver/connserver.h"

#include <arpa/inet.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <thread>
#include <vector>

#include "pellix/tessary/devices.h"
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

// True once the peer has closed fd (end of stream or reset), reading and dropping what it sends;
// false if it has not within limit.
bool PeerCloses(int fd, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    pollfd p = {fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(std::max(left.count(), 0L))) <= 0) return false;
    char buf[256];
    if (::recv(fd, buf, sizeof(buf), MSG_DONTWAIT) <= 0) return true;
  }
}

// How many of conns[from, to) their peer closes in turn, each within 20 s, up to the first that
// stays open.
size_t ClosedInOrder(const std::vector<base::UniqueFd>& conns, size_t from, size_t to) {
  size_t n = 0;
  while (from + n < to && PeerCloses(conns[from + n].get(), 20s)) ++n;
  return n;
}

// A server with a first-bytes deadline, serving a TCP listener of its own on a thread.
class Serving {
 public:
  Serving(base::Duration deadline, size_t max_waiting) {
    server_.Keep(pellix::tessary::RegisterDevicesServer(server_.Builder(), impl_));
    server_.SetFirstBytesDeadline(deadline, max_waiting);
    auto fd = ListenTCP("127.0.0.1:0");
    if (fd) listener_.reset(*fd);
    if (!listener_ || !server_.Start().has_value()) return;
    port_ = BoundPort(listener_.get());
    thread_ = std::thread([this] { served_ = server_.Serve(base::Background(), listener_.get()); });
  }
  ~Serving() { Stop(); }
  int Port() const { return port_; }
  void Stop() {
    server_.Stop();
    if (thread_.joinable()) thread_.join();
  }
  const base::Status& Served() const { return served_; }

 private:
  Answering impl_;
  ConnServer server_;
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

// Idle connections beyond the bound close the longest-waiting ones and do not hold up a call;
// a stop closes the ones still waiting long before their deadline.
TEST(ConnServer, IdleConnectionsDoNotHoldUpACall) {
  const size_t bound = 8;
  Serving s(60s, bound);
  ASSERT_GT(s.Port(), 0);
  std::vector<base::UniqueFd> idle;
  for (int i = 0; i < 40; ++i) {
    idle.push_back(Connect(s.Port()));
    ASSERT_TRUE(idle.back()) << i;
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
