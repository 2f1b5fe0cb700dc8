#include "cmd/tsy-devices/device/model.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tsydevices::device {
namespace {

using pellix::tessary::Nmap_Script_RdpEnumEncryption;

Node_Reference Node(int n) {
  Node_Reference r;
  r.set_id("nodes-" + std::to_string(n));
  r.set_ip_address("10.8.0." + std::to_string(n));
  r.set_mac_address("02:00:00:00:00:0" + std::to_string(n));
  return r;
}

Nmap_Service Svc(uint32_t port, std::string name,
                 Nmap_Service::Protocol proto = Nmap_Service::PROTOCOL_TCP) {
  Nmap_Service s;
  s.set_port(port);
  s.set_name(std::move(name));
  s.set_protocol(proto);
  return s;
}

Nmap_Host Host(std::string ip, std::vector<std::string> names = {},
               std::vector<Nmap_Service> services = {}) {
  Nmap_Host h;
  h.set_ip_address(std::move(ip));
  h.set_mac_address("aa:bb:cc:00:00:01");
  for (auto& n : names) h.add_hostnames(n);
  for (auto& s : services) *h.add_services() = s;
  return h;
}

NmapScan Scan(int node, int64_t first, std::vector<std::string> targets,
              std::vector<Nmap_Host> hosts) {
  NmapScan s;
  s.mutable_updated()->set_first(first);
  s.mutable_updated()->set_last(first + 1);
  if (node > 0) *s.mutable_node() = Node(node);
  for (auto& t : targets) s.mutable_request()->add_targets(t);
  for (auto& h : hosts) *s.mutable_response()->add_hosts() = h;
  return s;
}

Device_State Record(std::vector<NmapScan> scans) {
  Device_State r;
  r.set_id("dev");
  r.mutable_updated()->set_first(1);
  r.mutable_updated()->set_last(2);
  for (auto& s : scans) *r.add_nmap_scans() = s;
  return r;
}

std::vector<std::string> Nodes(const google::protobuf::RepeatedPtrField<Node_Reference>& list) {
  std::vector<std::string> out;
  for (const auto& n : list) out.push_back(n.id());
  return out;
}

TEST(View, EmptyRecordAndManualName) {
  Device_State r = Record({});
  Device v = View(r, true, false);
  EXPECT_EQ(v.id(), "dev");
  EXPECT_EQ(v.updated().first(), 1);
  EXPECT_TRUE(v.flush());
  EXPECT_FALSE(v.delete_());
  EXPECT_EQ(v.hosts_size(), 0);
  EXPECT_EQ(v.name(), "");
  (*r.mutable_manual_mac_name()->mutable_data())["aa:bb:cc:00:00:01"] = "b";
  (*r.mutable_manual_mac_name()->mutable_data())["aa:bb:cc:00:00:02"] = "a";
  EXPECT_EQ(View(r, false, false).name(), "a");
  (*r.mutable_manual_mac_name()->mutable_data())["aa:bb:cc:00:00:03"] = "";
  EXPECT_EQ(View(r, false, false).name(), "");
}

TEST(View, HostsServicesAndURLs) {
  Device_State r = Record(
      {Scan(1, 10, {"10.0.0.0/24"},
            {Host("10.0.0.20", {},
                  {Svc(8443, "https"), Svc(80, "http", Nmap_Service::PROTOCOL_UDP), Svc(80, "http"),
                   Svc(22, "ssh"), Svc(0, "ssh"), Svc(23, "telnet", Nmap_Service::PROTOCOL_UNKNOWN),
                   Svc(5901, "vnc-1"), Svc(9, "discard")}),
             Host("10.0.0.3", {"", "three"}), Host("not-an-ip"), Host("::ffff:10.0.0.3")})});
  Device v = View(r, false, false);
  ASSERT_EQ(v.hosts_size(), 2);
  EXPECT_EQ(v.hosts(0).ip_address(), "10.0.0.3");  // one host for both forms, first form kept
  EXPECT_EQ(v.hosts(0).sources_size(), 1);
  EXPECT_EQ(v.hosts(1).ip_address(), "10.0.0.20");
  std::vector<std::string> urls;
  std::vector<int> types;
  for (const auto& s : v.hosts(1).services()) {
    urls.push_back(std::to_string(s.nmap().port()) + " " + s.url());
    types.push_back(s.type());
  }
  EXPECT_EQ(urls, (std::vector<std::string>{"9 ", "22 ssh://10.0.0.20:22", "80 http://10.0.0.20",
                                            "80 http://10.0.0.20", "5901 vnc://10.0.0.20:5901",
                                            "8443 https://10.0.0.20"}));
  EXPECT_EQ(v.hosts(1).services(3).nmap().protocol(), Nmap_Service::PROTOCOL_UDP);
  EXPECT_EQ(types[0], Device_Service::TYPE_UNKNOWN);
  EXPECT_EQ(v.name(), "three");
  EXPECT_EQ(Nodes(v.hosts(1).services(1).availability()), (std::vector<std::string>{"nodes-1"}));
}

TEST(View, IPv6AddressWithoutBrackets) {
  Device v = View(Record({Scan(1, 10, {"fe80::/64"}, {Host("fe80::5", {}, {Svc(22, "ssh")})})}),
                  false, false);
  ASSERT_EQ(v.hosts_size(), 1);
  EXPECT_EQ(v.hosts(0).services(0).url(), "ssh://fe80::5:22");
  EXPECT_EQ(Nodes(v.hosts(0).availability()), (std::vector<std::string>{"nodes-1"}));
}

TEST(View, TwoNodesOneAddress) {
  Device v = View(Record({Scan(1, 10, {"10.0.0.0/24"}, {Host("10.0.0.5", {"one"})}),
                          Scan(2, 20, {"10.0.0.5"}, {Host("10.0.0.5", {"two"})})}),
                  false, false);
  ASSERT_EQ(v.hosts_size(), 1);
  ASSERT_EQ(v.hosts(0).sources_size(), 2);
  EXPECT_EQ(v.hosts(0).sources(0).node().id(), "nodes-1");
  EXPECT_EQ(v.hosts(0).hostnames(0), "two");
  EXPECT_EQ(Nodes(v.hosts(0).availability()), (std::vector<std::string>{"nodes-1", "nodes-2"}));
}

TEST(View, Availability) {
  // Seen at .5 by node 1, later only at .6 by node 2 over the same subnet.
  Device moved = View(Record({Scan(1, 10, {"10.0.0.0/24"}, {Host("10.0.0.5")}),
                              Scan(2, 20, {"10.0.0.0/24"}, {Host("10.0.0.6")})}),
                      false, false);
  ASSERT_EQ(moved.hosts_size(), 2);
  EXPECT_TRUE(moved.hosts(0).availability().empty());
  EXPECT_EQ(Nodes(moved.hosts(1).availability()), (std::vector<std::string>{"nodes-2"}));
  EXPECT_EQ(moved.name(), "10.0.0.6");

  // The latest event is node 2's report that it no longer sees the device.
  Device_State gone =
      Record({Scan(1, 10, {"10.0.0.0/24"}, {Host("10.0.0.5", {}, {Svc(22, "ssh")})}),
              Scan(2, 20, {"10.0.0.0/24"}, {Host("10.0.0.5")})});
  auto* u = gone.add_unavailable_nmap_scans();
  u->mutable_updated()->set_first(30);
  *u->mutable_node() = Node(2);
  Device v = View(gone, false, false);
  EXPECT_TRUE(v.hosts(0).availability().empty());
  EXPECT_TRUE(v.hosts(0).services(0).availability().empty());

  // A host outside every target is not available.
  Device outside =
      View(Record({Scan(1, 10, {"192.168.0.0/24"}, {Host("10.0.0.5")})}), false, false);
  EXPECT_TRUE(outside.hosts(0).availability().empty());
  EXPECT_EQ(outside.name(), "10.0.0.5");
}

TEST(View, ServiceAvailabilityFollowsTheScanThatMakesTheHostAvailable) {
  // Node 1 saw ssh; node 2's newer scan of the host saw no services.
  Device v = View(Record({Scan(1, 10, {"10.0.0.0/24"}, {Host("10.0.0.5", {}, {Svc(22, "ssh")})}),
                          Scan(2, 20, {"10.0.0.0/24"}, {Host("10.0.0.5", {}, {Svc(80, "http")})})}),
                  false, false);
  ASSERT_EQ(v.hosts(0).services_size(), 2);
  EXPECT_EQ(Nodes(v.hosts(0).services(0).availability()), (std::vector<std::string>{"nodes-1"}));
  EXPECT_EQ(Nodes(v.hosts(0).services(1).availability()), (std::vector<std::string>{"nodes-2"}));
}

// A stored record may hold scan targets that Publish refuses (IPv4-mapped networks beside a host
// with an address): its view leaves them out, and the other targets decide as usual.
TEST(View, TargetsTheAddressHelpersCannotHoldAreLeftOut) {
  struct Case {
    std::vector<std::string> targets;
    std::string host;
    bool available;
    std::vector<std::string> skipped;
  } cases[] = {
      {{"::ffff:0:0/96"}, "10.0.0.5", false, {"::ffff:0:0/96"}},
      {{"::ffff:0:0/96", "10.0.0.0/24"}, "10.0.0.5", true, {"::ffff:0:0/96"}},
      {{"::ffff:10.0.0.0/104", "fe80::/64"}, "fe80::1", true, {"::ffff:10.0.0.0/104"}},
      {{"::ffff:0:0/80"}, "::5", true, {}},  // masked to ::/80
      {{"::ffff:0:0/96"}, "not an address", false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.targets[0] + " " + c.host);
    NmapScan scan = Scan(1, 10, c.targets, {Host(c.host)});
    EXPECT_EQ(SkippedTargets(scan), c.skipped);
    Device v = View(Record({scan}), false, false);
    if (c.host == "not an address") {
      EXPECT_EQ(v.hosts_size(), 0);
      continue;
    }
    ASSERT_EQ(v.hosts_size(), 1);
    EXPECT_EQ(Nodes(v.hosts(0).availability()),
              c.available ? std::vector<std::string>{"nodes-1"} : std::vector<std::string>{});
  }
  // A host without a MAC address is still in a stored record's view, and compared.
  NmapScan scan = Scan(1, 10, {"::ffff:0:0/96"}, {Host("10.0.0.5")});
  scan.mutable_response()->mutable_hosts(0)->clear_mac_address();
  EXPECT_FALSE(FindUnviewableTarget(scan));
  EXPECT_EQ(SkippedTargets(scan), std::vector<std::string>{"::ffff:0:0/96"});
  EXPECT_EQ(View(Record({scan}), false, false).hosts_size(), 1);
}

TEST(RDPSecurity, Table) {
  using P = Nmap_Script_RdpEnumEncryption;
  struct Case {
    std::vector<int> protocols;
    const char* want;
  } cases[] = {
      {{P::PROTOCOL_HYBRID, P::PROTOCOL_HYBRID_EX}, "nla"},
      {{P::PROTOCOL_HYBRID_EX}, "nla-ext"},
      {{P::PROTOCOL_HYBRID, P::PROTOCOL_SSL}, "any"},
      {{P::PROTOCOL_NATIVE}, "any"},
      {{P::PROTOCOL_RDSTLS}, "any"},
      {{}, "any"},
  };
  for (const auto& c : cases) EXPECT_EQ(getRDPSecurity(c.protocols), c.want);
  Nmap_Service s = Svc(3389, "ms-wbt-server");
  s.add_scripts()->set_id("other");
  auto* rdp = s.add_scripts()->mutable_rdp_enum_encryption();
  rdp->add_protocols(P::PROTOCOL_HYBRID_EX);
  EXPECT_EQ(AccessURL(ServiceType(s.name()), s, "10.0.0.5"),
            "rdp://10.0.0.5:3389/?security=nla-ext");
}

TEST(UpdateSources, OrderAndNewest) {
  auto src = [](int node, int64_t t) {
    Device_Source s;
    s.set_type(Device_Source::TYPE_NMAP_SCAN);
    s.mutable_updated()->set_first(t);
    *s.mutable_node() = Node(node);
    return s;
  };
  google::protobuf::RepeatedPtrField<Device_Source> list;
  EXPECT_TRUE(updateSources(&list, src(1, 20)));
  EXPECT_FALSE(updateSources(&list, src(2, 10)));  // older: placed first, not newest
  EXPECT_FALSE(updateSources(&list, src(1, 20)));  // same node, not later: unchanged
  EXPECT_FALSE(updateSources(&list, src(3, 20)));  // equal time: not newest
  EXPECT_TRUE(updateSources(&list, src(2, 30)));   // replaces node 2's entry
  Device_Source invalid;
  invalid.set_type(Device_Source::TYPE_NMAP_SCAN);
  EXPECT_FALSE(updateSources(&list, invalid));
  std::vector<std::string> order;
  for (const auto& s : list)
    order.push_back(s.node().id() + "@" + std::to_string(s.updated().first()));
  EXPECT_EQ(order, (std::vector<std::string>{"nodes-1@20", "nodes-3@20", "nodes-2@30"}));
}

TEST(Model, InitStampsMissingTimes) {
  Model m;
  Device_State r;
  r.set_id("x");
  m.init(r, 77);
  EXPECT_EQ(m.State.updated().first(), 77);
  EXPECT_EQ(m.State.updated().last(), 77);
  EXPECT_FALSE(m.Flush);
  EXPECT_FALSE(m.Delete);
}

TEST(Model, ScanHandlerKeepsTenNewestAndClearsUnavailability) {
  Model m;
  m.init(Record({}), 1);
  for (int n = 1; n <= 10; ++n) m.handleNmapScan(Scan(n, 100 + n, {}, {}));
  DevicesPublish_Unavailability u;
  u.set_id("dev");
  u.mutable_source()->set_type(Device_Source::TYPE_NMAP_SCAN);
  u.mutable_source()->mutable_updated()->set_first(500);
  *u.mutable_source()->mutable_node() = Node(1);
  ASSERT_TRUE(*m.handleUnavailability(u));
  *u.mutable_source()->mutable_node() = Node(5);
  ASSERT_TRUE(*m.handleUnavailability(u));
  u.mutable_source()->mutable_updated()->set_first(600);
  ASSERT_TRUE(*m.handleUnavailability(u));  // replaces node 5's entry
  ASSERT_EQ(m.State.unavailable_nmap_scans_size(), 2);
  EXPECT_EQ(m.State.unavailable_nmap_scans(1).updated().first(), 600);

  // Node 5 scans again: its unavailability goes, its scan moves to the end.
  m.handleNmapScan(Scan(5, 200, {}, {}));
  ASSERT_EQ(m.State.unavailable_nmap_scans_size(), 1);
  EXPECT_EQ(m.State.nmap_scans(9).node().id(), "nodes-5");
  // An eleventh node drops the oldest scan (node 1) and node 1's unavailability.
  m.handleNmapScan(Scan(11, 300, {}, {}));
  ASSERT_EQ(m.State.nmap_scans_size(), 10);
  EXPECT_EQ(m.State.nmap_scans(0).node().id(), "nodes-2");
  EXPECT_EQ(m.State.unavailable_nmap_scans_size(), 0);

  // Equal times: the later one sorts after.
  Model e;
  e.init(Record({}), 1);
  e.handleNmapScan(Scan(1, 5, {}, {}));
  e.handleNmapScan(Scan(2, 5, {}, {}));
  EXPECT_EQ(e.State.nmap_scans(1).node().id(), "nodes-2");
}

TEST(Model, UnavailabilityHandler) {
  Model m;
  m.init(Record({Scan(1, 10, {}, {})}), 1);
  DevicesPublish_Unavailability u;
  u.set_id("dev");
  u.mutable_source()->set_type(Device_Source::TYPE_NMAP_SCAN);
  *u.mutable_source()->mutable_node() = Node(2);
  EXPECT_FALSE(*m.handleUnavailability(u));  // node without a scan: nothing
  u.mutable_source()->set_type(Device_Source::TYPE_UNKNOWN);
  auto r = m.handleUnavailability(u);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(),
            "device.service.handleUnavailability invalid source type: TYPE_UNKNOWN");
  u.clear_source();
  EXPECT_FALSE(m.handleUnavailability(u));
  EXPECT_EQ(m.State.unavailable_nmap_scans_size(), 0);
}

TEST(Model, ManualNames) {
  Model m;
  m.init(Record({}), 1);
  Manual_MacName names;
  (*names.mutable_data())["aa:bb:cc:00:00:01"] = "cam";
  EXPECT_TRUE(m.handleManualMacName(names));
  EXPECT_FALSE(m.handleManualMacName(names));
  EXPECT_TRUE(m.handleManualMacName(Manual_MacName()));
  EXPECT_FALSE(m.State.has_manual_mac_name());
  EXPECT_FALSE(m.handleManualMacName(Manual_MacName()));
}

}  // namespace
}  // namespace tsydevices::device
