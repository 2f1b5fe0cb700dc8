#include "progutil/grpcserver/connserver.h"

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "pellix/tessary/devices.h"
#include "progutil/listen.h"

namespace progutil::grpcserver {
namespace {

using namespace std::chrono_literals;

class Answering final : public pellix::tessary::UnimplementedDevicesServer {};

grpc::Status Call(const std::string& target) {
  auto stub = pellix::tessary::Devices::NewStub(
      grpc::CreateChannel(target, grpc::InsecureChannelCredentials()));
  grpc::ClientContext cc;
  cc.set_deadline(std::chrono::system_clock::now() + 20s);
  pellix::tessary::DevicesStatus_Response resp;
  return stub->Status(&cc, pellix::tessary::DevicesStatus_Request(), &resp);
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
