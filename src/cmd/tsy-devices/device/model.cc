#include "cmd/tsy-devices/device/model.h"

#include <google/protobuf/util/message_differencer.h>

#include <algorithm>

#include "base/status_code.h"
#include "netutil/netutil.h"

namespace tsydevices::device {
namespace {

using google::protobuf::RepeatedPtrField;
using google::protobuf::util::MessageDifferencer;
using pellix::tessary::Nmap_Script_RdpEnumEncryption;

int64_t First(const Device_Source& s) { return s.has_updated() ? s.updated().first() : 0; }
int64_t First(const Device_Unavailability& u) { return u.has_updated() ? u.updated().first() : 0; }
int64_t First(const NmapScan& s) { return s.has_updated() ? s.updated().first() : 0; }

NodeReference NodeOf(const NmapScan& s) {
  return NodeReference::From(s.has_node() ? &s.node() : nullptr);
}
NodeReference NodeOf(const Device_Source& s) {
  return NodeReference::From(s.has_node() ? &s.node() : nullptr);
}
NodeReference NodeOf(const Device_Unavailability& u) {
  return NodeReference::From(u.has_node() ? &u.node() : nullptr);
}

// The name of a source type, or its number in decimal when it has none.
std::string TypeName(Device_Source::Type type) {
  const auto* value = pellix::tessary::Device_Source_Type_descriptor()->FindValueByNumber(type);
  return value != nullptr ? value->name() : std::to_string(static_cast<int>(type));
}

bool KnownSourceType(Device_Source::Type t) { return t == Device_Source::TYPE_NMAP_SCAN; }

Device_Source nmapScanSource(const NmapScan& scan) {
  Device_Source src;
  if (scan.has_updated()) *src.mutable_updated() = scan.updated();
  if (scan.has_node()) *src.mutable_node() = scan.node();
  src.set_type(Device_Source::TYPE_NMAP_SCAN);
  return src;
}

// The 16-byte form of an address text, or empty when it does not parse.
netutil::IP Sixteen(const std::string& text) {
  auto ip = netutil::ParseIP(text);
  if (!ip) return {};
  if (ip->size() == 4) return std::string("\0\0\0\0\0\0\0\0\0\0\xff\xff", 12) + *ip;
  return *ip;
}

Device_Host* findOrInsertHost(RepeatedPtrField<Device_Host>* hosts, const std::string& address) {
  netutil::IP key = Sixteen(address);
  if (key.empty()) return nullptr;
  auto less = [](const netutil::IP& a, const netutil::IP& b) {
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
      return static_cast<unsigned char>(x) < static_cast<unsigned char>(y);
    });
  };
  int lo = 0, hi = hosts->size();
  while (lo < hi) {
    int mid = lo + (hi - lo) / 2;
    if (less(Sixteen(hosts->Get(mid).ip_address()), key)) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  if (lo < hosts->size() && Sixteen(hosts->Get(lo).ip_address()) == key) {
    return hosts->Mutable(lo);
  }
  Device_Host* h = hosts->Add();
  h->set_ip_address(address);
  for (int i = hosts->size() - 1; i > lo; --i) hosts->SwapElements(i, i - 1);
  return hosts->Mutable(lo);
}

bool KnownProtocol(Nmap_Service::Protocol p) {
  return p == Nmap_Service::PROTOCOL_IP || p == Nmap_Service::PROTOCOL_TCP ||
         p == Nmap_Service::PROTOCOL_UDP || p == Nmap_Service::PROTOCOL_SCTP;
}

uint64_t ServiceKey(const Nmap_Service& s) {
  return (static_cast<uint64_t>(s.port()) << 32) + static_cast<uint64_t>(s.protocol());
}

Device_Service* findOrInsertService(RepeatedPtrField<Device_Service>* services,
                                    const Nmap_Service& service) {
  if (service.port() == 0 || !KnownProtocol(service.protocol())) return nullptr;
  uint64_t key = ServiceKey(service);
  int lo = 0, hi = services->size();
  while (lo < hi) {
    int mid = lo + (hi - lo) / 2;
    if (ServiceKey(services->Get(mid).nmap()) < key) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  if (lo < services->size() && ServiceKey(services->Get(lo).nmap()) == key) {
    return services->Mutable(lo);
  }
  Device_Service* s = services->Add();
  *s->mutable_nmap() = service;
  for (int i = services->size() - 1; i > lo; --i) services->SwapElements(i, i - 1);
  return services->Mutable(lo);
}

bool sourceExists(const RepeatedPtrField<Device_Source>& sources, const Device_Source* source) {
  if (source == nullptr) return false;
  for (const auto& e : sources) {
    if (e.type() == source->type() && MessageDifferencer::Equals(e, *source)) return true;
  }
  return false;
}

std::string getHostnameString(const Device_Host& host) {
  for (const auto& name : host.hostnames()) {
    if (!name.empty()) return name;
  }
  return host.ip_address();
}

// The prefix a scan target names: a network in address/length notation, or a single address.
std::optional<netutil::IPNet> TargetPrefix(const std::string& target) {
  if (auto c = netutil::ParseCIDR(target)) return c->net;
  if (auto ip = netutil::ParseIP(target)) return netutil::UnaryIPNet(*ip);
  return std::nullopt;
}

bool Contains(const netutil::IPNet& prefix, const netutil::IPNet& host) {
  netutil::Prefixes one;
  one.Add(prefix);
  return !one.Matches(host, 1).empty();
}

}  // namespace

NodeReference NodeReference::From(const Node_Reference* ref) {
  if (ref == nullptr) return {};
  return {ref->id(), ref->ip_address(), ref->mac_address()};
}

Node_Reference NodeReference::Proto() const {
  Node_Reference r;
  r.set_id(ID);
  r.set_ip_address(IP);
  r.set_mac_address(Mac);
  return r;
}

void Model::init(Device_State record, int64_t now) {
  State = std::move(record);
  Now = now;
  Flush = false;
  Delete = false;
  if (!State.has_updated()) {
    State.mutable_updated()->set_first(now);
    State.mutable_updated()->set_last(now);
  }
}

bool Model::handleNmapScan(NmapScan scan) {
  NodeReference node = NodeOf(scan);
  auto* unavailable = State.mutable_unavailable_nmap_scans();
  for (int i = 0; i < unavailable->size(); ++i) {
    if (NodeOf(unavailable->Get(i)) == node) {
      unavailable->erase(unavailable->begin() + i);
      break;
    }
  }
  auto* scans = State.mutable_nmap_scans();
  for (int i = 0; i < scans->size(); ++i) {
    if (NodeOf(scans->Get(i)) == node) {
      scans->erase(scans->begin() + i);
      break;
    }
  }
  *scans->Add() = std::move(scan);
  std::stable_sort(scans->pointer_begin(), scans->pointer_end(),
                   [](const NmapScan* a, const NmapScan* b) { return First(*a) < First(*b); });
  if (scans->size() > 10) scans->DeleteSubrange(0, scans->size() - 10);
  if (!unavailable->empty()) {
    for (int i = 0; i < unavailable->size();) {
      NodeReference n = NodeOf(unavailable->Get(i));
      bool has = std::any_of(scans->begin(), scans->end(),
                             [&](const NmapScan& s) { return NodeOf(s) == n; });
      if (has) {
        ++i;
      } else {
        unavailable->erase(unavailable->begin() + i);
      }
    }
  }
  return true;
}

base::Result<bool> Model::handleUnavailability(const DevicesPublish_Unavailability& u) {
  Device_Source::Type type = u.has_source() ? u.source().type() : Device_Source::TYPE_UNKNOWN;
  if (type != Device_Source::TYPE_NMAP_SCAN) {
    return base::Err(base::CodeError(
        base::StatusCode::kInvalidArgument,
        "device.service.handleUnavailability invalid source type: " + TypeName(type)));
  }
  NodeReference node = NodeOf(u.source());
  bool seen = std::any_of(State.nmap_scans().begin(), State.nmap_scans().end(),
                          [&](const NmapScan& s) { return NodeOf(s) == node; });
  if (!seen) return false;
  Device_Unavailability entry;
  if (u.source().has_updated()) *entry.mutable_updated() = u.source().updated();
  if (u.source().has_node()) *entry.mutable_node() = u.source().node();
  auto* list = State.mutable_unavailable_nmap_scans();
  for (auto& e : *list) {
    if (NodeOf(e) == node) {
      e = std::move(entry);
      return true;
    }
  }
  *list->Add() = std::move(entry);
  return true;
}

bool Model::handleManualMacName(const Manual_MacName& names) {
  const Manual_MacName* incoming = names.data().empty() ? nullptr : &names;
  const Manual_MacName* current = State.has_manual_mac_name() ? &State.manual_mac_name() : nullptr;
  if (incoming == nullptr && current == nullptr) return false;
  if (incoming != nullptr && current != nullptr && MessageDifferencer::Equals(*incoming, *current))
    return false;
  if (incoming == nullptr) {
    State.clear_manual_mac_name();
  } else {
    *State.mutable_manual_mac_name() = *incoming;
  }
  return true;
}

Device Model::view() const { return View(State, Flush, Delete); }

std::optional<std::string> overrideName(const Device_State& record) {
  if (!record.has_manual_mac_name() || record.manual_mac_name().data().empty()) return std::nullopt;
  std::optional<std::string> best;
  for (const auto& [mac, name] : record.manual_mac_name().data()) {
    if (!best || name < *best) best = name;
  }
  return best;
}

std::map<NodeReference, Device_Unavailability> mapNodeUnavailability(
    const RepeatedPtrField<Device_Unavailability>& list) {
  std::map<NodeReference, Device_Unavailability> out;
  for (const auto& u : list) out[NodeOf(u)] = u;
  return out;
}

bool updateSources(RepeatedPtrField<Device_Source>* sources, const Device_Source& source) {
  if (!KnownSourceType(source.type()) || NodeOf(source).Empty()) return false;
  NodeReference node = NodeOf(source);
  int64_t t = First(source);
  RepeatedPtrField<Device_Source> kept;
  int place = -1;
  for (const auto& e : *sources) {
    if (e.type() == source.type() && NodeOf(e) == node) {
      if (First(e) >= t) return false;
      continue;
    }
    if (place < 0 && First(e) > t) place = kept.size();
    *kept.Add() = e;
  }
  bool newest = true;
  for (const auto& e : kept) {
    if (e.type() == source.type() && First(e) >= t) newest = false;
  }
  *kept.Add() = source;
  if (place >= 0) {
    for (int i = kept.size() - 1; i > place; --i) kept.SwapElements(i, i - 1);
  }
  sources->Swap(&kept);
  return newest;
}

bool sourceAvailable(const std::map<NodeReference, Device_Unavailability>& unavailable,
                     const RepeatedPtrField<Device_Source>& sources, Device_Source::Type type) {
  const Device_Source* winner = nullptr;
  int64_t best = 0;
  for (const auto& e : sources) {
    if (e.type() != type) continue;
    auto it = unavailable.find(NodeOf(e));
    int64_t t = it != unavailable.end() ? First(it->second) : First(e);
    if (winner == nullptr || t > best) {
      winner = &e;
      best = t;
    }
  }
  return winner != nullptr && !unavailable.contains(NodeOf(*winner));
}

std::string getRDPSecurity(const std::vector<int>& protocols) {
  auto has = [&](int p) {
    return std::find(protocols.begin(), protocols.end(), p) != protocols.end();
  };
  if (has(Nmap_Script_RdpEnumEncryption::PROTOCOL_NATIVE) ||
      has(Nmap_Script_RdpEnumEncryption::PROTOCOL_SSL))
    return "any";
  if (has(Nmap_Script_RdpEnumEncryption::PROTOCOL_HYBRID)) return "nla";
  if (has(Nmap_Script_RdpEnumEncryption::PROTOCOL_HYBRID_EX)) return "nla-ext";
  return "any";
}

Device_Service::Type ServiceType(const std::string& name) {
  if (name == "http" || name == "https") return Device_Service::TYPE_HTTP;
  if (name == "ms-wbt-server") return Device_Service::TYPE_RDP;
  if (name == "vnc" || name == "vnc-1" || name == "vnc-2" || name == "vnc-3")
    return Device_Service::TYPE_VNC;
  if (name == "ssh") return Device_Service::TYPE_SSH;
  return Device_Service::TYPE_UNKNOWN;
}

std::string AccessURL(Device_Service::Type type, const Nmap_Service& service,
                      const std::string& address) {
  std::string port = std::to_string(service.port());
  switch (type) {
    case Device_Service::TYPE_HTTP:
      return service.name() + "://" + address;
    case Device_Service::TYPE_RDP: {
      std::vector<int> protocols;
      for (const auto& script : service.scripts()) {
        if (!script.has_rdp_enum_encryption()) continue;
        for (int p : script.rdp_enum_encryption().protocols()) protocols.push_back(p);
      }
      return "rdp://" + address + ":" + port + "/?security=" + getRDPSecurity(protocols);
    }
    case Device_Service::TYPE_VNC:
      return "vnc://" + address + ":" + port;
    case Device_Service::TYPE_SSH:
      return "ssh://" + address + ":" + port;
    default:
      return "";
  }
}

namespace {

// False for a target prefix that the address helpers cannot hold: what Prefixes::Add stores and
// then places (it stops the process on an invalid one).
bool Viewable(const netutil::IPNet& prefix) {
  netutil::IPNet entry{netutil::NormaliseIP(netutil::Mask(prefix.ip, prefix.mask).value_or("")),
                       prefix.mask};
  return netutil::ValidateIPNet(&entry);
}

// The canonical address of the scan's first host that the view compares against the targets
// (with a MAC address only: macOnly); nullopt when there is none.
std::optional<std::string> ComparedHost(const NmapScan& scan, bool macOnly) {
  for (const auto& h : scan.response().hosts()) {
    if (macOnly && h.mac_address().empty()) continue;
    if (auto ip = netutil::ParseIP(h.ip_address())) return netutil::String(*ip);
  }
  return std::nullopt;
}

// The scan's targets that are networks the address helpers cannot hold.
std::vector<std::string> UnviewableTargets(const NmapScan& scan) {
  std::vector<std::string> out;
  for (const auto& target : scan.request().targets()) {
    auto prefix = TargetPrefix(target);
    if (prefix && !Viewable(*prefix)) out.push_back(target);
  }
  return out;
}

}  // namespace

std::optional<UnviewableTarget> FindUnviewableTarget(const NmapScan& scan) {
  // A host without a MAC address belongs to no device, and is in no view.
  auto host = ComparedHost(scan, true);
  if (!host) return std::nullopt;  // no host of the view compares against the targets
  auto targets = UnviewableTargets(scan);
  if (targets.empty()) return std::nullopt;
  return UnviewableTarget{targets.front(), *host};
}

std::vector<std::string> SkippedTargets(const NmapScan& scan) {
  if (!ComparedHost(scan, false)) return {};
  return UnviewableTargets(scan);
}

namespace {

using PrefixSources = std::map<std::string, Device_Source>;
using Unavailable = std::map<NodeReference, Device_Unavailability>;

// Records the scan's targets that hold the host h, each with the source of the greatest First
// that scanned it.
void RecordTargetPrefixes(const NmapScan& scan, const Nmap_Host& h, const Device_Source& source,
                          netutil::Prefixes& prefixes, PrefixSources& prefixSources) {
  auto ip = netutil::ParseIP(h.ip_address());
  if (!ip) return;
  auto hostNet = netutil::UnaryIPNet(*ip);
  for (const auto& target : scan.request().targets()) {
    auto prefix = TargetPrefix(target);
    if (!prefix || !hostNet || !Viewable(*prefix) || !Contains(*prefix, *hostNet)) continue;
    std::string key = netutil::String(*prefix);
    auto it = prefixSources.find(key);
    if (it != prefixSources.end()) {
      if (First(source) > First(it->second)) it->second = source;
    } else {
      prefixes.Add(*prefix);
      prefixSources.emplace(key, source);
    }
  }
}

// Merges the scan's hosts and their services into d, the scan's view replacing an older one of
// the same source.
void MergeScanHosts(Device& d, const NmapScan& scan, netutil::Prefixes& prefixes,
                    PrefixSources& prefixSources) {
  Device_Source source = nmapScanSource(scan);
  for (const auto& h : scan.response().hosts()) {
    RecordTargetPrefixes(scan, h, source, prefixes, prefixSources);
    Device_Host* host = findOrInsertHost(d.mutable_hosts(), h.ip_address());
    if (host == nullptr) continue;
    if (updateSources(host->mutable_sources(), source)) {
      host->set_mac_address(h.mac_address());
      *host->mutable_hostnames() = h.hostnames();
    }
    for (const auto& s : h.services()) {
      Device_Service* svc = findOrInsertService(host->mutable_services(), s);
      if (svc == nullptr) continue;
      if (updateSources(svc->mutable_sources(), source)) {
        *svc->mutable_nmap() = s;
        svc->set_type(ServiceType(s.name()));
        svc->set_url(AccessURL(svc->type(), s, h.ip_address()));
      }
    }
  }
}

// The latest source among the recorded target prefixes that hold the host; null for none.
const Device_Source* DecidingSource(const Device_Host& host, const netutil::Prefixes& prefixes,
                                    const PrefixSources& prefixSources) {
  const Device_Source* deciding = nullptr;
  auto ip = netutil::ParseIP(host.ip_address());
  if (!ip) return nullptr;
  auto hostNet = netutil::UnaryIPNet(*ip);
  if (!hostNet) return nullptr;
  for (const auto& m : prefixes.Matches(*hostNet, -1)) {
    auto it = prefixSources.find(netutil::String(m));
    if (it == prefixSources.end()) continue;
    if (deciding == nullptr || First(it->second) > First(*deciding)) deciding = &it->second;
  }
  return deciding;
}

// Lists the nodes the host and its services are available on: the available nodes whose scans
// saw the host, and of those the ones that saw each service in the same scan.
void SetAvailability(Device_Host& host, const Unavailable& unavailable,
                     const Device_Source* deciding) {
  bool available = sourceExists(host.sources(), deciding) &&
                   sourceAvailable(unavailable, host.sources(), Device_Source::TYPE_NMAP_SCAN);
  std::map<NodeReference, const Device_Source*> remembered;
  if (available) {
    for (const auto& src : host.sources()) {
      if (src.type() != Device_Source::TYPE_NMAP_SCAN) continue;
      NodeReference node = NodeOf(src);
      if (unavailable.contains(node)) continue;
      *host.add_availability() = src.node();
      remembered[node] = &src;
    }
  }
  for (auto& svc : *host.mutable_services()) {
    for (const auto& src : svc.sources()) {
      if (src.type() != Device_Source::TYPE_NMAP_SCAN) continue;
      NodeReference node = NodeOf(src);
      if (unavailable.contains(node)) continue;
      auto it = remembered.find(node);
      if (it == remembered.end() || !MessageDifferencer::Equals(src, *it->second)) continue;
      *svc.add_availability() = src.node();
    }
  }
}

}  // namespace

Device View(const Device_State& record, bool flush, bool del) {
  Device d;
  d.set_id(record.id());
  if (record.has_updated()) *d.mutable_updated() = record.updated();
  d.set_delete_(del);
  d.set_flush(flush);
  auto unavailable = mapNodeUnavailability(record.unavailable_nmap_scans());
  netutil::Prefixes prefixes;
  PrefixSources prefixSources;
  for (const auto& scan : record.nmap_scans()) MergeScanHosts(d, scan, prefixes, prefixSources);

  for (auto& host : *d.mutable_hosts()) {
    SetAvailability(host, unavailable, DecidingSource(host, prefixes, prefixSources));
    if (d.name().empty() && !host.availability().empty()) d.set_name(getHostnameString(host));
  }
  if (d.name().empty()) {
    for (const auto& host : d.hosts()) {
      if (!host.ip_address().empty()) {
        d.set_name(getHostnameString(host));
        break;
      }
    }
  }
  if (auto name = overrideName(record)) d.set_name(*name);
  return d;
}

}  // namespace tsydevices::device
