#include "cmd/tsy-devices/device/limits.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

#include "base/status_code.h"
#include "cmd/tsy-devices/device/model.h"

namespace tsydevices::device {
namespace {

using pellix::tessary::DevicesPublish_Request;

constexpr size_t kMessageLimit = size_t{4} << 20;  // what an RPC caller takes by default

Node_Reference LongestNode(int n) {
  Node_Reference r;
  r.set_id(std::string(limits::kNodeID - 2, 'n') + std::to_string(10 + n));
  r.set_ip_address(std::string(limits::kIPAddress - 2, '1') + std::to_string(10 + n));
  r.set_mac_address(std::string(limits::kMACAddress - 2, 'a') + std::to_string(10 + n));
  return r;
}

// The IPv6 text of 45 characters: eight groups, the last two in dotted form.
std::string LongestIP(int n) {
  return "0000:0000:0000:0000:00" + std::to_string(10 + n) + ":ffff:255.255.255.255";
}

// One node's scan with one MAC address's part as large as the limits let it be: as many
// services as entries are allowed (each with the longest access URL in the view), padded with
// script output up to the part's byte limit.
NmapScan LargestPart(int node, const std::string& ip) {
  NmapScan s;
  s.mutable_updated()->set_first(std::numeric_limits<int64_t>::max() - 100 + node);
  s.mutable_updated()->set_last(std::numeric_limits<int64_t>::max());
  *s.mutable_node() = LongestNode(node);
  s.mutable_request()->add_targets(ip);
  auto* h = s.mutable_response()->add_hosts();
  h->set_ip_address(ip);
  h->set_mac_address("aa:bb:cc:00:00:01");
  h->add_hostnames(std::string(limits::kHostname, 'h'));
  for (size_t port = 1; port < limits::kPartEntries; ++port) {
    auto* svc = h->add_services();
    svc->set_port(static_cast<uint32_t>(60000 + port));
    svc->set_protocol(pellix::tessary::Nmap_Service::PROTOCOL_TCP);
    svc->set_state(pellix::tessary::Nmap_Service::STATE_OPEN);
    svc->set_name("ms-wbt-server");  // the longest access URL
  }
  // Pad with script output until one more byte would be refused.
  DevicesPublish_Request o;
  *o.mutable_nmap_scan() = s;
  auto* svc = o.mutable_nmap_scan()->mutable_response()->mutable_hosts(0)->mutable_services(0);
  while (CheckPublish(o)) {
    auto* sc = svc->add_scripts();
    sc->set_id("x");
    sc->set_output(std::string(limits::kScriptOutput, 'o'));
  }
  auto* scripts = svc->mutable_scripts();
  scripts->RemoveLast();
  auto* last = svc->add_scripts();
  last->set_id("x");
  size_t lo = 0, hi = limits::kScriptOutput;
  while (lo < hi) {  // the longest last output that still passes
    size_t mid = (lo + hi + 1) / 2;
    last->set_output(std::string(mid, 'o'));
    if (CheckPublish(o)) {
      lo = mid;
    } else {
      hi = mid - 1;
    }
  }
  last->set_output(std::string(lo, 'o'));
  EXPECT_TRUE(CheckPublish(o));
  return o.nmap_scan();
}

TEST(Limits, TheLargestRecordThePublishLimitsAllowHasAViewInsideTheMessageLimit) {
  // Ten nodes (a record keeps ten scans), each seeing the device at an address of its own (every
  // part's content in the view) or all at one address (every entry with ten sources).
  for (bool shared : {false, true}) {
    SCOPED_TRACE(shared ? "one address" : "an address per node");
    Device_State r;
    r.set_id(std::string(36, 'd'));
    r.mutable_updated()->set_first(std::numeric_limits<int64_t>::max());
    r.mutable_updated()->set_last(std::numeric_limits<int64_t>::max());
    for (int n = 0; n < 10; ++n) *r.add_nmap_scans() = LargestPart(n, LongestIP(shared ? 0 : n));
    (*r.mutable_manual_mac_name()->mutable_data())["aa:bb:cc:00:00:01"] =
        std::string(limits::kText, 'm');
    Device v = View(r, true, false);
    ASSERT_EQ(v.hosts_size(), shared ? 1 : 10);
    ASSERT_EQ(v.hosts(0).services_size(), static_cast<int>(limits::kPartEntries - 1));
    ASSERT_EQ(v.hosts(0).availability_size(), shared ? 10 : 1);
    EXPECT_LT(v.ByteSizeLong() + 16, kMessageLimit) << v.ByteSizeLong();
  }
}

TEST(Limits, FieldsAndPartsPastTheLimitsAreRefused) {
  auto scan = [](auto change) {
    DevicesPublish_Request o;
    auto* s = o.mutable_nmap_scan();
    *s->mutable_node() = LongestNode(1);
    auto* h = s->mutable_response()->add_hosts();
    h->set_ip_address("10.0.0.5");
    h->set_mac_address("aa:bb:cc:00:00:01");
    change(*s);
    return o;
  };
  struct Case {
    std::string name;
    DevicesPublish_Request order;
    std::string want;  // empty: accepted
  };
  const std::string big(1'300'000, 'x');
  auto host = [](NmapScan& s) { return s.mutable_response()->mutable_hosts(0); };
  std::vector<Case> all = {
      {"within", scan([](NmapScan&) {}), ""},
      {"longest host name",
       scan([&](NmapScan& s) { host(s)->add_hostnames(std::string(limits::kHostname, 'h')); }), ""},
      {"host name", scan([&](NmapScan& s) { host(s)->add_hostnames(big); }),
       "device.Manager.Publish host name of 1300000 bytes, at most 253"},
      {"host address", scan([&](NmapScan& s) { host(s)->set_ip_address(big); }),
       "device.Manager.Publish host IP address of 1300000 bytes, at most 45"},
      {"node", scan([&](NmapScan& s) { s.mutable_node()->set_id(big); }),
       "device.Manager.Publish node id of 1300000 bytes, at most 64"},
      {"target", scan([&](NmapScan& s) { s.mutable_request()->add_targets(big); }),
       "device.Manager.Publish scan target of 1300000 bytes, at most 1024"},
      {"script",
       scan([&](NmapScan& s) { host(s)->add_services()->add_scripts()->set_output(big); }),
       "device.Manager.Publish script output of 1300000 bytes, at most 32768"},
      {"part bytes", scan([&](NmapScan& s) {
         for (int i = 0; i < 9; ++i) {
           host(s)->add_services()->add_scripts()->set_output(
               std::string(limits::kScriptOutput, 'o'));
         }
       }),
       "device.Manager.Publish scan part of MAC address \"aa:bb:cc:00:00:01\" of "},
      {"part entries", scan([&](NmapScan& s) {
         for (size_t i = 0; i < limits::kPartEntries; ++i) host(s)->add_services()->set_port(1);
       }),
       "device.Manager.Publish scan part of MAC address \"aa:bb:cc:00:00:01\" with 257 hosts "
       "and services, at most 256"},
      {"parts are counted per MAC address", scan([&](NmapScan& s) {
         for (size_t i = 0; i < limits::kPartEntries - 1; ++i) host(s)->add_services()->set_port(1);
         auto* other = s.mutable_response()->add_hosts();
         *other = *host(s);
         other->set_mac_address("aa:bb:cc:00:00:02");
       }),
       ""},
      {"hosts without a MAC address are in no part", scan([&](NmapScan& s) {
         for (size_t i = 0; i < limits::kPartEntries; ++i) host(s)->add_services()->set_port(1);
         host(s)->clear_mac_address();
       }),
       ""},
  };
  // A scan of n hosts, each of a MAC address of its own; manual names of n MAC addresses.
  auto hosts = [&](size_t n) {
    return scan([n](NmapScan& s) {
      for (size_t i = 1; i < n; ++i) {
        auto* h = s.mutable_response()->add_hosts();
        h->set_ip_address("10.0.0.5");
        h->set_mac_address("aa:bb:" + std::to_string(i));
      }
    });
  };
  auto manyNames = [](size_t n) {
    DevicesPublish_Request o;
    for (size_t i = 0; i < n; ++i) {
      (*o.mutable_manual_mac_name()->mutable_data())["aa:bb:" + std::to_string(i)] = "n";
    }
    return o;
  };
  DevicesPublish_Request names;
  (*names.mutable_manual_mac_name()->mutable_data())["aa:bb:cc:00:00:01"] = big;
  DevicesPublish_Request unavailable;
  unavailable.mutable_unavailability()->mutable_source()->mutable_node()->set_mac_address(big);
  all.push_back({"manual name", std::move(names),
                 "device.Manager.Publish manual name of 1300000 bytes, at most 1024"});
  all.push_back({"unavailability node", std::move(unavailable),
                 "device.Manager.Publish node MAC address of 1300000 bytes, at most 59"});
  all.push_back({"hosts of a LAN", hosts(limits::kPublishHosts), ""});
  all.push_back({"more hosts", hosts(limits::kPublishHosts + 1),
                 "device.Manager.Publish scan of 16385 hosts, at most 16384"});
  // Every MAC address's part keeps the scan's head, and its own hosts.
  auto longHead = [&](size_t macs) {
    DevicesPublish_Request o = hosts(macs);
    for (int i = 0; i < 200; ++i) {
      o.mutable_nmap_scan()->mutable_request()->add_targets(std::string(limits::kText, 't'));
    }
    return o;
  };
  all.push_back({"a long head kept by a few", longHead(10), ""});
  all.push_back({"a long head kept by many", longHead(200),
                 "device.Manager.Publish scan of 200 MAC addresses keeping "});
  DevicesPublish_Request named = hosts(limits::kPublishHosts);
  for (auto& h : *named.mutable_nmap_scan()->mutable_response()->mutable_hosts()) {
    for (int i = 0; i < 40; ++i) h.add_hostnames("h");
  }
  all.push_back({"hosts packed with host names", std::move(named),
                 "device.Manager.Publish scan of 16384 MAC addresses keeping "});
  all.push_back({"names of a LAN", manyNames(limits::kPublishMACs), ""});
  all.push_back({"more names", manyNames(limits::kPublishMACs + 1),
                 "device.Manager.Publish manual names of 16385 MAC addresses, at most 16384"});
  for (const auto& tc : all) {
    SCOPED_TRACE(tc.name);
    base::Status st = CheckPublish(tc.order);
    if (tc.want.empty()) {
      EXPECT_TRUE(st) << st.error().Text();
      continue;
    }
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Code(),
              std::optional<int>(static_cast<int>(base::StatusCode::kInvalidArgument)));
    EXPECT_EQ(st.error().Text().substr(0, tc.want.size()), tc.want);
  }
}

// A scan's hosts as (address, services) pairs, in order.
std::vector<std::pair<std::string, int>> Shape(const NmapScan& s) {
  std::vector<std::pair<std::string, int>> out;
  for (const auto& h : s.response().hosts()) out.emplace_back(h.ip_address(), h.services_size());
  return out;
}

TEST(Limits, APartPastTheLimitsIsCutToThemAndTheRestOfTheScanKept) {
  auto host = [](const std::string& ip, const std::string& mac, int services, size_t output = 0) {
    Nmap_Host h;
    h.set_ip_address(ip);
    h.set_mac_address(mac);
    for (int i = 0; i < services; ++i) {
      auto* s = h.add_services();
      s->set_port(static_cast<uint32_t>(1 + i));
      s->set_protocol(pellix::tessary::Nmap_Service::PROTOCOL_TCP);
      s->set_name("tcpwrapped");
      for (size_t n = 0; n < output; n += limits::kScriptOutput) {  // output bytes of scripts
        s->add_scripts()->set_output(std::string(std::min(output - n, limits::kScriptOutput), 'o'));
      }
    }
    return h;
  };
  auto scan = [](std::vector<Nmap_Host> hosts) {
    NmapScan s;
    s.mutable_updated()->set_first(10);
    *s.mutable_node() = LongestNode(1);
    s.mutable_request()->add_targets("10.0.0.0/24");
    s.mutable_response()->add_warnings("a warning");
    for (auto& h : hosts) *s.mutable_response()->add_hosts() = std::move(h);
    return s;
  };
  const std::string a = "aa:bb:cc:00:00:01", b = "aa:bb:cc:00:00:02";
  using Shapes = std::vector<std::pair<std::string, int>>;
  struct Case {
    std::string name;
    NmapScan in;
    Shapes want;  // the hosts left; empty: the scan as it came
    std::vector<TrimmedPart> trimmed;
  };
  // 254 addresses under one MAC address (a proxy ARP), two ports each, among a host without a
  // MAC address and another device: 85 hosts with their ports and one more host make 256.
  std::vector<Nmap_Host> repeater;
  Shapes repeated;
  for (int i = 1; i <= 254; ++i) {
    repeater.push_back(host("10.0.0." + std::to_string(i), a, 2));
    if (i <= 85) repeated.emplace_back("10.0.0." + std::to_string(i), 2);
    if (i == 86) repeated.emplace_back("10.0.0.86", 0);
    if (i == 3) {
      repeater.push_back(host("10.0.1.1", "", 300));
      repeated.emplace_back("10.0.1.1", 300);
      repeater.push_back(host("10.0.1.2", b, 3));
      repeated.emplace_back("10.0.1.2", 3);
    }
  }
  // Parts over the bytes: services of 40 kB each, six of which fit.
  NmapScan big = scan({host("10.0.0.9", b, 1), host("10.0.0.5", a, 12, 40000)});
  std::vector<Case> cases = {
      {"a 300-port host beside a plain host",
       scan({host("10.0.0.5", a, 300), host("10.0.0.6", b, 0)}),
       {{"10.0.0.5", 255}, {"10.0.0.6", 0}},
       {{a, 256, 45}}},
      {"254 addresses under one MAC address",
       scan(std::move(repeater)),
       repeated,
       {{a, 256, 254 * 3 - 256}}},
      {"254 addresses without ports fit",
       scan([&] {
         std::vector<Nmap_Host> hs;
         for (int i = 1; i <= 254; ++i) hs.push_back(host("10.0.0." + std::to_string(i), a, 0));
         return hs;
       }()),
       {},
       {}},
      {"a part past its bytes", big, {{"10.0.0.9", 1}, {"10.0.0.5", 6}}, {{a, 7, 6}}},
      {"a later host past the bytes",
       scan({host("10.0.0.5", a, 6, 40000), host("10.0.0.6", a, 0), host("10.0.0.7", a, 1, 40000),
             host("10.0.0.8", a, 0)}),
       {{"10.0.0.5", 6}, {"10.0.0.6", 0}, {"10.0.0.7", 0}},
       {{a, 9, 2}}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    NmapScan s = c.in;
    std::vector<TrimmedPart> got = TrimParts(&s);
    ASSERT_EQ(got.size(), c.trimmed.size());
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].mac, c.trimmed[i].mac);
      EXPECT_EQ(got[i].kept, c.trimmed[i].kept);
      EXPECT_EQ(got[i].dropped, c.trimmed[i].dropped);
    }
    EXPECT_EQ(Shape(s), c.want.empty() ? Shape(c.in) : c.want);
    // The head and every kept entry stay as they came.
    EXPECT_EQ(ScanHead(s).SerializeAsString(), ScanHead(c.in).SerializeAsString());
    DevicesPublish_Request o;
    *o.mutable_nmap_scan() = s;
    EXPECT_TRUE(CheckPublish(o));
    if (got.empty()) continue;
    DevicesPublish_Request whole;
    *whole.mutable_nmap_scan() = c.in;
    EXPECT_FALSE(CheckPublish(whole));
  }
  // Each host's services kept are the first ones, unchanged.
  NmapScan s = big;
  TrimParts(&s);
  for (int i = 0; i < s.response().hosts(1).services_size(); ++i) {
    EXPECT_EQ(s.response().hosts(1).services(i).SerializeAsString(),
              big.response().hosts(1).services(i).SerializeAsString());
  }
}

