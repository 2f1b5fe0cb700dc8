#include "cmd/tsy-devices/scantargets/scan_targets.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>

#include "base/io.h"
#include "logutil/test_capture.h"

namespace tsydevices::scantargets {
namespace {

// Answers the node API's two reads from canned bodies and records each request's URL.
class FakeNodeAPI : public httputil::Doer {
 public:
  struct Answer {
    int status = 200;
    std::string body;
  };
  Answer zones{200, R"({"firewall_zones":[]})"};
  Answer conns{200, R"({"conns":[]})"};
  bool hang = false;  // wait for the request's scope to end instead of answering

  base::Result<httputil::Response> Do(const httputil::Request& req) override {
    {
      std::lock_guard lock(mu);
      urls.push_back(req.url.String());
    }
    if (hang) {
      req.ctx.Wait();
      return base::Err(*req.ctx.Err());
    }
    const Answer& a = req.url.String().ends_with("/firewall/zones") ? zones : conns;
    httputil::Response resp;
    resp.status_code = a.status;
    resp.status = std::to_string(a.status) + " " + std::string(httputil::StatusText(a.status));
    resp.body = std::make_unique<base::StringReader>(a.body);
    return resp;
  }

  std::mutex mu;
  std::vector<std::string> urls;
};

job::CorvathNode Node() {
  job::CorvathNode n;
  n.Approved = true;
  n.ID = "nodes-12";
  n.CvvpnAddress = "10.8.0.2";
  n.MacAddress = "00:11:22:aa:bb:cc";
  n.Modules = {nlohmann::json("kal"), nlohmann::json("tsy")};
  return n;
}

std::string StaticConn(const std::string& physif, const std::string& ip, const std::string& mask,
                       const std::string& status = "running") {
  return R"({"description":"","name":"c","mode":"static","physif":")" + physif +
         R"(","ipv4_static_settings":{"id":"s","address":")" + ip + R"(","netmask":")" + mask +
         R"("},"runtime_status":{"addresses":[],"dns1":"","dns2":"","gateway":"","id":"r","status":")" +
         status + R"(","last_status_change":1}})";
}

class ScanTargetsTest : public ::testing::Test {
 protected:
  ScanTargetsTest() {
    targets.Client = api;
    targets.Logger = log.log;
  }
  base::Result<std::vector<std::string>> Decide(const job::CorvathNode& n) {
    return targets.Decide(base::Background(), n);
  }
  std::shared_ptr<FakeNodeAPI> api = std::make_shared<FakeNodeAPI>();
  logutil::Captured log;
  VESKScanTargets targets;
};

TEST_F(ScanTargetsTest, NodesNotToScanGetNothingWithoutARequest) {
  struct Case {
    const char* what;
    void (*edit)(job::CorvathNode&);
  } cases[] = {
      {"not approved", [](job::CorvathNode& n) { n.Approved = false; }},
      {"no cvvpn address", [](job::CorvathNode& n) { n.CvvpnAddress.clear(); }},
      {"no mac address", [](job::CorvathNode& n) { n.MacAddress.clear(); }},
      {"no tsy module", [](job::CorvathNode& n) { n.Modules = {nlohmann::json("kal")}; }},
      {"tsy not as text",
       [](job::CorvathNode& n) {
         n.Modules = {nlohmann::json::array({"tsy"}), nullptr};
       }},
  };
  for (const auto& c : cases) {
    auto n = Node();
    c.edit(n);
    auto r = Decide(n);
    ASSERT_TRUE(r) << c.what << ": " << r.error().Text();
    EXPECT_TRUE(r->empty()) << c.what;
  }
  EXPECT_TRUE(api->urls.empty());
}

