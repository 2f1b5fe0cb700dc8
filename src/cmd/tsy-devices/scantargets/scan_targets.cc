#include "cmd/tsy-devices/scantargets/scan_targets.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <limits>
#include <regex>

#include "base/io.h"
#include "cvapi/restclient/restclient.h"
#include "netutil/netutil.h"

namespace tsydevices::scantargets {

namespace {

const std::regex& NodeIDPattern() {
  static const std::regex re("^nodes-([1-9][0-9]*)$");
  return re;
}

// A hardware address in its canonical text form: lower-case hexadecimal pairs separated by
// ":", 6, 8 or 20 bytes.
bool CanonicalMAC(const std::string& s) {
  if (s.size() % 3 != 2) return false;
  size_t n = (s.size() + 1) / 3;
  if (n != 6 && n != 8 && n != 20) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (i % 3 == 2) {
      if (c != ':') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  return true;
}

uint64_t PrefixKey(const std::string& subnet) {
  size_t slash = subnet.rfind('/');
  uint64_t v = 0;
  if (slash == std::string::npos) return std::numeric_limits<uint64_t>::max();
  const char* b = subnet.data() + slash + 1;
  const char* e = subnet.data() + subnet.size();
  auto [p, ec] = std::from_chars(b, e, v);
  if (b == e || ec != std::errc() || p != e) return std::numeric_limits<uint64_t>::max();
  return v;
}

int64_t PhysifKey(const std::string& physif) {
  constexpr std::string_view kPrefix = "system_net_physifs-";
  if (physif.compare(0, kPrefix.size(), kPrefix) != 0) return std::numeric_limits<int64_t>::min();
  const char* b = physif.data() + kPrefix.size();
  const char* e = physif.data() + physif.size();
  if (b != e && *b == '+') ++b;
  int64_t v = 0;
  auto [p, ec] = std::from_chars(b, e, v);
  if (b == e || ec != std::errc() || p != e) return std::numeric_limits<int64_t>::min();
  return v;
}

std::string Lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

// Reads a response body to its end (within the bound of decoded answers) and closes it.
base::Result<std::string> TakeBody(httputil::Response& resp) {
  auto body = restclient::ReadAnswerBody(*resp.body);
  httputil::DrainAndClose(resp);
  return body;
}

}  // namespace

bool Less(const VESKScanTarget& a, const VESKScanTarget& b) {
  uint64_t pa = PrefixKey(a.Subnet), pb = PrefixKey(b.Subnet);
  if (pa != pb) return pa < pb;
  int64_t ia = PhysifKey(a.Physif), ib = PhysifKey(b.Physif);
  if (ia != ib) return ia > ib;
  return a.Subnet < b.Subnet;
}

struct VESKScanTargets::Call {
  const VESKScanTargets& cfg;
  base::Context ctx;
  job::CorvathNode node;
  std::shared_ptr<vesk::ClientInterface> client;
  std::map<std::string, std::string> zones;  // physical interface -> zone
  std::vector<vesk::Conn> conns;
  std::vector<VESKScanTarget> targets;

