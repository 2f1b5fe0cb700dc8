// The record of one device and what is derived from it: the handlers that apply scans,
// unavailability reports and manual MAC names to a Device_State, and the served view (Device)
// with its hosts, services, sources, availability, access URLs and name.
//
// Thread safety: a model belongs to one device task; the free functions are pure.
#pragma once

#include <compare>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "pellix/tessary/devices.pb.h"
#include "pellix/tessary/models.pb.h"

namespace tsydevices::device {

using pellix::tessary::Device;
using pellix::tessary::Device_Host;
using pellix::tessary::Device_Service;
using pellix::tessary::Device_Source;
using pellix::tessary::Device_State;
using pellix::tessary::Device_Unavailability;
using pellix::tessary::DevicesPublish_Unavailability;
using pellix::tessary::Manual_MacName;
using pellix::tessary::Nmap_Host;
using pellix::tessary::Nmap_Service;
using pellix::tessary::NmapScan;
using pellix::tessary::Node_Reference;

// The key of a scanning node, compared field by field.
struct NodeReference {
  std::string ID;
  std::string IP;
  std::string Mac;

  // From a message; a missing one gives three empty texts.
  static NodeReference From(const Node_Reference* ref);
  Node_Reference Proto() const;
  bool Empty() const { return ID.empty() && IP.empty() && Mac.empty(); }
  auto operator<=>(const NodeReference&) const = default;
};

// The stored record of a device with the marks of its task.
struct Model {
  Device_State State;
  int64_t Now = 0;  // Unix nanoseconds of the event being handled
  bool Flush = false;
  bool Delete = false;

  // The record, not pending, not deleting; a record without `updated` gets first = last = now.
  void init(Device_State record, int64_t now);

  // Apply one order to the record; true when the record changed. The unavailability handler
  // refuses a source that is not of type TYPE_NMAP_SCAN. A scan given as an rvalue is moved
  // into the record.
  bool handleNmapScan(NmapScan scan);
  base::Result<bool> handleUnavailability(const DevicesPublish_Unavailability& u);
  bool handleManualMacName(const Manual_MacName& names);

  // The served view of the record with the marks.
  Device view() const;
};

// The view of a record (what Model::view answers).
Device View(const Device_State& record, bool flush, bool del);

// A scan target that the view cannot set beside a host of the scan, with that host: a network
// whose address, masked, is IPv4-mapped while its mask is IPv6 (such as "::ffff:0:0/96"), next
// to a host with a MAC and an IP address. The address helpers cannot hold such a network, and
// the view leaves it out; nullopt when every target can be shown.
struct UnviewableTarget {
  std::string target;
  std::string host;  // the host's address in its canonical form
};
std::optional<UnviewableTarget> FindUnviewableTarget(const NmapScan& scan);
// The targets of a scan of a record that its view leaves out (those of FindUnviewableTarget,
// next to any host with an IP address); empty when the view uses every target it compares.
std::vector<std::string> SkippedTargets(const NmapScan& scan);

// The smallest manual name when the record has any (an empty one included).
std::optional<std::string> overrideName(const Device_State& record);

// The record's unavailability entries by node; a later entry for a node replaces an earlier.
std::map<NodeReference, Device_Unavailability> mapNodeUnavailability(
    const google::protobuf::RepeatedPtrField<Device_Unavailability>& list);

// Sources ordered by time (first of updated), at most one per type and node; answers whether
// the new source is the newest of its type. An invalid source leaves the list unchanged.
bool updateSources(google::protobuf::RepeatedPtrField<Device_Source>* sources,
                   const Device_Source& source);
bool sourceAvailable(const std::map<NodeReference, Device_Unavailability>& unavailable,
                     const google::protobuf::RepeatedPtrField<Device_Source>& sources,
                     Device_Source::Type type);

// "any", "nla" or "nla-ext" from the protocols that rdp-enum-encryption reported.
std::string getRDPSecurity(const std::vector<int>& protocols);

// The service type that an nmap service name gives, and the access URL of a service of a host.
Device_Service::Type ServiceType(const std::string& name);
std::string AccessURL(Device_Service::Type type, const Nmap_Service& service,
                      const std::string& address);

}  // namespace tsydevices::device
