// What one publish order may carry. A device keeps at most ten scans, one per node, each being
// one MAC address's part of a publish; its view holds what those parts hold, plus for every host
// and service a source and an availability entry per scan that saw it. Bounding each field and
// each part keeps every view well inside the 4 MiB message that an RPC caller takes by default,
// so that one device cannot end a Range or a Load for every caller.
//
// Thread safety: constants and a pure function.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "base/error.h"
#include "pellix/tessary/devices.pb.h"

namespace tsydevices::device::limits {

inline constexpr size_t kHostname = 253;   // a DNS name in text form
inline constexpr size_t kIPAddress = 45;   // the longest IPv6 text form (IPv4-mapped)
inline constexpr size_t kMACAddress = 59;  // a 20-byte hardware address, "xx:" per byte
inline constexpr size_t kNodeID = 64;      // a node id of the appliance ("nodes-12")
inline constexpr size_t kText = 1024;      // a service name or version, a script id, a scan
                                           // target, a warning line of nmap, a manual name
inline constexpr size_t kScriptOutput = size_t{32} << 10;  // one script's whole text output
// One MAC address's part of a scan (its hosts with the scan's time, node, order and warnings):
// encoded bytes, and hosts and services together.
inline constexpr size_t kPartBytes = size_t{256} << 10;
inline constexpr size_t kPartEntries = 256;
// The hosts of one scan, and the MAC addresses of one set of manual names: what one node's LAN
// holds at most (64 full /24 subnets). Every host of a new MAC address makes a device, which
// costs the registry some 5.5 KiB at the least (task, record, view, maps); with kScanKept this
// keeps the largest order well under 256 MB.
inline constexpr size_t kPublishHosts = 16384;
inline constexpr size_t kPublishMACs = 16384;
// What the devices of one scan keep of it, in memory: every MAC address's part holds a copy of
// the scan's head (its time, node, targets and warnings) and its own hosts, which the device's
// view copies again. A scan of the most hosts with a few targets keeps some 12 MB; a head as
// long as a part's bytes allow (256 KiB) kept by thousands of parts, or hosts packed with short
// host names, would keep gigabytes.
inline constexpr size_t kScanKept = size_t{32} << 20;

}  // namespace tsydevices::device::limits

namespace tsydevices::device {

// OK when the order stays within the limits; otherwise INVALID_ARGUMENT naming the first field
// or part past them.
base::Status CheckPublish(const pellix::tessary::DevicesPublish_Request& order);

// What every MAC address's part of the scan carries besides its hosts: the scan's time, node,
// request and warnings.
pellix::tessary::NmapScan ScanHead(const pellix::tessary::NmapScan& scan);

// One MAC address's part of a scan that was cut to the part limits: the hosts and services it
// kept and those it left out.
struct TrimmedPart {
  std::string mac;
  size_t kept = 0;
  size_t dropped = 0;
};
// Cuts every MAC address's part of the scan that is past the part limits (kPartEntries hosts
// and services, kPartBytes) to what fits, so that one device's part does not cost the rest of
// the scan: hosts and services are kept in the scan's order, each host while it fits without
// its services, then its services while they fit, and nothing of the part after the first
// entry that did not fit. A part whose first host does not fit even without its services, and
// a scan of more hosts than one publish carries, are left as they are (CheckPublish refuses
// them). Answers the parts cut, in the order of their first hosts.
std::vector<TrimmedPart> TrimParts(pellix::tessary::NmapScan* scan);

}  // namespace tsydevices::device
