#include "cmd/tsy-devices/device/limits.h"

#include <google/protobuf/io/coded_stream.h>

#include <map>
#include <string>
#include <string_view>

#include "base/quote.h"
#include "base/status_code.h"

namespace tsydevices::device {
namespace {

using pellix::tessary::NmapScan;
using pellix::tessary::Node_Reference;

base::Error TooLong(std::string_view what, size_t size, size_t max) {
  return base::CodeError(base::StatusCode::kInvalidArgument,
                         "device.Manager.Publish " + std::string(what) + " of " +
                             std::to_string(size) + " bytes, at most " + std::to_string(max));
}

base::Status Check(std::string_view what, const std::string& value, size_t max) {
  if (value.size() > max) return base::Err(TooLong(what, value.size(), max));
  return base::Ok();
}

base::Status CheckNode(const Node_Reference& node) {
  if (auto st = Check("node id", node.id(), limits::kNodeID); !st) return st;
  if (auto st = Check("node IP address", node.ip_address(), limits::kIPAddress); !st) return st;
  return Check("node MAC address", node.mac_address(), limits::kMACAddress);
}

base::Error TooMany(std::string_view what, size_t n, std::string_view items, size_t max) {
  return base::CodeError(base::StatusCode::kInvalidArgument,
                         "device.Manager.Publish " + std::string(what) + " of " +
                             std::to_string(n) + " " + std::string(items) + ", at most " +
                             std::to_string(max));
}

// A host's encoded size, as counted against a part's bytes: with its tag and length.
size_t HostBytes(size_t encoded) { return encoded + 6; }
// A service's encoded size inside its host, at most: with its tag and length.
size_t ServiceBytes(const pellix::tessary::Nmap_Service& s) { return s.ByteSizeLong() + 6; }

// The size of one MAC address's part of a scan, as the part limits count it.
struct Part {
  size_t bytes = 0;
  size_t entries = 0;  // hosts and services
  bool Within() const { return bytes <= limits::kPartBytes && entries <= limits::kPartEntries; }
};
// The parts of the scan by MAC address; shared: the encoded size of the scan's head.
std::map<std::string, Part> Parts(const NmapScan& scan, size_t shared) {
  std::map<std::string, Part> parts;
  for (const auto& h : scan.response().hosts()) {
    if (h.mac_address().empty()) continue;  // kept by no device
    Part& p = parts[h.mac_address()];
    if (p.bytes == 0) p.bytes = shared;
    p.bytes += HostBytes(h.ByteSizeLong());
    p.entries += 1 + static_cast<size_t>(h.services_size());
  }
  return parts;
}

base::Status CheckScan(const NmapScan& scan) {
  if (auto st = CheckNode(scan.node()); !st) return st;
  if (static_cast<size_t>(scan.response().hosts_size()) > limits::kPublishHosts) {
    return base::Err(TooMany("scan", scan.response().hosts_size(), "hosts", limits::kPublishHosts));
  }
  for (const auto& t : scan.request().targets()) {
    if (auto st = Check("scan target", t, limits::kText); !st) return st;
  }
  for (const auto& w : scan.response().warnings()) {
    if (auto st = Check("scan warning", w, limits::kText); !st) return st;
  }
  // What every MAC address's part carries besides its hosts.
  const NmapScan head = ScanHead(scan);
  size_t kept = 0;
  for (const auto& h : scan.response().hosts()) {
    if (auto st = Check("host IP address", h.ip_address(), limits::kIPAddress); !st) return st;
    if (auto st = Check("host MAC address", h.mac_address(), limits::kMACAddress); !st) return st;
    for (const auto& n : h.hostnames()) {
      if (auto st = Check("host name", n, limits::kHostname); !st) return st;
    }
    for (const auto& s : h.services()) {
      if (auto st = Check("service name", s.name(), limits::kText); !st) return st;
      if (auto st = Check("service version", s.version(), limits::kText); !st) return st;
      for (const auto& sc : s.scripts()) {
        if (auto st = Check("script id", sc.id(), limits::kText); !st) return st;
        if (auto st = Check("script output", sc.output(), limits::kScriptOutput); !st) return st;
      }
    }
    if (h.mac_address().empty()) continue;  // kept by no device
    kept += 2 * h.SpaceUsedLong();          // in the record, and again in the view
  }
  const std::map<std::string, Part> parts = Parts(scan, head.ByteSizeLong());
  // What the devices keep of the scan: each part holds a copy of the head and its hosts, and the
  // device's view copies the hosts again.
  kept += head.SpaceUsedLong() * parts.size();
  if (kept > limits::kScanKept) {
    return base::Err(base::CodeError(base::StatusCode::kInvalidArgument,
                                     "device.Manager.Publish scan of " +
                                         std::to_string(parts.size()) + " MAC addresses keeping " +
                                         std::to_string(kept) + " bytes in memory, at most " +
                                         std::to_string(limits::kScanKept)));
  }
  for (const auto& [mac, p] : parts) {
    if (p.bytes > limits::kPartBytes) {
      return base::Err(
          TooLong("scan part of MAC address " + base::Quote(mac), p.bytes, limits::kPartBytes));
    }
    if (p.entries > limits::kPartEntries) {
      return base::Err(base::CodeError(base::StatusCode::kInvalidArgument,
                                       "device.Manager.Publish scan part of MAC address " +
                                           base::Quote(mac) + " with " + std::to_string(p.entries) +
                                           " hosts and services, at most " +
                                           std::to_string(limits::kPartEntries)));
    }
  }
  return base::Ok();
}

}  // namespace

NmapScan ScanHead(const NmapScan& scan) {
  NmapScan head;
  if (scan.has_updated()) *head.mutable_updated() = scan.updated();
  if (scan.has_node()) *head.mutable_node() = scan.node();
  if (scan.has_request()) *head.mutable_request() = scan.request();
  *head.mutable_response()->mutable_warnings() = scan.response().warnings();
  return head;
}

namespace {

// The parts past a limit while they are cut: each with its entry in the answer and what it
// keeps so far.
struct Cut {
  size_t answer = 0;
  Part kept;
  bool full = false;  // an entry did not fit: nothing more of the part is kept
};
struct Cuts {
  std::map<std::string, Cut> parts;  // by MAC address
  std::vector<TrimmedPart> trimmed;  // the answer, in the order of the parts' first hosts
};

// The parts of the scan past a limit; shared: the encoded size of the scan's head.
Cuts PartsPastTheLimits(const NmapScan& scan, size_t shared) {
  const std::map<std::string, Part> whole = Parts(scan, shared);
  Cuts cuts;
  for (const auto& h : scan.response().hosts()) {
    auto it = whole.find(h.mac_address());
    if (it == whole.end() || it->second.Within() || cuts.parts.contains(h.mac_address())) continue;
    cuts.parts[h.mac_address()] = Cut{cuts.trimmed.size(), Part{shared, 0}};
    cuts.trimmed.push_back({h.mac_address(), 0, 0});
  }
  return cuts;
}

// A host's encoded size without its services, as counted against a part's bytes.
size_t BareHostBytes(const pellix::tessary::Nmap_Host& h) {
  size_t services = 0;  // the services' share of the host's encoded size
  for (const auto& s : h.services()) {
    size_t n = s.ByteSizeLong();
    services += 1 + google::protobuf::io::CodedOutputStream::VarintSize64(n) + n;
  }
  return HostBytes(h.ByteSizeLong() - services);
}

// How many services of a host its part keeps, once the host itself is kept: those that fit, in
// order; the first that does not fit fills the part.
int KeepServices(const pellix::tessary::Nmap_Host& h, Cut& c) {
  int n = 0;
  for (const auto& s : h.services()) {
    const size_t b = ServiceBytes(s);
    if (c.kept.entries + 1 > limits::kPartEntries || c.kept.bytes + b > limits::kPartBytes) {
      c.full = true;
      break;
    }
    c.kept.entries += 1;
    c.kept.bytes += b;
    ++n;
  }
  return n;
}

// How many services a host keeps: kDropped for none, nor the host.
constexpr int kDropped = -1;

// How many services each host keeps, in the scan's order: a host of a part being cut while it
// fits without its services, then its services while they fit; every other host keeps all. A
// part whose first host does not fit is given up (its answer's MAC address cleared).
std::vector<int> Keep(const google::protobuf::RepeatedPtrField<pellix::tessary::Nmap_Host>& hosts,
                      Cuts& cuts) {
  std::vector<int> keep;
  keep.reserve(static_cast<size_t>(hosts.size()));
  for (const auto& h : hosts) {
    keep.push_back(h.services_size());
    auto it = cuts.parts.find(h.mac_address());
    if (it == cuts.parts.end()) continue;
    Cut& c = it->second;
    TrimmedPart& t = cuts.trimmed[c.answer];
    const size_t bare = BareHostBytes(h);
    if (!c.full &&
        (c.kept.entries + 1 > limits::kPartEntries || c.kept.bytes + bare > limits::kPartBytes)) {
      if (c.kept.entries == 0) {
        // Not even the part's first host fits: the part is left whole, for the check to refuse.
        t.mac.clear();
        cuts.parts.erase(it);
        continue;
      }
      c.full = true;
    }
    if (c.full) {
      keep.back() = kDropped;
      t.dropped += 1 + static_cast<size_t>(h.services_size());
      continue;
    }
    c.kept.entries += 1;
    c.kept.bytes += bare;
    const int n = KeepServices(h, c);
    keep.back() = n;
    t.kept += 1 + static_cast<size_t>(n);
    t.dropped += static_cast<size_t>(h.services_size() - n);
  }
  return keep;
}

// Keeps of every host what keep says: the host with its first services, or nothing.
void KeepHosts(google::protobuf::RepeatedPtrField<pellix::tessary::Nmap_Host>* hosts,
               const std::vector<int>& keep) {
  google::protobuf::RepeatedPtrField<pellix::tessary::Nmap_Host> out;
  out.Reserve(hosts->size());
  for (int i = 0; i < hosts->size(); ++i) {
    const int k = keep[static_cast<size_t>(i)];
    if (k == kDropped) continue;
    auto* h = hosts->Mutable(i);
    if (k < h->services_size()) h->mutable_services()->DeleteSubrange(k, h->services_size() - k);
    *out.Add() = std::move(*h);
  }
  hosts->Swap(&out);
}

}  // namespace

std::vector<TrimmedPart> TrimParts(NmapScan* scan) {
  auto* hosts = scan->mutable_response()->mutable_hosts();
  if (static_cast<size_t>(hosts->size()) > limits::kPublishHosts) return {};  // refused whole
  Cuts cuts = PartsPastTheLimits(*scan, ScanHead(*scan).ByteSizeLong());
  if (cuts.trimmed.empty()) return {};
  KeepHosts(hosts, Keep(*hosts, cuts));
  std::erase_if(cuts.trimmed, [](const TrimmedPart& t) { return t.mac.empty(); });
  return std::move(cuts.trimmed);
}

base::Status CheckPublish(const pellix::tessary::DevicesPublish_Request& order) {
  switch (order.data_case()) {
    case pellix::tessary::DevicesPublish_Request::kNmapScan:
      return CheckScan(order.nmap_scan());
    case pellix::tessary::DevicesPublish_Request::kUnavailability:
      return CheckNode(order.unavailability().source().node());
    case pellix::tessary::DevicesPublish_Request::kManualMacName:
      if (order.manual_mac_name().data_size() > static_cast<int>(limits::kPublishMACs)) {
        return base::Err(TooMany("manual names", order.manual_mac_name().data_size(),
                                 "MAC addresses", limits::kPublishMACs));
      }
      for (const auto& [mac, name] : order.manual_mac_name().data()) {
        if (auto st = Check("manual name", name, limits::kText); !st) return st;
      }
      return base::Ok();
    default:
      return base::Ok();
  }
}

}  // namespace tsydevices::device
