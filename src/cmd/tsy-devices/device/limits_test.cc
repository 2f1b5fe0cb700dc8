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

}  // namespace
}  // namespace tsydevices::device
