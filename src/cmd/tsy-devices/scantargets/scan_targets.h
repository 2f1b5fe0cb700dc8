// VESKScanTargets: which subnets of a node the scan job asks it to scan. It reads the node's
// firewall zones and network connections from the node's own REST API (sent through the
// appliance connection's HTTP client), turns every running IPv4 connection address into a
// candidate "address/prefix" subnet, orders the candidates (widest prefix first, then higher
// physical-interface number, then subnet text) and keeps those in the configured zone whose
// prefix is at least Size, at most Count of them when Count is above zero. A node that must not
// be scanned gets an empty list, not an error.
//
// Thread safety: Decide works on a copy of the record per call, so it may be called for several
// nodes at once; the settings must not change meanwhile.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "cmd/tsy-devices/job/node.h"
#include "cvapi/vesk/vesk.gen.h"
#include "httputil/http.h"
#include "logutil/logger.h"

namespace tsydevices::scantargets {

// One candidate subnet with where it came from.
struct VESKScanTarget {
  std::string Subnet;  // IPMaskCIDR(IP, Mask), e.g. 192.168.1.10/24
  std::string Zone;    // firewall zone of Physif; empty when in none
  std::string Physif;
  std::string Conn;  // connection id, empty when it has none
  std::string IP;
  std::string Mask;
};

// Candidate order: prefix length ascending (unreadable: last), physical-interface number of
// "system_net_physifs-<n>" descending (others after all numbered ones), subnet text ascending.
bool Less(const VESKScanTarget& a, const VESKScanTarget& b);

class VESKScanTargets {
 public:
  std::shared_ptr<httputil::Doer> Client;  // request doer for the nodes' API
  base::Duration Timeout{};                // both node reads together; <= 0: no limit
  logutil::FieldLoggerPtr Logger;
  int Size = 24;
  std::string Zone = "lan";
  int Count = 0;

  // The subnets to scan on the node, in order; empty for a node that is not to be scanned.
  base::Result<std::vector<std::string>> Decide(const base::Context& ctx,
                                                const job::CorvathNode& node) const;

  // Accepts a candidate: in a zone (else a warning), that zone equal to Zone when lower-cased,
  // an IPv4 network whose prefix is at least Size.
  bool match(const VESKScanTarget& target) const;

 private:
  struct Call;
};

}  // namespace tsydevices::scantargets
