#include "cmd/dellwyn-remote/server/firewall.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "cmd/dellwyn-remote/server/firewall_testutil.h"

namespace dellwynremote::server {
namespace {

namespace fs = std::filesystem;
using testutil::Iptables;
using testutil::ZoneOfInterface;

class DirectTest : public testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/direct_test.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }

  // A stand-in for iptables: the script body, with a mark left for every run.
  std::string Tool(const std::string& body) {
    std::string path = (dir_ / "iptables").string();
    std::ofstream(path) << "#!/bin/sh\necho run >> " << (dir_ / "runs").string() << "\n" << body;
    ::chmod(path.c_str(), 0755);
    return path;
  }
  int Runs() {
    std::ifstream in(dir_ / "runs");
    int n = 0;
    for (std::string line; std::getline(in, line);) ++n;
    return n;
  }

  fs::path dir_;
};

TEST_F(DirectTest, OutputAndFailures) {
  Direct d;
  const base::Context ctx = base::Background();
  d.IptablesCommand = Tool("printf '[%s]' \"$@\"; echo; echo err >&2\n");
  auto ok = Iptables(
      d, ctx, std::vector<std::string>{"-A", "INPUT", "-m", "comment", "--comment", "a b; $(id)"});
  ASSERT_TRUE(ok.has_value()) << ok.error().Text();
  EXPECT_EQ(*ok, "[-A][INPUT][-m][comment][--comment][a b; $(id)]\nerr\n");

  d.IptablesCommand = Tool("echo 'iptables: Bad rule.' >&2\necho; echo '  '\nexit 1\n");
  auto failed = Iptables(d, ctx, std::vector<std::string>{"-D", "INPUT"});
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().Text(), "exit status 1\niptables: Bad rule.");

  d.IptablesCommand = Tool("exit 2\n");
  failed = Iptables(d, ctx, std::vector<std::string>{});
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().Text(), "exit status 2");

  EXPECT_EQ(ZoneOfInterface(d, ctx, "eth0").error().Text(),
            "server.ZoneOfInterface not implemented");
}

// An argument that names a program for iptables to run is refused before iptables runs.
TEST_F(DirectTest, ModprobeRefused) {
  Direct d;
  d.IptablesCommand = Tool("exit 0\n");
  // Bundled flags that take no value (any of V 4 6 b f n v x) let the parser read on to -M, and
  // so do letters it does not know.
  for (const char* arg : {"--modprobe", "--modprobe=/tmp/x", "--modp=/tmp/x", "--mo", "-M",
                          "-M/tmp/x", "-nM", "-vnM/tmp/x", "-fM/tmp/x", "-bM", "-VM", "-4M", "-6M",
                          "-xM", "-fbvnx46VM/tmp/x", "-yM", "-:M"}) {
    auto r = Iptables(d, base::Background(), std::vector<std::string>{"-L", arg, "/tmp/x"});
    ASSERT_FALSE(r.has_value()) << arg;
    EXPECT_TRUE(r.error().Is(base::ErrorKind::kInvalidArgument)) << arg;
    EXPECT_EQ(r.error().Text(), std::string("server.Iptables refused argument \"") + arg +
                                    "\": it names a program for iptables to run");
  }
  EXPECT_EQ(Runs(), 0);
  // A letter that takes a value, required or optional, takes the rest of the word: no -M there.
  for (const char* arg : {"-m", "--match", "-jMASQUERADE", "MASQUERADE", "modprobe", "--m",
                          "--comment", "-nL", "-hM", "-LM", "-wM", "-fjM", "-nmMARK", "-"}) {
    EXPECT_TRUE(CheckIptablesArgs(std::vector<std::string>{arg}).has_value()) << arg;
  }
}

TEST_F(DirectTest, CancelKillsIptables) {
  Direct d;
  d.IptablesCommand = Tool("exec sleep 1000\n");
  auto [ctx, cancel] = base::WithTimeout(base::Background(), std::chrono::milliseconds(100));
  auto r = Iptables(d, ctx, std::vector<std::string>{"-L"});
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(base::ErrorKind::kDeadlineExceeded)) << r.error().Text();
}

}  // namespace
}  // namespace dellwynremote::server