  base::Status init(const base::Context& parent, const job::CorvathNode& n);
  base::Status initClient();
  base::Status initFirewallZones();
  base::Status initConns();
  void initTargets();
  void add(const vesk::Conn& conn, const std::string& id, const std::string& ip,
           const std::string& mask);
  std::vector<std::string> decide();
};

base::Status VESKScanTargets::Call::init(const base::Context& parent, const job::CorvathNode& n) {
  targets.clear();
  if (!n.Approved || n.CvvpnAddress.empty() || n.MacAddress.empty()) return base::Ok();
  bool found = false;
  for (const auto& name : n.Modules) {
    if (name.is_string() && name.get<std::string>() == "tsy") {
      found = true;
      break;
    }
  }
  if (!found) return base::Ok();
  if (!std::regex_match(n.ID, NodeIDPattern())) {
    return base::Err("main.VESKScanTargets unexpected node id: " + n.ID);
  }
  auto ip = netutil::ParseIP(n.CvvpnAddress);
  if (!ip || netutil::String(*ip) != n.CvvpnAddress) {
    return base::Err("main.VESKScanTargets unexpected cvvpn address: " + n.CvvpnAddress);
  }
  if (!CanonicalMAC(n.MacAddress)) {
    return base::Err("main.VESKScanTargets unexpected mac address: " + n.MacAddress);
  }
  base::CancelFunc cancel = [] {};
  ctx = parent;
  if (cfg.Timeout > base::Duration::zero())
    std::tie(ctx, cancel) = base::WithTimeout(parent, cfg.Timeout);
  node = n;
  base::Status st = initClient();
  if (st) st = initFirewallZones();
  if (st) st = initConns();
  if (st) initTargets();
  cancel();
  return st;
}

base::Status VESKScanTargets::Call::initClient() {
  if (node.CvvpnAddress.empty()) {
    return base::Err("main.VESKScanTargets.initClient empty cvvpn address");
  }
  // An IPv6 address is bracketed in the URL's host.
  std::string host = node.CvvpnAddress.find(':') != std::string::npos
                         ? "[" + node.CvvpnAddress + "]"
                         : node.CvvpnAddress;
  auto c = vesk::NewClient("https://" + host + "/api/v2.2/", {vesk::WithDoer(cfg.Client)});
  if (!c) {
    return base::Err(
        c.error().WrapAs("main.VESKScanTargets.initClient factory error: " + c.error().Text()));
  }
  client = *c;
  return base::Ok();
}

// The body of a node API answer: the call's error, a status other than 200, or a body that could
// not be read, each named after where it happened.
template <typename R>
base::Result<std::string> OKBody(std::string_view where, R& resp) {
  if (!resp) {
    return base::Err(
        resp.error().WrapAs(std::string(where) + " client error: " + resp.error().Text()));
  }
  auto body = TakeBody(*resp);
  if (resp->status_code != 200) {
    return base::Err(std::string(where) + " unexpected status code " +
                     std::to_string(resp->status_code) + ": " + resp->status);
  }
  if (!body) {
    return base::Err(
        body.error().WrapAs(std::string(where) + " body decode error: " + body.error().Text()));
  }
  return body;
}

base::Status VESKScanTargets::Call::initFirewallZones() {
  constexpr std::string_view kWhere = "main.VESKScanTargets.initFirewallZones";
  auto resp = client->GetFirewallZones(ctx);
  auto body = OKBody(kWhere, resp);
  if (!body) return base::Err(body.error());
  auto decodeError = [&](const std::string& what) {
    return base::Err(std::string(kWhere) + " body decode error: " + what);
  };
  auto j = restclient::ParseJSON(*body);
  if (!j) return decodeError(j.error().Text());
  if (!j->is_null() && !j->is_object())
    return decodeError("json: cannot unmarshal " + std::string(j->type_name()) +
                       " into value of type main.VESKFirewallZones");
  const nlohmann::json* list = nullptr;
  if (j->is_object()) {
    auto it = j->find("firewall_zones");
    if (it != j->end() && !it->is_null()) list = &*it;
  }
  if (list == nullptr)
    return base::Err(std::string(kWhere) + " missing or null field: firewall_zones");
  if (!list->is_array())
    return decodeError("json: cannot unmarshal " + std::string(list->type_name()) +
                       " into field firewall_zones");
  std::vector<std::pair<std::string, std::vector<std::string>>> decoded;
  for (const auto& z : *list) {
    std::pair<std::string, std::vector<std::string>> zone;
    if (z.is_null()) {
      decoded.push_back(std::move(zone));
      continue;
    }
    if (!z.is_object())
      return decodeError("json: cannot unmarshal " + std::string(z.type_name()) +
                         " into field firewall_zones");
    if (auto it = z.find("name"); it != z.end() && !it->is_null()) {
      if (!it->is_string())
        return decodeError("json: cannot unmarshal " + std::string(it->type_name()) +
                           " into field name of type string");
      zone.first = it->get<std::string>();
    }
    if (auto it = z.find("physifs"); it != z.end() && !it->is_null()) {
      if (!it->is_array())
        return decodeError("json: cannot unmarshal " + std::string(it->type_name()) +
                           " into field physifs of type []string");
      for (const auto& p : *it) {
        if (p.is_null()) {
          zone.second.emplace_back();
          continue;
        }
        if (!p.is_string())
          return decodeError("json: cannot unmarshal " + std::string(p.type_name()) +
                             " into field physifs of type string");
        zone.second.push_back(p.get<std::string>());
      }
    }
    decoded.push_back(std::move(zone));
  }
  for (const auto& [name, physifs] : decoded) {
    for (const auto& p : physifs) zones[p] = name;
  }
  return base::Ok();
}

base::Status VESKScanTargets::Call::initConns() {
  constexpr std::string_view kWhere = "main.VESKScanTargets.initConns";
  auto resp = client->GetConns(ctx);
  auto body = OKBody(kWhere, resp);
  if (!body) return base::Err(body.error());
  auto list = restclient::DecodeBody<vesk::GetConnList>(*body);
  if (!list) return base::Err(std::string(kWhere) + " body decode error: " + list.error().Text());
  if (!list->Conns) return base::Err(std::string(kWhere) + " missing or null field: conns");
  conns = std::move(*list->Conns);
  return base::Ok();
}

void VESKScanTargets::Call::add(const vesk::Conn& conn, const std::string& id,
                                const std::string& ip, const std::string& mask) {
  auto subnet = netutil::IPMaskCIDR(ip, mask);
  if (!subnet) return;
  auto zone = zones.find(conn.Physif);
  targets.push_back(VESKScanTarget{
      .Subnet = *subnet,
      .Zone = zone == zones.end() ? "" : zone->second,
      .Physif = conn.Physif,
      .Conn = id,
      .IP = ip,
      .Mask = mask,
  });
}

void VESKScanTargets::Call::initTargets() {
  for (const auto& conn : conns) {
    if (!conn.RuntimeStatus || conn.RuntimeStatus->Status != "running") continue;
    std::string id = conn.Id.value_or("");
    if (conn.Mode == "static") {
      if (conn.Ipv4StaticSettings) {
        add(conn, id, conn.Ipv4StaticSettings->Address, conn.Ipv4StaticSettings->Netmask);
      }
      continue;
    }
    if (!conn.RuntimeStatus->Addresses) continue;
    for (const auto& entry : *conn.RuntimeStatus->Addresses) {
      if (!entry.is_object()) continue;
      auto text = [&](const char* key) {
        auto it = entry.find(key);
        return it != entry.end() && it->is_string() ? it->get<std::string>() : std::string();
      };
      std::string ip = text("address"), mask = text("netmask");
      if (!ip.empty() && !mask.empty()) add(conn, id, ip, mask);
    }
  }
}

std::vector<std::string> VESKScanTargets::Call::decide() {
  std::sort(targets.begin(), targets.end(), Less);
  std::vector<std::string> out;
  for (const auto& t : targets) {
    if (cfg.Count > 0 && static_cast<int>(out.size()) >= cfg.Count) break;
    if (cfg.match(t)) out.push_back(t.Subnet);
  }
  return out;
}

bool VESKScanTargets::match(const VESKScanTarget& target) const {
  if (target.Zone.empty()) {
    if (Logger) {
      Logger
          ->WithFields({{"target.Zone", target.Zone},
                        {"target.Physif", target.Physif},
                        {"target.Conn", target.Conn},
                        {"target.IP", target.IP},
                        {"target.Mask", target.Mask}})
          ->Warn("Target is not in a Firewall Zone, refusing to scan");
    }
    return false;
  }
  if (Lower(target.Zone) != Zone) return false;
  auto cidr = netutil::ParseCIDR(target.Subnet);
  if (!cidr) return false;
  if (netutil::NormaliseIP(cidr->net.ip).size() != 4) return false;
  auto ones = netutil::PrefixLength(cidr->net.mask);
  if (!ones) return false;
  return *ones >= Size;
}

base::Result<std::vector<std::string>> VESKScanTargets::Decide(const base::Context& ctx,
                                                               const job::CorvathNode& node) const {
  Call call{
      .cfg = *this, .ctx = ctx, .node = {}, .client = {}, .zones = {}, .conns = {}, .targets = {}};
  if (auto st = call.init(ctx, node); !st) return base::Err(st.error());
  return call.decide();
}

}  // namespace tsydevices::scantargets
