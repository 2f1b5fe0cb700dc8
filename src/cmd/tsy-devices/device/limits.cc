#include "cmd/tsy-devices/device/limits.h"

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
  NmapScan head;
  if (scan.has_updated()) *head.mutable_updated() = scan.updated();
  if (scan.has_node()) *head.mutable_node() = scan.node();
  if (scan.has_request()) *head.mutable_request() = scan.request();
  *head.mutable_response()->mutable_warnings() = scan.response().warnings();
  const size_t shared = head.ByteSizeLong();
  struct Part {
    size_t bytes = 0;
    size_t entries = 0;
  };
  std::map<std::string, Part> parts;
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
    Part& p = parts[h.mac_address()];
    if (p.bytes == 0) p.bytes = shared;
    p.bytes += h.ByteSizeLong() + 6;  // with its tag and length
    p.entries += 1 + static_cast<size_t>(h.services_size());
  }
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