TEST_F(ScanTargetsTest, NodeFieldsMustBeCanonical) {
  struct Case {
    std::string id, ip, mac, err;
  } cases[] = {
      {"nodes-0", "10.8.0.2", "00:11:22:aa:bb:cc",
       "main.VESKScanTargets unexpected node id: nodes-0"},
      {"node-7", "10.8.0.2", "00:11:22:aa:bb:cc",
       "main.VESKScanTargets unexpected node id: node-7"},
      {"nodes-012", "10.8.0.2", "00:11:22:aa:bb:cc",
       "main.VESKScanTargets unexpected node id: nodes-012"},
      {"nodes-12", "10.0.0.01", "00:11:22:aa:bb:cc",
       "main.VESKScanTargets unexpected cvvpn address: 10.0.0.01"},
      {"nodes-12", "FD00::1", "00:11:22:aa:bb:cc",
       "main.VESKScanTargets unexpected cvvpn address: FD00::1"},
      {"nodes-12", "10.8.0.2:443", "00:11:22:aa:bb:cc",
       "main.VESKScanTargets unexpected cvvpn address: 10.8.0.2:443"},
      {"nodes-12", "10.8.0.2", "00:11:22:AA:BB:CC",
       "main.VESKScanTargets unexpected mac address: 00:11:22:AA:BB:CC"},
      {"nodes-12", "10.8.0.2", "00-11-22-aa-bb-cc",
       "main.VESKScanTargets unexpected mac address: 00-11-22-aa-bb-cc"},
      {"nodes-12", "10.8.0.2", "00:11:22:aa:bb",
       "main.VESKScanTargets unexpected mac address: 00:11:22:aa:bb"},
      {"nodes-12", "10.8.0.2", "00:11:22:aa:bb:cc", ""},
  };
  for (const auto& c : cases) {
    auto n = Node();
    n.ID = c.id;
    n.CvvpnAddress = c.ip;
    n.MacAddress = c.mac;
    auto r = Decide(n);
    if (c.err.empty()) {
      EXPECT_TRUE(r) << r.error().Text();
    } else {
      ASSERT_FALSE(r) << c.err;
      EXPECT_EQ(r.error().Text(), c.err);
    }
  }
}

TEST_F(ScanTargetsTest, NodeURLsBracketIPv6) {
  auto n = Node();
  ASSERT_TRUE(Decide(n));
  n.CvvpnAddress = "fd00::1";
  ASSERT_TRUE(Decide(n));
  EXPECT_EQ(api->urls, (std::vector<std::string>{
                           "https://10.8.0.2/api/v2.2/firewall/zones",
                           "https://10.8.0.2/api/v2.2/conns",
                           "https://[fd00::1]/api/v2.2/firewall/zones",
                           "https://[fd00::1]/api/v2.2/conns",
                       }));
}

TEST_F(ScanTargetsTest, ReadFailures) {
  struct Case {
    FakeNodeAPI::Answer zones, conns;
    std::string err;  // empty: success
  } cases[] = {
      {{404, "{}"},
       {},
       "main.VESKScanTargets.initFirewallZones unexpected status code 404: 404 Not Found"},
      {{200, R"({"firewall_zones":null})"},
       {},
       "main.VESKScanTargets.initFirewallZones missing or null field: firewall_zones"},
      {{200, R"({})"},
       {},
       "main.VESKScanTargets.initFirewallZones missing or null field: firewall_zones"},
      {{200, R"({"firewall_zones":[{"name":1}]})"},
       {},
       "main.VESKScanTargets.initFirewallZones body decode error: "},
      {{200, "not json"}, {}, "main.VESKScanTargets.initFirewallZones body decode error: "},
      {{},
       {500, "x"},
       "main.VESKScanTargets.initConns unexpected status code 500: 500 Internal Server Error"},
      {{},
       {200, R"({"conns":null})"},
       "main.VESKScanTargets.initConns missing or null field: conns"},
      {{},
       {200, R"({"conns":[{"mode":7}]})"},
       "main.VESKScanTargets.initConns body decode error: "},
      {{200, R"({"firewall_zones":[],"other":{"x":1}})"}, {200, R"({"conns":[],"x":[1]})"}, ""},
  };
  for (const auto& c : cases) {
    api->zones =
        c.zones.body.empty() ? FakeNodeAPI::Answer{200, R"({"firewall_zones":[]})"} : c.zones;
    api->conns = c.conns.body.empty() ? FakeNodeAPI::Answer{200, R"({"conns":[]})"} : c.conns;
    auto r = Decide(Node());
    if (c.err.empty()) {
      EXPECT_TRUE(r) << r.error().Text();
      continue;
    }
    ASSERT_FALSE(r) << c.err;
    EXPECT_TRUE(r.error().Text().starts_with(c.err)) << r.error().Text();
  }
}