TEST(Limits, WhatCannotBeCutToThePartLimitsIsLeftForTheCheckToRefuse) {
  NmapScan named;
  *named.mutable_node() = LongestNode(1);
  auto* h = named.mutable_response()->add_hosts();
  h->set_ip_address("10.0.0.5");
  h->set_mac_address("aa:bb:cc:00:00:01");
  for (int i = 0; i < 1100; ++i) h->add_hostnames(std::string(limits::kHostname, 'h'));
  h->add_services()->set_port(22);
  *named.mutable_response()->add_hosts() = *h;  // a second host of the part, cut or not
  NmapScan lan;
  *lan.mutable_node() = LongestNode(1);
  for (size_t i = 0; i <= limits::kPublishHosts; ++i) {
    auto* x = lan.mutable_response()->add_hosts();
    x->set_ip_address("10.0.0.5");
    x->set_mac_address("aa:bb:cc:00:00:01");
  }
  struct Case {
    std::string name;
    NmapScan in;
    std::string want;
  } cases[] = {
      {"a first host past the bytes without its services", named,
       "device.Manager.Publish scan part of MAC address \"aa:bb:cc:00:00:01\" of "},
      {"more hosts than one publish carries", lan,
       "device.Manager.Publish scan of 16385 hosts, at most 16384"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    NmapScan s = c.in;
    EXPECT_TRUE(TrimParts(&s).empty());
    EXPECT_EQ(s.SerializeAsString(), c.in.SerializeAsString());
    DevicesPublish_Request o;
    *o.mutable_nmap_scan() = s;
    base::Status st = CheckPublish(o);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Text().substr(0, c.want.size()), c.want);
  }
}

}  // namespace
}  // namespace tsydevices::device
