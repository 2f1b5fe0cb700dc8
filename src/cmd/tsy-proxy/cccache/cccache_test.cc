#include "cmd/tsy-proxy/cccache/cccache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace tsyproxy::cccache {
namespace {

// Counts the dials per target; fails the targets it is told to.
class CountingDialer final : public Dialer {
 public:
  base::Result<std::shared_ptr<grpc::Channel>> Dial(
      const std::string& target, const std::shared_ptr<grpc::ChannelCredentials>& creds) override {
    ++dials;
    if (target == failing) return base::Err(base::Error("dial refused"));
    return real.Dial(target, creds);
  }
  std::atomic<int> dials{0};
  std::string failing;
  GrpcDialer real;
};

TEST(ClientConnCache, ManyCallersAtOnceShareOneDialAndOneEntry) {
  auto dialer = std::make_shared<CountingDialer>();
  ClientConnCache cache(dialer);
  constexpr int kCallers = 16;
  std::vector<std::shared_ptr<grpc::Channel>> got(kCallers);
  std::vector<std::shared_ptr<pellix::tessary::Remote::StubInterface>> stubs(kCallers);
  std::vector<std::thread> threads;
  for (int i = 0; i < kCallers; ++i) {
    threads.emplace_back([&, i] {
      auto c = cache.Get("node-1", "127.0.0.1:9045");
      if (c) got[i] = c->conn, stubs[i] = c->remote;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(dialer->dials.load(), 1);
  for (const auto& c : got) EXPECT_EQ(c, got[0]);
  ASSERT_NE(got[0], nullptr);
  // One stub for the entry, made with it.
  for (const auto& s : stubs) EXPECT_EQ(s, stubs[0]);
  ASSERT_NE(stubs[0], nullptr);

  // The same node at a new address: a new entry beside the old one.
  auto moved = cache.Get("node-1", "127.0.0.2:9045");
  ASSERT_TRUE(moved);
  EXPECT_NE(moved->conn, got[0]);
  EXPECT_EQ(cache.size(), 2u);
  EXPECT_EQ(cache.Get("node-1", "127.0.0.1:9045")->conn, got[0]);
  EXPECT_EQ(dialer->dials.load(), 2);
}

TEST(ClientConnCache, AFailedDialIsNotKeptAndAnUnreachableNodeStillGetsItsConnection) {
  auto dialer = std::make_shared<CountingDialer>();
  dialer->failing = "bad:9045";
  ClientConnCache cache(dialer);
  EXPECT_FALSE(cache.Get("n", "bad:9045"));
  EXPECT_FALSE(cache.Get("n", "bad:9045"));
  EXPECT_EQ(dialer->dials.load(), 2);
  EXPECT_EQ(cache.size(), 0u);
  // Nothing listens there; the dial does not wait for the connection.
  EXPECT_TRUE(cache.Get("n", "127.0.0.1:1"));
}

TEST(DialTarget, IPv6LiteralsAreBracketed) {
  EXPECT_EQ(DialTarget("10.0.0.1", 9045), "10.0.0.1:9045");
  EXPECT_EQ(DialTarget("fd00::1", 9045), "[fd00::1]:9045");
  EXPECT_EQ(DialTarget("[fd00::1]", 9045), "[fd00::1]:9045");
  EXPECT_EQ(DialTarget("node.example", 9045), "node.example:9045");
}

}  // namespace
}  // namespace tsyproxy::cccache