TEST_F(ScanTargetsTest, ChoosesZoneSizeAndOrder) {
  api->zones.body = R"({"firewall_zones":[
      {"name":"WAN","physifs":["system_net_physifs-9"]},
      {"name":"LAN","physifs":["system_net_physifs-1","system_net_physifs-2","eth7","system_net_physifs-9"]}]})";
  api->conns.body =
      std::string(R"({"conns":[)") + StaticConn("system_net_physifs-1", "10.1.0.5", "255.255.0.0") +
      "," + StaticConn("system_net_physifs-2", "192.168.2.1", "255.255.255.0") + "," +
      StaticConn("system_net_physifs-1", "192.168.1.1", "255.255.255.0") + "," +
      StaticConn("system_net_physifs-1", "192.168.9.1", "255.255.255.0", "down") + "," +
      StaticConn("eth7", "192.168.7.1", "255.255.255.0") + "," +
      // IPv6 and a DHCP connection with one IPv4 address among other entries.
      R"({"description":"","name":"v6","mode":"dhcp","physif":"system_net_physifs-2",)"
      R"("runtime_status":{"addresses":[{"address":"fd00::5","netmask":"ffff:ffff:ffff:ffff::"},)"
      R"(7,{"address":"172.16.4.4"},{"address":"172.16.5.5","netmask":"255.255.255.128"}],)"
      R"("dns1":"","dns2":"","gateway":"","id":"","status":"running","last_status_change":0}}]})";
  struct Case {
    int size, count;
    std::string zone;
    std::vector<std::string> want;
  } cases[] = {
      {16,
       0,
       "lan",
       {"10.1.0.5/16", "192.168.2.1/24", "192.168.1.1/24", "192.168.7.1/24", "172.16.5.5/25"}},
      {24, 0, "lan", {"192.168.2.1/24", "192.168.1.1/24", "192.168.7.1/24", "172.16.5.5/25"}},
      {24, 1, "lan", {"192.168.2.1/24"}},
      {25, 0, "lan", {"172.16.5.5/25"}},
      {24, 0, "LAN", {}},
      {8, 0, "wan", {}},
  };
  for (const auto& c : cases) {
    targets.Size = c.size;
    targets.Count = c.count;
    targets.Zone = c.zone;
    auto r = Decide(Node());
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(*r, c.want) << c.size << " " << c.count << " " << c.zone;
  }
}

TEST_F(ScanTargetsTest, CandidatesWithoutZoneWarnUntilCountIsFull) {
  api->zones.body = R"({"firewall_zones":[{"name":"lan","physifs":["system_net_physifs-1"]}]})";
  api->conns.body = std::string(R"({"conns":[)") +
                    StaticConn("system_net_physifs-3", "10.3.0.1", "255.255.255.0") + "," +
                    StaticConn("system_net_physifs-1", "10.1.0.1", "255.255.255.0") + "," +
                    StaticConn("system_net_physifs-0", "10.0.0.1", "255.255.255.0") + "]}";
  targets.Count = 1;
  auto r = Decide(Node());
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, std::vector<std::string>{"10.1.0.1/24"});
  auto lines = log.Take();
  ASSERT_EQ(lines.size(), 1u);  // physifs-3 before the count was full; physifs-0 after
  EXPECT_NE(lines[0].find("Target is not in a Firewall Zone, refusing to scan"), std::string::npos);
  EXPECT_NE(lines[0].find("target.Physif=system_net_physifs-3"), std::string::npos) << lines[0];
}

TEST(LessTest, Keys) {
  auto t = [](std::string subnet, std::string physif) {
    return VESKScanTarget{
        .Subnet = subnet, .Zone = "", .Physif = physif, .Conn = "", .IP = "", .Mask = ""};
  };
  std::vector<VESKScanTarget> v = {
      t("10.0.0.9", "system_net_physifs-1"),     // no prefix: last
      t("10.0.0.1/24", "eth0"),                  // no number: after the numbered ones
      t("10.0.0.2/24", "system_net_physifs-x"),  // unreadable number: likewise
      t("10.0.0.3/24", "system_net_physifs-2"),
      t("10.0.0.4/24", "system_net_physifs--5"),
      t("10.1.0.0/16", "system_net_physifs-1"),
  };
  std::sort(v.begin(), v.end(), Less);
  std::vector<std::string> got;
  for (const auto& x : v) got.push_back(x.Subnet);
  EXPECT_EQ(got, (std::vector<std::string>{"10.1.0.0/16", "10.0.0.3/24", "10.0.0.4/24",
                                           "10.0.0.1/24", "10.0.0.2/24", "10.0.0.9"}));
}

TEST_F(ScanTargetsTest, TimeoutCutsTheReadsOff) {
  api->hang = true;
  targets.Timeout = std::chrono::milliseconds(50);
  auto r = Decide(Node());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(base::ErrorKind::kDeadlineExceeded)) << r.error().Text();
  EXPECT_EQ(r.error().Text(),
            "main.VESKScanTargets.initFirewallZones client error: context deadline exceeded");
}

}  // namespace
}  // namespace tsydevices::scantargets
