#include "netutil/netutil.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace netutil {
namespace {

IP V4(unsigned a, unsigned b, unsigned c, unsigned d) {
  return IP{static_cast<char>(a), static_cast<char>(b), static_cast<char>(c), static_cast<char>(d)};
}
IP Mapped(const IP& v4) { return IP("\0\0\0\0\0\0\0\0\0\0\xff\xff", 12) + v4; }
IP Must(std::string_view text) {
  auto ip = ParseIP(text);
  EXPECT_TRUE(ip.has_value()) << text;
  return ip.value_or(IP());
}
IPNet Net(std::string_view cidr) {
  auto c = ParseCIDR(cidr);
  EXPECT_TRUE(c.has_value()) << cidr;
  return c ? c->net : IPNet{};
}
std::vector<std::string> Texts(const std::vector<IPNet>& nets) {
  std::vector<std::string> out;
  for (const auto& n : nets) out.push_back(String(n));
  return out;
}

TEST(NormaliseIP, Table) {
  IP v6 = Must("2001:db8::1");
  struct Case {
    IP in;
    IP want;
  } cases[] = {
      {V4(10, 0, 0, 1), V4(10, 0, 0, 1)},
      {Mapped(V4(10, 0, 0, 1)), V4(10, 0, 0, 1)},
      {v6, v6},
      {IP("\x01\x02\x03", 3), IP()},
      {IP(), IP()},
      {IP(15, '\0'), IP()},
  };
  for (const auto& c : cases) EXPECT_EQ(NormaliseIP(c.in), c.want) << String(c.in);
}

TEST(ParseIP, CanonicalTextRoundTrip) {
  struct Case {
    const char* in;
    const char* text;  // nullptr: refused
  } cases[] = {
      {"10.0.0.1", "10.0.0.1"},
      {"10.0.0.01", nullptr},
      {"10.0.0", nullptr},
      {"10.0.0.1:80", nullptr},
      {"10.0.0.1/24", nullptr},
      {"::ffff:10.0.0.1", "10.0.0.1"},
      {"FE80::1", "fe80::1"},
      {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},
      {"::", "::"},
      {"::1", "::1"},
      {"::1.2.3.4", "::102:304"},
      {"fe80::1%eth0", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    auto ip = ParseIP(c.in);
    if (c.text == nullptr) {
      EXPECT_FALSE(ip.has_value()) << c.in;
      continue;
    }
    ASSERT_TRUE(ip.has_value()) << c.in;
    EXPECT_EQ(String(*ip), c.text) << c.in;
  }
}

TEST(IPMaskCIDR, Table) {
  struct Case {
    const char* ip;
    const char* mask;
    const char* want;
    const char* err;
  } cases[] = {
      {"10.0.0.5", "255.255.255.0", "10.0.0.5/24", nullptr},
      {"192.168.1.10", "255.255.255.0", "192.168.1.10/24", nullptr},
      {"10.0.0.5", "0.0.0.0", "10.0.0.5/0", nullptr},
      {"10.0.0.5", "255.255.255.255", "10.0.0.5/32", nullptr},
      {"::ffff:10.0.0.5", "255.255.0.0", "10.0.0.5/16", nullptr},
      {"fe80::1", "ffff:ffff:ffff:ffff::", "fe80::1/64", nullptr},
      {"10.0.0.5", "255.0.255.0", nullptr, "netutil.IPMaskCIDR invalid mask bits: 255.0.255.0"},
      {"10.0.0.5", "ffff:ffff::", nullptr,
       "netutil.IPMaskCIDR mismatched ip/mask: 10.0.0.5/ffff:ffff::"},
      {"fe80::1", "255.255.255.0", nullptr,
       "netutil.IPMaskCIDR mismatched ip/mask: fe80::1/255.255.255.0"},
      {"10.0.0.5", "24", nullptr, "netutil.IPMaskCIDR invalid mask format: 24"},
      {"10.0.0.5", "", nullptr, "netutil.IPMaskCIDR invalid mask format: "},
      {"host", "255.255.255.0", nullptr, "netutil.IPMaskCIDR invalid ip format: host"},
      {"10.0.0.500", "255.255.255.0", nullptr, "netutil.IPMaskCIDR invalid ip format: 10.0.0.500"},
  };
  for (const auto& c : cases) {
    auto got = IPMaskCIDR(c.ip, c.mask);
    if (c.err != nullptr) {
      ASSERT_FALSE(got.has_value()) << c.ip << " " << c.mask;
      EXPECT_EQ(got.error().Text(), c.err);
    } else {
      ASSERT_TRUE(got.has_value()) << c.ip << " " << c.mask << ": " << got.error().Text();
      EXPECT_EQ(*got, c.want);
    }
  }
}

TEST(ValidateIPNet, Table) {
  IP v4mask = V4(255, 255, 255, 0);
  IP v6mask = CIDRMask(64, 128);
  struct Case {
    std::optional<IPNet> net;
    bool want;
  } cases[] = {
      {std::nullopt, false},
      {IPNet{V4(10, 0, 0, 0), v4mask}, true},
      {IPNet{Mapped(V4(10, 0, 0, 0)), v4mask}, true},
      {IPNet{V4(10, 0, 0, 0), CIDRMask(120, 128)}, false},
      {IPNet{V4(10, 0, 0, 0), V4(255, 0, 255, 0)}, false},
      {IPNet{Must("fe80::"), v6mask}, true},
      {IPNet{Must("fe80::"), v4mask}, false},
      {IPNet{IP("\x01\x02", 2), IP("\xff\xff", 2)}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ValidateIPNet(c.net ? &*c.net : nullptr), c.want)
        << (c.net ? String(*c.net) : "none");
  }
}

TEST(UnaryIPNet, NormalisesAndCopies) {
  auto n = UnaryIPNet(Mapped(V4(10, 0, 0, 1)));
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(String(*n), "10.0.0.1/32");
  EXPECT_EQ(n->ip.size(), 4u);
  EXPECT_EQ(n->mask.size(), 4u);
  auto v6 = UnaryIPNet(Must("fe80::1"));
  ASSERT_TRUE(v6.has_value());
  EXPECT_EQ(String(*v6), "fe80::1/128");
  EXPECT_FALSE(UnaryIPNet(IP("\x01", 1)).has_value());
}

TEST(Prefixes, AddKeepsOrderAndMasks) {
  Prefixes p;
  p.Add(Net("fe80::1/64"));
  p.Add(Net("10.0.0.5/24"));
  EXPECT_EQ(Texts(p.Entries()), (std::vector<std::string>{"10.0.0.0/24", "fe80::/64"}));
  p.Add(Net("10.0.0.9/24"));  // same network: no change
  p.Add(Net("10.0.0.0/16"));
  p.Add(Net("9.0.0.0/24"));
  p.Add(Net("10.0.0.0/16"));
  EXPECT_EQ(Texts(p.Entries()),
            (std::vector<std::string>{"9.0.0.0/24", "10.0.0.0/24", "10.0.0.0/16", "fe80::/64"}));
}

TEST(Prefixes, Matches) {
  Prefixes p;
  p.Add(Net("10.0.0.5/24"));
  p.Add(Net("10.0.0.0/16"));
  p.Add(Net("10.0.1.0/24"));
  p.Add(Net("fe80::/64"));
  p.Add(Net("::/0"));
  struct Case {
    const char* addr;
    int limit;
    std::vector<std::string> want;
  } cases[] = {
      {"10.0.0.7", -1, {"10.0.0.0/24", "10.0.0.0/16"}},
      {"10.0.0.7", 1, {"10.0.0.0/24"}},
      {"10.0.0.7", 0, {}},
      {"10.0.5.7", -1, {"10.0.0.0/16"}},
      {"10.0.1.200", -1, {"10.0.1.0/24", "10.0.0.0/16"}},
      {"10.1.0.7", -1, {}},
      {"::ffff:10.0.0.7", -1, {"10.0.0.0/24", "10.0.0.0/16"}},
      {"fe80::9", -1, {"fe80::/64", "::/0"}},
      {"2001:db8::1", -1, {"::/0"}},
  };
  for (const auto& c : cases) {
    auto net = UnaryIPNet(Must(c.addr));
    ASSERT_TRUE(net.has_value());
    EXPECT_EQ(Texts(p.Matches(*net, c.limit)), c.want) << c.addr << " limit " << c.limit;
  }
}

TEST(PrefixesDeathTest, InvalidNetworkIsAnInvariant) {
  Prefixes p;
  EXPECT_EXIT(p.Add(IPNet{V4(10, 0, 0, 0), V4(255, 0, 255, 0)}), testing::ExitedWithCode(2),
              "10.0.0.0/ff00ff00");
}

}  // namespace
}  // namespace netutil
