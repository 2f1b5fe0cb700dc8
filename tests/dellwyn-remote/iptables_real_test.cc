// Direct mode against the real iptables, in a network namespace of the test's own: every
// change is listed back with iptables itself.
#include <gtest/gtest.h>

#include "cmd/dellwyn-remote/server/firewall.h"
#include "cmd/dellwyn-remote/server/firewall_testutil.h"
#include "dbus_harness.h"
#include "namespace_main.h"

namespace {

using dellwynremote::server::testutil::Iptables;
using dellwynremote::server::testutil::ZoneOfInterface;

std::vector<std::string> Args(std::initializer_list<const char*> a) {
  return std::vector<std::string>(a.begin(), a.end());
}

// The chain as iptables lists it, outside the code under test.
std::string Listed(const char* chain) {
  auto r = dbustest::RunProgram({"iptables", "-S", chain});
  return r ? r->second : r.error().Text();
}

TEST(IptablesReal, DirectRules) {
  SKIP_WITHOUT_NAMESPACES();
  dellwynremote::server::Direct d;  // "iptables" from PATH
  const base::Context ctx = base::Background();
  auto created = Iptables(d, ctx, Args({"-N", "PELLIXTEST"}));
  ASSERT_TRUE(created.has_value()) << created.error().Text();
  EXPECT_EQ(Listed("PELLIXTEST"), "-N PELLIXTEST\n");

  auto added = Iptables(d, ctx,
                        Args({"-A", "PELLIXTEST", "-s", "10.1.2.3/32", "-m", "comment", "--comment",
                              "user a; b", "-j", "ACCEPT"}));
  ASSERT_TRUE(added.has_value()) << added.error().Text();
  EXPECT_EQ(Listed("PELLIXTEST"),
            "-N PELLIXTEST\n-A PELLIXTEST -s 10.1.2.3/32 -m comment --comment \"user a; b\" -j "
            "ACCEPT\n");

  auto listed = Iptables(d, ctx, Args({"-S", "PELLIXTEST"}));
  ASSERT_TRUE(listed.has_value());
  EXPECT_EQ(*listed, Listed("PELLIXTEST"));

  // A failing run: the exit status, a line feed and what iptables said.
  auto failed = Iptables(d, ctx, Args({"-D", "PELLIXTEST", "-s", "10.9.9.9/32", "-j", "ACCEPT"}));
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(failed.error().Text().starts_with("exit status 1\niptables"))
      << failed.error().Text();
  EXPECT_EQ(failed.error().Text().find('\n', 14), std::string::npos) << failed.error().Text();

  // Refused before iptables runs: the chain is unchanged.
  auto refused = Iptables(d, ctx, Args({"--modprobe=/bin/true", "-F", "PELLIXTEST"}));
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().Is(base::ErrorKind::kInvalidArgument));
  EXPECT_EQ(Listed("PELLIXTEST"),
            "-N PELLIXTEST\n-A PELLIXTEST -s 10.1.2.3/32 -m comment --comment \"user a; b\" -j "
            "ACCEPT\n");

  auto flushed = Iptables(d, ctx, Args({"-F", "PELLIXTEST"}));
  ASSERT_TRUE(flushed.has_value()) << flushed.error().Text();
  EXPECT_EQ(Listed("PELLIXTEST"), "-N PELLIXTEST\n");
}

}  // namespace
