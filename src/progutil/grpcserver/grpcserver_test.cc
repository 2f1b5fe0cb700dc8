#include "progutil/grpcserver/grpcserver.h"

#include <arpa/inet.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "pellix/tessary/devices.h"

namespace progutil::grpcserver {
namespace {

using namespace std::chrono_literals;

// A Devices server whose Load call holds its answer until the test releases it or the call
// ends.
class HeldLoad final : public pellix::tessary::UnimplementedDevicesServer {
 public:
  ~HeldLoad() { on_done_.Stop(); }
  void Load(const base::Context& ctx, const pellix::tessary::DevicesLoad_Request&,
            rpcutil::UnaryDone<pellix::tessary::DevicesLoad_Response> done) override {
    {
      std::lock_guard lock(mu_);
      done_ = std::move(done);
      entered_ = true;
      cv_.notify_all();
    }
    // The call's context ends when the server cuts the call off.
    on_done_ = ctx.OnDone([this] { Answer(true); });
  }
  bool WaitEntered() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 20s, [&] { return entered_; });
  }
  void Release() { Answer(false); }
  bool CutOff() {
    std::lock_guard lock(mu_);
    return cut_off_;
  }

 private:
  void Answer(bool cut_off) {
    std::optional<rpcutil::UnaryDone<pellix::tessary::DevicesLoad_Response>> done;
    {
      std::lock_guard lock(mu_);
      if (!done_) return;
      done.swap(done_);
      cut_off_ = cut_off;
    }
    (*done)(pellix::tessary::DevicesLoad_Response());
  }

  std::mutex mu_;
  std::condition_variable cv_;
  bool entered_ = false;
  bool cut_off_ = false;
  std::optional<rpcutil::UnaryDone<pellix::tessary::DevicesLoad_Response>> done_;
  base::OnDoneHandle on_done_;
};

// True once nothing accepts connections on 127.0.0.1:port (bounded).
bool WaitRefused(int port) {
  for (int i = 0; i < 2000; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    ::close(fd);
    if (rc != 0) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

TEST(Server, ASecondServerOnATakenPortIsToldWhy) {
  HeldLoad impl;
  Server first("127.0.0.1:0");
  first.Keep(pellix::tessary::RegisterDevicesServer(first.Builder(), impl));
  ASSERT_TRUE(first.Start().has_value());
  ASSERT_GT(first.Port(), 0);
  const std::string address = "127.0.0.1:" + std::to_string(first.Port());
  Server second(address);
  second.Keep(pellix::tessary::RegisterDevicesServer(second.Builder(), impl));
  auto st = second.Start();
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Text(), "listen tcp " + address + ": bind: address already in use");
  EXPECT_EQ(second.Port(), 0);
  // first is stopped by its destructor, never having served.
}

TEST(Server, AServerTheFrameworkRefusesIsNotReportedAsAPortInUse) {
  // No service registered: the framework builds no server, yet the port is free.
  Server bad("127.0.0.1:0");
  auto st = bad.Start();
  if (st.has_value()) GTEST_SKIP() << "the framework starts a server without services";
  EXPECT_EQ(st.error().Text(), "listen tcp 127.0.0.1:0: the RPC server did not start");
}

TEST(Server, ServesUntilTheScopeEndsThenCutsCallsOffAfterTheGrace) {
  struct Case {
    std::string name;
    base::Duration grace;
    bool cut_off;  // the call in progress is cut off rather than answered
  };
  const std::vector<Case> cases = {
      {"no grace", {}, true},
      {"a call that ends within the grace", 60s, false},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    HeldLoad impl;
    Server server("127.0.0.1:0");
    server.Keep(pellix::tessary::RegisterDevicesServer(server.Builder(), impl));
    ASSERT_TRUE(server.Start().has_value());
    auto [ctx, cancel] = base::WithCancel(base::Background());
    base::Status served = base::Err("not yet");
    std::thread serving([&, ctx = ctx] { served = server.Serve(ctx, tc.grace); });

    auto channel = grpc::CreateChannel("127.0.0.1:" + std::to_string(server.Port()),
                                       grpc::InsecureChannelCredentials());
    auto stub = pellix::tessary::Devices::NewStub(channel);
    grpc::Status answer;
    std::thread call([&] {
      grpc::ClientContext cc;
      cc.set_deadline(std::chrono::system_clock::now() + 60s);
      pellix::tessary::DevicesLoad_Response resp;
      answer = stub->Load(&cc, pellix::tessary::DevicesLoad_Request(), &resp);
    });
    EXPECT_TRUE(impl.WaitEntered());
    cancel();
    if (!tc.cut_off) {
      // The listener closes at once; the call in progress then still gets its answer.
      EXPECT_TRUE(WaitRefused(server.Port()));
      impl.Release();
    }
    serving.join();
    impl.Release();
    call.join();
    EXPECT_TRUE(served.has_value());
    EXPECT_EQ(impl.CutOff(), tc.cut_off);
    EXPECT_EQ(answer.ok(), !tc.cut_off) << answer.error_message();
  }
}

TEST(Server, ServeWithoutAStartedServerFails) {
  Server server("127.0.0.1:0");
  auto [ctx, cancel] = base::WithCancel(base::Background());
  cancel();
  EXPECT_FALSE(server.Serve(ctx).has_value());
}

}  // namespace
}  // namespace progutil::grpcserver
