#include "netutil/ippool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <sstream>
#include <thread>

#include "base/manual_time.h"

namespace netutil {
namespace {

using namespace std::chrono_literals;

std::shared_ptr<IPPool> Pool(std::string_view text, base::TimeSource* time = nullptr) {
  auto p = NewIPPool(text, time);
  EXPECT_TRUE(p.has_value()) << text << ": " << (p ? "" : p.error().Text());
  return p ? *p : nullptr;
}

std::string One(IPPool& p) {
  auto r = p.Allocate(1);
  if (!r) return "error: " + r.error().Text();
  return r->at(0);
}

std::string FreeError(IPPool& p, std::vector<std::string> texts) {
  auto r = p.Free(texts);
  return r ? "" : r.error().Text();
}

// The leases' address and intent columns, in String's order.
std::vector<std::string> LeaseColumns(IPPool& p) {
  std::vector<std::string> out;
  std::istringstream in(p.String());
  std::string ts, ip, intent;
  while (in >> ts >> ip >> intent) out.push_back(ip + " " + intent);
  return out;
}

TEST(IPPool, NewRefusals) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "state.NewIPPool error: invalid CIDR address: "},
      {"10.0.0.1", "state.NewIPPool error: invalid CIDR address: 10.0.0.1"},
      {"10.0.0.300/24", "state.NewIPPool error: invalid CIDR address: 10.0.0.300/24"},
      {"10.0.0.0/31", "state.NewIPPool invalid address 0 remained: \"10.0.0.0/31\""},
      {"10.0.0.1/31", "state.NewIPPool host ip equal to broadcast ip for address: \"10.0.0.1/31\""},
      {"10.0.0.1/32",
       "state.NewIPPool subnet ip equal to broadcast ip for address: \"10.0.0.1/32\""},
      {"fd00::1/127", "state.NewIPPool invalid address 0 remained: \"fd00::1/127\""},
      {"fd00::/128", "state.NewIPPool invalid address 0 remained: \"fd00::/128\""},
      {"::ffff:10.0.0.1/120",
       "state.NewIPPool ip and mask length mismatch for address: \"::ffff:10.0.0.1/120\""},
  };
  for (const auto& [text, want] : cases) {
    auto p = NewIPPool(text);
    ASSERT_FALSE(p.has_value()) << text;
    EXPECT_EQ(p.error().Text(), want);
  }
}

// Reserved addresses per subnet, and the number left free (the refusal of one more than that).
TEST(IPPool, ReservedAddresses) {
  struct Case {
    std::string bridge;
    std::vector<std::string> reserved;
    std::string full;
  };
  const Case cases[] = {
      {"10.0.0.1/24",
       {"10.0.0.0/24 subnet", "10.0.0.1/24 bridge", "10.0.0.255/24 broadcast"},
       "253 remained"},
      {"10.0.0.0/24", {"10.0.0.0/24 subnet", "10.0.0.255/24 broadcast"}, "254 remained"},
      {"10.0.0.1/30",
       {"10.0.0.0/30 subnet", "10.0.0.1/30 bridge", "10.0.0.3/30 broadcast"},
       "1 remained"},
      {"fd00::1/126", {"fd00::/126 subnet", "fd00::1/126 bridge"}, "2 remained"},
      {"fd00::/127", {"fd00::/127 subnet"}, "1 remained"},
  };
  for (const auto& c : cases) {
    auto p = Pool(c.bridge);
    ASSERT_TRUE(p);
    auto cols = LeaseColumns(*p);
    std::sort(cols.begin(), cols.end());
    auto want = c.reserved;
    std::sort(want.begin(), want.end());
    EXPECT_EQ(cols, want) << c.bridge;
    auto r = p->Allocate(int64_t{1} << 62);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().Text().ends_with(c.full)) << c.bridge << ": " << r.error().Text();
  }
}

// Addresses go round the subnet: a freed address comes back only after every other free one,
// and the search wraps past the reserved addresses to the lowest free one.
TEST(IPPool, RotationOrder) {
  auto p = Pool("10.0.0.1/24");
  ASSERT_TRUE(p);
  EXPECT_EQ(One(*p), "10.0.0.2/24");
  EXPECT_EQ(One(*p), "10.0.0.3/24");
  ASSERT_EQ(FreeError(*p, {"10.0.0.2/24"}), "");
  EXPECT_EQ(One(*p), "10.0.0.4/24");
  auto rest = p->Allocate(250);
  ASSERT_TRUE(rest.has_value());
  EXPECT_EQ(rest->front(), "10.0.0.5/24");
  EXPECT_EQ(rest->back(), "10.0.0.254/24");
  EXPECT_EQ(One(*p), "10.0.0.2/24");
  EXPECT_EQ(One(*p), "error: state.IPPool.Allocate cannot allocate 1 addresses 0 remained");
}

// A full pool serves again once addresses come back, in whatever order they come back.
TEST(IPPool, FullPoolAndFreesOutOfOrder) {
  auto p = Pool("10.0.0.1/29");  // .2 to .6 free
  ASSERT_TRUE(p);
  auto all = p->Allocate(5);
  ASSERT_TRUE(all.has_value());
  EXPECT_EQ(*all, (std::vector<std::string>{"10.0.0.2/29", "10.0.0.3/29", "10.0.0.4/29",
                                            "10.0.0.5/29", "10.0.0.6/29"}));
  EXPECT_EQ(One(*p), "error: state.IPPool.Allocate cannot allocate 1 addresses 0 remained");
  ASSERT_EQ(FreeError(*p, {"10.0.0.5/29"}), "");
  ASSERT_EQ(FreeError(*p, {"10.0.0.3/29", "10.0.0.6/29"}), "");
  auto again = p->Allocate(3);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, (std::vector<std::string>{"10.0.0.3/29", "10.0.0.5/29", "10.0.0.6/29"}));
}

TEST(IPPool, AllocateMoreThanFreeChangesNothing) {
  auto p = Pool("fd00::1/126");
  ASSERT_TRUE(p);
  auto r = p->Allocate(3);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "state.IPPool.Allocate cannot allocate 3 addresses 2 remained");
  EXPECT_EQ(One(*p), "fd00::2/126");
  EXPECT_EQ(One(*p), "fd00::3/126");
}

// Every refusal names the index of the bad text and frees nothing, not even the good texts
// before it.
TEST(IPPool, FreeRefusals) {
  base::ManualTime time;
  auto p = Pool("10.0.0.1/24", &time);
  ASSERT_TRUE(p);
  ASSERT_EQ(One(*p), "10.0.0.2/24");
  ASSERT_EQ(One(*p), "10.0.0.3/24");
  const std::string bridge = "2023-11-14T22:13:20Z 10.0.0.1/24 bridge";
  const std::string user = "2023-11-14T22:13:20Z 10.0.0.2/24 user";
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"10.0.0.2/24", "10.0.0.1/24"},
       "state.IPPool.Free lease [" + bridge + "] unsupported intent at index 1: 10.0.0.1/24"},
      {{"10.0.0.9/24"}, "state.IPPool.Free missing ip at index 0: 10.0.0.9/24"},
      {{"10.0.0.2/24", "10.0.0.2/24"}, "state.IPPool.Free duplicate ip at index 1: 10.0.0.2/24"},
      {{"10.0.0.3/24", "10.0.0.2/16"},
       "state.IPPool.Free lease [" + user + "] mask mismatch at index 1: 10.0.0.2/16"},
      {{"10.0.0.3/24", "::ffff:10.0.0.2/120"},
       "state.IPPool.Free lease [" + user + "] mask mismatch at index 1: 10.0.0.2/120"},
      {{"10.0.0.3/24", "nonsense"},
       "state.IPPool.Free error at index 1: invalid CIDR address: nonsense"},
  };
  for (const auto& [texts, want] : cases) EXPECT_EQ(FreeError(*p, texts), want);
  EXPECT_EQ(FreeError(*p, {}), "");
  // Both user leases are still there.
  EXPECT_EQ(FreeError(*p, {"10.0.0.3/24", "10.0.0.2/24"}), "");
}

TEST(IPPool, StringListsLeasesByTime) {
  base::ManualTime time;
  auto p = Pool("10.0.0.1/24", &time);
  ASSERT_TRUE(p);
  time.Advance(90s);
  ASSERT_EQ(One(*p), "10.0.0.2/24");
  time.Advance(1h);
  ASSERT_EQ(One(*p), "10.0.0.3/24");
  std::string s = p->String();
  std::vector<std::string> lines;
  std::istringstream in(s);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), 5u) << s;
  std::vector<std::string> reserved(lines.begin(), lines.begin() + 3);
  std::sort(reserved.begin(), reserved.end());
  EXPECT_EQ(reserved, (std::vector<std::string>{"2023-11-14T22:13:20Z 10.0.0.0/24 subnet",
                                                "2023-11-14T22:13:20Z 10.0.0.1/24 bridge",
                                                "2023-11-14T22:13:20Z 10.0.0.255/24 broadcast"}));
  EXPECT_EQ(lines[3], "2023-11-14T22:14:50Z 10.0.0.2/24 user");
  EXPECT_EQ(lines[4], "2023-11-14T23:14:50Z 10.0.0.3/24 user");
  EXPECT_EQ(s.back(), '\n');
}

// A /64 with many leases: each allocation steps past the leases only, never over the subnet.
TEST(IPPool, LargeIPv6Subnet) {
  auto p = Pool("fd00::1/64");
  ASSERT_TRUE(p);
  std::vector<std::string> got;
  for (int i = 0; i < 10000; ++i) got.push_back(One(*p));
  EXPECT_EQ(got.front(), "fd00::2/64");
  EXPECT_EQ(got.back(), "fd00::2711/64");
  std::vector<std::string> back;
  for (size_t i = 0; i < got.size(); i += 2) back.push_back(got[got.size() - 1 - i]);
  ASSERT_EQ(FreeError(*p, back), "");
  EXPECT_EQ(One(*p), "fd00::2712/64");
}

// The whole IPv6 space as one subnet: the counts do not overflow.
TEST(IPPool, WholeIPv6Space) {
  auto p = Pool("::1/0");
  ASSERT_TRUE(p);
  EXPECT_EQ(One(*p), "::2/0");
  EXPECT_EQ(FreeError(*p, {"::2/0"}), "");
  EXPECT_EQ(One(*p), "::3/0");
}

// Concurrent allocations and frees never hand out one address twice.
TEST(IPPool, ConcurrentUse) {
  auto p = Pool("10.1.0.1/16");
  ASSERT_TRUE(p);
  constexpr int kThreads = 8;
  std::vector<std::vector<std::string>> kept(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 300; ++i) {
        auto r = p->Allocate(1);
        ASSERT_TRUE(r.has_value());
        if (i % 3 == 0) {
          ASSERT_TRUE(p->Free(*r).has_value());
        } else {
          kept[t].push_back(r->at(0));
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  std::set<std::string> all;
  size_t total = 0;
  for (const auto& k : kept) {
    all.insert(k.begin(), k.end());
    total += k.size();
  }
  EXPECT_EQ(all.size(), total);
  EXPECT_EQ(LeaseColumns(*p).size(), total + 3);
}

}  // namespace
}  // namespace netutil
